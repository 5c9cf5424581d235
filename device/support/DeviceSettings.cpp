/*
 * Reads the advanced settings, each key starting from its built-in default and passing through
 * both files in turn.
 */
#include "DeviceSettings.h"

#include "PrivateProfile.h"

namespace {

void readSetting(const char* key, int& value)
{
    const char* section = "AdvancedSettings";
    // Each lookup's result is the next one's default: with a key only in the .ini file, the .txt
    // lookup hands back the .ini value.
    const int fromIni = static_cast<int>(GetPrivateProfileIntA(section, key, value, "c:\\TalvonDeviceSettings.ini"));
    value = static_cast<int>(GetPrivateProfileIntA(section, key, fromIni, "c:\\TalvonDeviceSettings.txt"));
}

template <typename Flag>
void readFlag(const char* key, Flag& flag)
{
    // Flags go through the integer reader as 0 or 1, and any nonzero value in a file turns one on,
    // so 2 counts as on.
    int value = flag ? 1 : 0;
    readSetting(key, value);
    flag = value != 0;
}

} // namespace

DeviceSettings DeviceSettings::FromFiles()
{
    DeviceSettings settings;
    // seqNumChecking is a SwitchedFlag, which the template reads and assigns through its bool
    // conversions.
    readFlag("SeqNumChecking", settings.seqNumChecking);
    readFlag("DisableSyncCable", settings.disableSyncCable);
    readFlag("DisableChecksums", settings.disableChecksums);
    readSetting("ChecksumPacing", settings.checksumPacing);
    readFlag("ExtraDiagnostic", settings.extraDiagnostic);
    readFlag("ExtraTrace", settings.extraTrace);
    readFlag("LogSeqNumbers", settings.logSeqNumbers);
    readFlag("UseTreadmillAmps", settings.useTreadmillAmps);
    readSetting("ReadTimeout", settings.readTimeout);
    readSetting("WriteTimeout", settings.writeTimeout);
    readSetting("ChecksumReadTimeout", settings.checksumReadTimeout);
    readSetting("ChecksumWriteTimeout", settings.checksumWriteTimeout);
    readFlag("Logging", settings.logging);
    return settings;
}
