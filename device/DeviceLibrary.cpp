#include "DeviceLibrary.h"

namespace {

DeviceLibrary library;

} // namespace

DeviceLibrary::DeviceLibrary() : log(settings.logging)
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

DeviceSettings& TheDeviceSettings()
{
    return library.settings;
}
