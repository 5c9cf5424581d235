/*
 * Loads the service-control and event-log entry points from advapi32 at run time into one
 * process-wide table. resolveServiceApi resolves them once, whichever thread asks first, and says
 * whether every entry was found. serviceApi hands out the table; its entries may be null when
 * resolution failed or was never asked for.
 */
#include "ServiceApi.h"

#include <QLibrary>
#include <mutex>

namespace {

ServiceApi api {};
bool available = false;

template <typename Function>
bool resolveEntry(QLibrary& library, const char* name, Function& entry)
{
    // A missing symbol leaves the entry null and gives false.
    entry = reinterpret_cast<Function>(library.resolve(name));
    return entry != nullptr;
}

bool resolveAll()
{
    QLibrary library(QStringLiteral("advapi32"));
    // The library stays loaded for the rest of the process; only the loader object goes.
    library.setLoadHints(QLibrary::PreventUnloadHint);
    // Every lookup is tried even after a failure, since &= does not short-circuit; one missing
    // entry makes the whole API unavailable.
    bool found = true;
    found &= resolveEntry(library, "OpenSCManagerW", api.OpenSCManagerW);
    found &= resolveEntry(library, "OpenServiceW", api.OpenServiceW);
    found &= resolveEntry(library, "CloseServiceHandle", api.CloseServiceHandle);
    found &= resolveEntry(library, "CreateServiceW", api.CreateServiceW);
    found &= resolveEntry(library, "ChangeServiceConfig2W", api.ChangeServiceConfig2W);
    found &= resolveEntry(library, "DeleteService", api.DeleteService);
    found &= resolveEntry(library, "QueryServiceStatus", api.QueryServiceStatus);
    found &= resolveEntry(library, "StartServiceW", api.StartServiceW);
    found &= resolveEntry(library, "ControlService", api.ControlService);
    found &= resolveEntry(library, "StartServiceCtrlDispatcherW", api.StartServiceCtrlDispatcherW);
    found &= resolveEntry(library, "RegisterServiceCtrlHandlerW", api.RegisterServiceCtrlHandlerW);
    found &= resolveEntry(library, "SetServiceStatus", api.SetServiceStatus);
    found &= resolveEntry(library, "RegisterEventSourceW", api.RegisterEventSourceW);
    found &= resolveEntry(library, "ReportEventW", api.ReportEventW);
    found &= resolveEntry(library, "DeregisterEventSource", api.DeregisterEventSource);
    return found;
}

} // namespace

bool resolveServiceApi()
{
    static std::once_flag resolved;
    // call_once makes concurrent first callers wait for the single resolution.
    std::call_once(resolved, [] { available = resolveAll(); });
    return available;
}

const ServiceApi& serviceApi()
{
    return api;
}
