// The service control manager and event log interface of "advapi32", over the manager process
// (talvon-scm) of this $TALVON_ROOT. Each export checks its handle and access rights, sets the
// thread's last error on failure as Windows does, and throws nothing.

#include "Advapi32.h"
#include "EventLog.h"
#include "ManagerClient.h"
#include "ScmPlaces.h"
#include "ServiceDispatcher.h"
#include "ServiceManagerTypes.h"
#include "WideText.h"

#include <chrono>
#include <dlfcn.h>
#include <mutex>
#include <set>

#include "ProcessApi.h"

// Default visibility keeps these names in the library's export table, so programs that resolve
// them by name can find them.
#define ADVAPI_EXPORT __attribute__((visibility("default")))

using namespace talvon;
using namespace talvon::scm;

namespace {

// Checked against a string's UTF-8 byte length multiplied by four in ReportEventW.
constexpr std::size_t maximumEventString = 31839;
constexpr std::size_t maximumEventData = 61440;
// A start type above this is rejected by CreateServiceW.
constexpr unsigned maximumStartType = 4;

// The object behind each handle this library gives out. access holds the rights granted at open,
// and name is the service or event source name, empty for a manager.
struct ScObject {
    enum Kind { Manager, Service, EventSource } kind;
    DWORD access;
    std::string name;
};

// The last error lives in the program (as in the system's kernel library): it exports its
// SetLastError; a program that does not gets this library's own slot.
void setLastError(DWORD error)
{
    using Setter = void (*)(DWORD);
    // Looked up once: if the program exports SetLastError, errors go there; otherwise they go to
    // this library's own.
    static const Setter programs = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "SetLastError"));
    (programs ? programs : &SetLastError)(error);
}

// Every handle that has been issued and not yet closed. A pointer is checked for membership, under
// the mutex, before it is read, so stale or foreign pointers fail.
std::mutex handlesMutex;
std::set<ScObject*> liveHandles;

void* newHandle(ScObject::Kind kind, DWORD access, const std::string& name)
{
    auto* object = new ScObject {kind, access, name};
    std::lock_guard<std::mutex> guard(handlesMutex);
    liveHandles.insert(object);
    return object;
}

// The live object behind a handle, of the kind asked for; null (and ERROR_INVALID_HANDLE) else.
const ScObject* lookUp(void* handle, ScObject::Kind kind)
{
    std::lock_guard<std::mutex> guard(handlesMutex);
    auto* object = static_cast<ScObject*>(handle);
    // A handle of the wrong kind fails like an unknown one; for example, a service handle passed
    // as a manager.
    if (!liveHandles.count(object) || object->kind != kind) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object;
}

bool fail(DWORD error)
{
    setLastError(error);
    return false;
}

bool permits(const ScObject* object, DWORD access)
{
    // Every requested bit must be granted. Holding 0x1 while asking for 0x3 is denied.
    return (object->access & access) == access || fail(ERROR_ACCESS_DENIED);
}

bool ask(const Fields& request, Fields& reply)
{
    unsigned error = 0;
    // The manager's error code becomes the thread's last error.
    return askManager(request, reply, error) || fail(error);
}

std::string text(LPCWSTR wide)
{
    return wide ? narrowToUtf8(wide) : std::string();
}

bool localMachine(LPCWSTR machine)
{
    // Only a null or empty machine name counts as local; any other name fails.
    return !machine || !*machine || fail(RPC_S_SERVER_UNAVAILABLE);
}

const ScObject* openedService(SC_HANDLE handle, DWORD access)
{
    const ScObject* service = lookUp(handle, ScObject::Service);
    return service && permits(service, access) ? service : nullptr;
}

bool fillStatus(const Fields& reply, SERVICE_STATUS* status)
{
    // The reply has eight fields: the first is skipped, and the next seven are read as decimal
    // numbers into the status fields in order.
    if (reply.size() != 8)
        return fail(ERROR_INVALID_DATA);
    DWORD values[7];
    for (int i = 0; i < 7; ++i)
        values[i] = static_cast<DWORD>(std::strtoul(reply[i + 1].c_str(), nullptr, 10));
    *status = {values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
    return true;
}

DWORD accessForControl(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    // Codes 128 to 255 are user-defined controls. Any other code maps to 0, which ControlService
    // treats as an invalid parameter.
    default: return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
    }
}

} // namespace

ADVAPI_EXPORT SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access)
{
    if (!localMachine(machine))
        return nullptr;
    // A null database name means the default; any name other than ServicesActive is refused.
    if (database && text(database) != "ServicesActive") {
        setLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    Fields reply;
    // A HELLO round trip checks that the manager answers before a handle is issued.
    if (!ask({"HELLO"}, reply))
        return nullptr;
    // The connect right is always granted, whatever the caller asked for.
    return newHandle(ScObject::Manager, access | SC_MANAGER_CONNECT, std::string());
}

ADVAPI_EXPORT SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access)
{
    const std::string serviceName = text(name);
    Fields reply;
    if (!lookUp(manager, ScObject::Manager))
        return nullptr;
    if (!validServiceName(serviceName)) {
        setLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!ask({"OPEN", serviceName}, reply))
        return nullptr;
    return newHandle(ScObject::Service, access, serviceName);
}

ADVAPI_EXPORT BOOL CloseServiceHandle(SC_HANDLE handle)
{
    std::lock_guard<std::mutex> guard(handlesMutex);
    auto* object = static_cast<ScObject*>(handle);
    // Event source handles must be closed with DeregisterEventSource, so they are refused here.
    if (!liveHandles.count(object) || object->kind == ScObject::EventSource)
        return fail(ERROR_INVALID_HANDLE);
    liveHandles.erase(object);
    delete object;
    return TRUE;
}

ADVAPI_EXPORT SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD access,
    DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR, DWORD* tagId,
    LPCWSTR, LPCWSTR account, LPCWSTR)
{
    const ScObject* opened = lookUp(manager, ScObject::Manager);
    if (!opened || !permits(opened, SC_MANAGER_CREATE_SERVICE))
        return nullptr;
    const std::string serviceName = text(name);
    // The interactive flag is removed before the type check, so an interactive own-process service
    // still passes.
    const DWORD ownType = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
    // An interactive service runs as the local system, never under an account of its own.
    const bool interactiveWithAccount = (serviceType & SERVICE_INTERACTIVE_PROCESS) && account && *account
        && text(account).find("LocalSystem") == std::string::npos;
    if (!validServiceName(serviceName)) {
        setLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Only own-process services with a binary path are accepted, and a non-null tagId is refused.
    if (ownType != SERVICE_WIN32_OWN_PROCESS || startType > maximumStartType || !binaryPath || !*binaryPath
        || tagId || interactiveWithAccount) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The password is not kept: services here run as the manager's user.
    Fields reply;
    // The display name defaults to the service name. The account travels as text, and an empty
    // string stands for none.
    if (!ask({"CREATE", serviceName, displayName ? text(displayName) : serviceName, std::to_string(serviceType),
             std::to_string(startType), std::to_string(errorControl), text(binaryPath), text(account)},
            reply))
        return nullptr;
    return newHandle(ScObject::Service, access, serviceName);
}

ADVAPI_EXPORT BOOL ChangeServiceConfig2W(SC_HANDLE handle, DWORD infoLevel, void* info)
{
    const ScObject* service = openedService(handle, SERVICE_CHANGE_CONFIG);
    if (!service)
        return FALSE;
    if (!info)
        return fail(ERROR_INVALID_PARAMETER);
    Fields reply;
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        const LPWSTR description = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
        // A null description succeeds without asking the manager and leaves the configuration as
        // it was.
        return !description || ask({"CONFIG", service->name, "description", text(description)}, reply);
    }
    if (infoLevel == SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
        const bool delayed = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart != FALSE;
        return ask({"CONFIG", service->name, "delayed", delayed ? "1" : "0"}, reply);
    }
    return fail(ERROR_INVALID_PARAMETER);
}

ADVAPI_EXPORT BOOL DeleteService(SC_HANDLE handle)
{
    const ScObject* service = openedService(handle, DELETE_ACCESS);
    Fields reply;
    return service && ask({"DELETE", service->name}, reply);
}

ADVAPI_EXPORT BOOL QueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS* status)
{
    const ScObject* service = openedService(handle, SERVICE_QUERY_STATUS);
    if (!service)
        return FALSE;
    if (!status)
        return fail(ERROR_INVALID_PARAMETER);
    Fields reply;
    unsigned error = 0;
    // The manager is asked directly here, so its error code can be inspected before it is set as
    // the last error.
    if (askManager({"STATUS", service->name}, reply, error))
        return fillStatus(reply, status);
    // A handle keeps the service it opened, as on Windows: one that has gone since went when it had
    // stopped (a service marked for deletion goes when its process ends).
    if (error != ERROR_SERVICE_DOES_NOT_EXIST)
        return fail(error);
    *status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    return TRUE;
}

ADVAPI_EXPORT BOOL StartServiceW(SC_HANDLE handle, DWORD argc, LPCWSTR* argv)
{
    const ScObject* service = openedService(handle, SERVICE_START);
    if (!service)
        return FALSE;
    // A null argv is allowed only when argc is zero.
    if (argc > 0 && !argv)
        return fail(ERROR_INVALID_PARAMETER);
    Fields request {"START", service->name};
    for (DWORD i = 0; i < argc; ++i)
        request.push_back(text(argv[i]));
    Fields reply;
    return ask(request, reply);
}

ADVAPI_EXPORT BOOL ControlService(SC_HANDLE handle, DWORD control, SERVICE_STATUS* status)
{
    const DWORD access = accessForControl(control);
    if (access == 0)
        return lookUp(handle, ScObject::Service) ? fail(ERROR_INVALID_PARAMETER) : FALSE;
    const ScObject* service = openedService(handle, access);
    if (!service)
        return FALSE;
    if (!status)
        return fail(ERROR_INVALID_PARAMETER);
    Fields reply;
    return ask({"CONTROL", service->name, std::to_string(control)}, reply) && fillStatus(reply, status);
}

ADVAPI_EXPORT BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table)
{
    unsigned error = 0;
    // run reports its own error code, which becomes the last error when it returns false.
    return ServiceDispatcher::instance().run(table, error) || fail(error);
}

ADVAPI_EXPORT SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler)
{
    unsigned error = 0;
    SERVICE_STATUS_HANDLE handle = ServiceDispatcher::instance().registerHandler(text(name), handler, error);
    if (!handle)
        setLastError(error);
    return handle;
}

ADVAPI_EXPORT BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status)
{
    if (!status)
        return fail(ERROR_INVALID_PARAMETER);
    unsigned error = 0;
    return ServiceDispatcher::instance().setStatus(handle, *status, error) || fail(error);
}

ADVAPI_EXPORT HANDLE RegisterEventSourceW(LPCWSTR machine, LPCWSTR source)
{
    if (!localMachine(machine))
        return nullptr;
    if (!source || !*source) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Event source handles carry no access rights and need no manager connection or reply.
    return newHandle(ScObject::EventSource, 0, text(source));
}

ADVAPI_EXPORT BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void*, WORD stringCount,
    DWORD dataSize, LPCWSTR* strings, void* data)
{
    const ScObject* source = lookUp(eventLog, ScObject::EventSource);
    if (!source)
        return FALSE;
    // Strings and data are checked before any string is converted.
    if ((stringCount > 0 && !strings) || (dataSize > 0 && !data) || dataSize > maximumEventData)
        return fail(ERROR_INVALID_PARAMETER);
    // The binary data is kept as raw bytes, dataSize long.
    EventEntry entry {source->name, type, eventId, category, {}, std::string(static_cast<const char*>(data), dataSize)};
    for (WORD i = 0; i < stringCount; ++i) {
        entry.strings.push_back(text(strings[i]));
        // The limit applies to the UTF-8 bytes of each string; a string over it rejects the whole
        // event, and nothing is written.
        if (entry.strings.back().size() > maximumEventString * 4)
            return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string folder = managerFolder();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // If the manager folder cannot be found or the log line cannot be appended, the call reports
    // access denied.
    if (folder.empty() || !appendEventLine(folder, formatEventLine(entry, now.count())))
        return fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

ADVAPI_EXPORT BOOL DeregisterEventSource(HANDLE eventLog)
{
    std::lock_guard<std::mutex> guard(handlesMutex);
    auto* object = static_cast<ScObject*>(eventLog);
    // This mirrors CloseServiceHandle, but it accepts only event source handles.
    if (!liveHandles.count(object) || object->kind != ScObject::EventSource)
        return fail(ERROR_INVALID_HANDLE);
    liveHandles.erase(object);
    delete object;
    return TRUE;
}
