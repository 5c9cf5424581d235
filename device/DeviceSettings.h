#pragma once
// The library's advanced settings, read once when the library loads from the section
// "AdvancedSettings" of "c:\TalvonDeviceSettings.ini" and then "c:\TalvonDeviceSettings.txt": the
// .txt file wins over the .ini file, which wins over the built-in default.

#include <atomic>

class DeviceSettings
{
public:
    // Reads both files now.
    DeviceSettings();

    // Also switched by talvon_EnableSeqNumberCheck while the library runs.
    std::atomic<bool> seqNumChecking;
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
    bool logging;
};
