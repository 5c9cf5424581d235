#include "ScopedDeviceSettings.h"

#include "DeviceLibrary.h"

ScopedDeviceSettings::ScopedDeviceSettings()
    : current(TheDeviceSettings())
    , seqNumChecking(current.seqNumChecking)
    , disableSyncCable(current.disableSyncCable)
    , disableChecksums(current.disableChecksums)
    , checksumPacing(current.checksumPacing)
    , extraDiagnostic(current.extraDiagnostic)
    , extraTrace(current.extraTrace)
    , logSeqNumbers(current.logSeqNumbers)
    , useTreadmillAmps(current.useTreadmillAmps)
    , readTimeout(current.readTimeout)
    , writeTimeout(current.writeTimeout)
    , checksumReadTimeout(current.checksumReadTimeout)
    , checksumWriteTimeout(current.checksumWriteTimeout)
{
}

ScopedDeviceSettings::~ScopedDeviceSettings()
{
    current.seqNumChecking = seqNumChecking;
    current.disableSyncCable = disableSyncCable;
    current.disableChecksums = disableChecksums;
    current.checksumPacing = checksumPacing;
    current.extraDiagnostic = extraDiagnostic;
    current.extraTrace = extraTrace;
    current.logSeqNumbers = logSeqNumbers;
    current.useTreadmillAmps = useTreadmillAmps;
    current.readTimeout = readTimeout;
    current.writeTimeout = writeTimeout;
    current.checksumReadTimeout = checksumReadTimeout;
    current.checksumWriteTimeout = checksumWriteTimeout;
}
