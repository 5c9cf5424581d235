#pragma once
// The manager's state and its answers to requests: the installed services (on disk) and, for each
// service that runs, its process, its last reported status and the channel to its dispatcher.
// Every connection is served on a thread of its own; one mutex guards all state.

#include "ServiceAccount.h"
#include "ServiceDatabase.h"
#include "ScmWire.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace talvon::scm {

// type, state, accepted controls, Win32 exit code, service exit code, check point, wait hint
using StatusValues = std::array<unsigned, 7>;

class ServiceManager
{
public:
    // How long a service has to connect its dispatcher after its start, and to answer a control.
    static constexpr int defaultAnswerWaitMs = 30000;

    ServiceManager(std::string folder, int answerWaitMs = defaultAnswerWaitMs);

    void startAutomaticServices();
    // Serves one connection until it ends. The peer's user comes from the socket.
    void serve(LineChannel& channel, uid_t peerUser);
    // Waits for service processes to end and records it; runs on a thread of its own.
    void reapChildren();
    bool shutdownRequested();

private:
    struct Runtime {
        StatusValues status {0x10, 1, 0, 0, 0, 0, 0};
        pid_t pid = 0;
        uid_t user = 0;
        Fields startArguments;
        // The channel handed to the process at its start, and the same once its dispatcher has asked
        // for its name; both owned by the thread that serves it.
        LineChannel* link = nullptr;
        LineChannel* dispatcher = nullptr;
        std::uint64_t sentControl = 0;
        std::uint64_t answeredControl = 0;
        std::string lastExit;
        // Its folders are being handed to its account, outside the lock.
        bool handingOver = false;
    };

    Fields answer(const Fields& request, uid_t peerUser);
    Fields create(const Fields& request, uid_t peerUser);
    Fields remove(const std::string& name);
    Fields configure(const Fields& request);
    Fields start(const std::string& name, const Fields& arguments, std::unique_lock<std::mutex>& lock);
    Fields control(const std::string& name, unsigned code, std::unique_lock<std::mutex>& lock);
    Fields describe(const std::string& name);
    Fields list();
    void serveDispatcher(std::unique_ptr<LineChannel> channel, const std::string& name, pid_t pid);
    bool launch(const std::string& name, Runtime& runtime, const ServiceConfig& config, const ServiceAccount& account,
        unsigned& error);
    void handOverFolders(const ServiceAccount& account);
    // True when pid was a service's process.
    bool processEnded(pid_t pid, int waitStatus);
    void endOrphans();
    void removeMarkedServices();
    Fields statusReply(const Runtime& runtime) const;

    const std::string folder;
    const std::chrono::milliseconds answerWait;
    std::mutex mutex;
    // Hand-overs of the same folders to two accounts must not interleave.
    std::mutex handOverMutex;
    std::condition_variable changed;
    ServiceDatabase database;
    std::map<std::string, Runtime> runtimes;
    int children = 0;
    bool shuttingDown = false;
};

} // namespace talvon::scm
