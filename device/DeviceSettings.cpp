/*
 * Reads each advanced setting through two profile lookups: the .ini result serves as the default
 * for the .txt lookup, so a .txt value wins when present.
 */
#include "DeviceSettings.h"

#include "PrivateProfile.h"

namespace {

int readSetting(const char* key, int defaultValue)
{
    const char* section = "AdvancedSettings";
    // The lookups return unsigned values that are cast to int; a key missing from both files
    // yields defaultValue.
    const int fromIni = static_cast<int>(GetPrivateProfileIntA(section, key, defaultValue, "c:\\TalvonDeviceSettings.ini"));
    return static_cast<int>(GetPrivateProfileIntA(section, key, fromIni, "c:\\TalvonDeviceSettings.txt"));
}

bool readFlag(const char* key, bool defaultValue)
{
    // A flag is on for any nonzero value, so writing 2 turns it on and only 0 turns it off.
    return readSetting(key, defaultValue ? 1 : 0) != 0;
}

} // namespace

// Members are initialised in declaration order, each reading both files once.
DeviceSettings::DeviceSettings()
    : seqNumChecking(readFlag("SeqNumChecking", true))
    , disableSyncCable(readFlag("DisableSyncCable", false))
    , disableChecksums(readFlag("DisableChecksums", false))
    , checksumPacing(readSetting("ChecksumPacing", 50))
    , extraDiagnostic(readFlag("ExtraDiagnostic", false))
    , extraTrace(readFlag("ExtraTrace", false))
    , logSeqNumbers(readFlag("LogSeqNumbers", false))
    , useTreadmillAmps(readFlag("UseTreadmillAmps", false))
    , readTimeout(readSetting("ReadTimeout", 400))
    , writeTimeout(readSetting("WriteTimeout", 100))
    , checksumReadTimeout(readSetting("ChecksumReadTimeout", 100))
    , checksumWriteTimeout(readSetting("ChecksumWriteTimeout", 50))
    , logging(readFlag("Logging", true))
{
}
