/*
 * Binds to the library context's settings, keeps a copy from construction and writes that copy
 * back on destruction.
 */
#include "ScopedDeviceSettings.h"

#include "DeviceLibrary.h"

ScopedDeviceSettings::ScopedDeviceSettings() : current(LibraryContext().settings), saved(current)
{
}

ScopedDeviceSettings::~ScopedDeviceSettings()
{
    current = saved;
}

DeviceContext& LibraryContext()
{
    return TheDeviceLibrary().context;
}
