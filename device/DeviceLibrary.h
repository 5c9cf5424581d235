#pragma once
// The library's static objects, built when the library loads and before any export can be called,
// in this order: the log, the context (the settings and the log) that the device manager and its
// plates are made with, the device manager (its header is the handle), and the lock and instance
// of the centre-of-pressure interface.

#include "CCopState.h"
#include "CDeviceManager.h"
#include "CMutex.h"
#include "DeviceContext.h"
#include "LogQueue.h"

#include <memory>

class DeviceLibrary
{
public:
    // Reads the settings files.
    DeviceLibrary();
    // Closes the manager as talvon_Close does, ends the centre-of-pressure instance and stops the
    // log writer while everything is still there; then the objects go in reverse order.
    ~DeviceLibrary();
    DeviceLibrary(const DeviceLibrary&) = delete;
    DeviceLibrary& operator=(const DeviceLibrary&) = delete;

    LogQueue log;
    DeviceContext context;
    CDeviceManager manager;
    // Serialises the ForcePlate exports.
    CMutex forcePlateLock;
    std::unique_ptr<CCopState> copState;

private:
    explicit DeviceLibrary(const DeviceSettings& settings);
};

DeviceLibrary& TheDeviceLibrary();
