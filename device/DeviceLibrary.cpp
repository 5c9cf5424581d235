/*
 * Holds the one library object, built from the settings files when the library loads and torn down
 * when it unloads; TheDeviceLibrary hands it out.
 */
#include "DeviceLibrary.h"

namespace {

DeviceLibrary library;

} // namespace

DeviceLibrary::DeviceLibrary() : DeviceLibrary(DeviceSettings::FromFiles())
{
}

DeviceLibrary::DeviceLibrary(const DeviceSettings& settings)
    : log(settings.logging)
    , context {settings, log}
    , manager(context)
{
}

DeviceLibrary::~DeviceLibrary()
{
    manager.Unload();
    copState.reset();
    log.StopLogWriter();
}

DeviceLibrary& TheDeviceLibrary()
{
    return library;
}
