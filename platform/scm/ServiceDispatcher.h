#pragma once
// The service process's side of the manager: the dispatcher that runs the service's entry on a
// thread of its own, takes the manager's controls to the registered handler and sends every
// status report back. Only a process the manager started holds the way back: a socket it was
// handed at its start, whose descriptor TALVON_SCM_CHANNEL names.

#include "ScmWire.h"
#include "ServiceManagerTypes.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talvon::scm {

class ServiceDispatcher
{
public:
    static ServiceDispatcher& instance();

    // Returns once the service has reported stopped (or the manager went away).
    bool run(const SERVICE_TABLE_ENTRYW* table, unsigned& error);
    SERVICE_STATUS_HANDLE registerHandler(const std::string& name, LPHANDLER_FUNCTION handler, unsigned& error);
    bool setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status, unsigned& error);

private:
    bool connect(unsigned& error, Fields& reply);
    void takeControl(std::uint64_t sequence, DWORD control);
    void sendStatus(std::uint64_t answeredControl);

    std::mutex mutex;
    std::unique_ptr<LineChannel> channel;
    std::string serviceName;
    LPHANDLER_FUNCTION handler = nullptr;
    SERVICE_STATUS status {};
    // The control that the next status report answers; 0 when none waits.
    std::uint64_t answering = 0;
    bool stopped = false;
    // The entry's arguments live as long as the process, as they do under Windows.
    std::vector<std::wstring> argumentTexts;
    std::vector<LPWSTR> argumentPointers;
};

} // namespace talvon::scm
