#pragma once

#include "DeviceSettings.h"

// Lets a test change the device library's settings; every one is put back afterwards.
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
    bool seqNumChecking;
    bool disableSyncCable;
    bool disableChecksums;
    int checksumPacing;
    bool extraDiagnostic;
    bool extraTrace;
    bool logSeqNumbers;
    bool useTreadmillAmps;
    int readTimeout;
    int writeTimeout;
    int checksumReadTimeout;
    int checksumWriteTimeout;
};
