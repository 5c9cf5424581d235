#pragma once
// The library's static objects, built when the library loads and before any export can be called,
// in this order: the device manager (its header is the handle), the settings, the log, and the
// lock and instance of the centre-of-pressure interface.

#include "CCopState.h"
#include "CDeviceManager.h"
#include "CMutex.h"
#include "DeviceSettings.h"
#include "LogQueue.h"

#include <memory>

class DeviceLibrary
{
public:
    DeviceLibrary();
    // Closes the manager as talvon_Close does, ends the centre-of-pressure instance and stops the
    // log writer while everything is still there; then the objects go in reverse order.
    ~DeviceLibrary();
    DeviceLibrary(const DeviceLibrary&) = delete;
    DeviceLibrary& operator=(const DeviceLibrary&) = delete;

    CDeviceManager manager;
    DeviceSettings settings;
    LogQueue log;
    // Serialises the ForcePlate exports.
    CMutex forcePlateLock;
    std::unique_ptr<CCopState> copState;
};

DeviceLibrary& TheDeviceLibrary();
DeviceSettings& TheDeviceSettings();
