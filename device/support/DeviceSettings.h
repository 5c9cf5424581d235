#pragma once
// The library's advanced settings, a plain value. FromFiles reads them from the section
// "AdvancedSettings" of "c:\TalvonDeviceSettings.ini" and then "c:\TalvonDeviceSettings.txt": the
// .txt file wins over the .ini file, which wins over the built-in default given here.

#include <atomic>

// A flag switched from a client thread while the polling thread reads it for every frame; a copy
// takes its value at that moment.
class SwitchedFlag
{
public:
    SwitchedFlag(bool on) : value(on) {}
    SwitchedFlag(const SwitchedFlag& other) : value(other.value.load()) {}
    SwitchedFlag& operator=(const SwitchedFlag& other)
    {
        value = other.value.load();
        return *this;
    }
    SwitchedFlag& operator=(bool on)
    {
        value = on;
        return *this;
    }
    operator bool() const { return value; }

private:
    std::atomic<bool> value;
};

struct DeviceSettings
{
    static DeviceSettings FromFiles();

    // Also switched by talvon_EnableSeqNumberCheck while the library runs.
    SwitchedFlag seqNumChecking = true;
    bool disableSyncCable = false;
    bool disableChecksums = false;
    int checksumPacing = 50;
    bool extraDiagnostic = false;
    bool extraTrace = false;
    bool logSeqNumbers = false;
    bool useTreadmillAmps = false;
    int readTimeout = 400;
    int writeTimeout = 100;
    int checksumReadTimeout = 100;
    int checksumWriteTimeout = 50;
    bool logging = true;
};
