/*
 * Wraps the service control manager for one service name. Each operation first checks
 * resolveServiceApi, then opens the manager and the service with only the rights it needs through
 * the scoped OpenService. It makes one or a few calls and leaves closing both handles to the
 * destructor. Any failed step along the way becomes false.
 */
#include "QtServiceController.h"

#include "ServiceApi.h"

#include <QThread>
#include <QtGlobal>
#include <vector>

#include "ProcessApi.h"

namespace {

// The manager and one service opened with the given rights; closed again on destruction.
class OpenService
{
public:
    // The service is opened only when the manager opened. Otherwise handle() stays null, which
    // every caller tests before use.
    OpenService(const QString& name, DWORD managerAccess, DWORD serviceAccess)
    {
        const ServiceApi& api = serviceApi();
        manager = api.OpenSCManagerW(nullptr, nullptr, managerAccess);
        if (manager)
            service = api.OpenServiceW(manager, name.toStdWString().c_str(), serviceAccess);
    }
    ~OpenService()
    {
        const ServiceApi& api = serviceApi();
        // The service handle is closed before the manager that opened it.
        if (service)
            api.CloseServiceHandle(service);
        if (manager)
            api.CloseServiceHandle(manager);
    }
    OpenService(const OpenService&) = delete;
    OpenService& operator=(const OpenService&) = delete;

    SC_HANDLE handle() const { return service; }

private:
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
};

// Shared by pause and resume. The returned status is discarded; only success of the open and of
// the control counts.
bool controlService(const QString& name, DWORD serviceAccess, DWORD control)
{
    if (!resolveServiceApi())
        return false;
    OpenService opened(name, SC_MANAGER_CONNECT, serviceAccess);
    SERVICE_STATUS status {};
    return opened.handle() && serviceApi().ControlService(opened.handle(), control, &status);
}

} // namespace

QtServiceController::QtServiceController(const QString& name)
    : serviceName(name)
{
}

QtServiceController::~QtServiceController() = default;

QString QtServiceController::name() const
{
    return serviceName;
}

bool QtServiceController::queryInstalled() const
{
    if (!resolveServiceApi())
        return false;
    // Installed means the service could be opened with the query-config right. Any open failure,
    // including one from lacking rights, reads as not installed.
    OpenService opened(serviceName, 0, SERVICE_QUERY_CONFIG);
    return opened.handle() != nullptr;
}

bool QtServiceController::queryRunning() const
{
    if (!resolveServiceApi())
        return false;
    OpenService opened(serviceName, 0, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status {};
    // Pending, paused and running states all count as running; only a successful query reporting
    // stopped gives false.
    return opened.handle() && serviceApi().QueryServiceStatus(opened.handle(), &status)
        && status.dwCurrentState != SERVICE_STOPPED;
}

bool QtServiceController::uninstall()
{
    if (!resolveServiceApi())
        return false;
    OpenService opened(serviceName, SC_MANAGER_ALL_ACCESS, DELETE_ACCESS);
    return opened.handle() && serviceApi().DeleteService(opened.handle());
}

bool QtServiceController::start(const QStringList& arguments)
{
    if (!resolveServiceApi())
        return false;
    OpenService opened(serviceName, SC_MANAGER_CONNECT, SERVICE_START);
    if (!opened.handle())
        return false;
    // The wide strings are all built before any pointer is taken, since adding to the vector could
    // move earlier strings. They stay alive until StartServiceW returns.
    std::vector<std::wstring> wide;
    for (const QString& argument : arguments)
        wide.push_back(argument.toStdWString());
    std::vector<LPCWSTR> pointers;
    for (const std::wstring& argument : wide)
        pointers.push_back(argument.c_str());
    return serviceApi().StartServiceW(opened.handle(), static_cast<DWORD>(pointers.size()), pointers.data());
}

bool QtServiceController::stop()
{
    if (!resolveServiceApi())
        return false;
    OpenService opened(serviceName, SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!opened.handle())
        return false;
    const ServiceApi& api = serviceApi();
    SERVICE_STATUS status {};
    if (!api.ControlService(opened.handle(), SERVICE_CONTROL_STOP, &status)) {
        // Qt would word a Windows code as an errno here: the text comes from the system layer.
        qCritical("stopping (%s)", systemErrorText(GetLastError()).c_str());
        return false;
    }
    // The control reply may already say stopped. Otherwise the state is polled up to 10 times at
    // 200 ms, about two seconds. A failed query ends the wait with false.
    bool stopped = status.dwCurrentState == SERVICE_STOPPED;
    for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
        QThread::msleep(200);
        if (!api.QueryServiceStatus(opened.handle(), &status))
            break;
        stopped = status.dwCurrentState == SERVICE_STOPPED;
    }
    return stopped;
}

bool QtServiceController::pause()
{
    return controlService(serviceName, SERVICE_PAUSE_CONTINUE, SERVICE_CONTROL_PAUSE);
}

bool QtServiceController::resume()
{
    return controlService(serviceName, SERVICE_PAUSE_CONTINUE, SERVICE_CONTROL_CONTINUE);
}

bool QtServiceController::sendControl(int code)
{
    // A code outside 0..127, or a service that is not running, returns false. Otherwise code 5,
    // for example, is sent as control 133.
    if (code < 0 || code > 127 || !queryRunning())
        return false;
    return controlService(serviceName, SERVICE_USER_DEFINED_CONTROL, static_cast<DWORD>(code + 128));
}
