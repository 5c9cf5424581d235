#pragma once

#include "DeviceContext.h"
#include "DeviceSettings.h"

// Lets a test change the settings of the device library's context; they are put back afterwards.
class ScopedDeviceSettings
{
public:
    ScopedDeviceSettings();
    ~ScopedDeviceSettings();
    ScopedDeviceSettings(const ScopedDeviceSettings&) = delete;
    ScopedDeviceSettings& operator=(const ScopedDeviceSettings&) = delete;

    DeviceSettings* operator->() { return &current; }

private:
    DeviceSettings& current;
    const DeviceSettings saved;
};

// The device library's context, which test plates and managers are made with: the settings
// ScopedDeviceSettings changes and the log DeviceLogCapture reads.
DeviceContext& LibraryContext();
