/*
 * Checks how DeviceSettings::FromFiles reads the [AdvancedSettings] section of the .ini and .txt
 * settings files under a fresh root's c directory. The tests cover which file wins for a key, the
 * defaults when neither file exists, and how each key's value is taken. Each case builds its own
 * FreshRoot, so files written for one case are gone before the next.
 */
#include "DeviceSettings.h"
#include "FreshRoot.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

void writeSettings(const FreshRoot& root, const QString& name, const QByteArray& lines)
{
    QDir().mkpath(root.file(QStringLiteral("c")));
    QFile file(root.file(QStringLiteral("c/") + name));
    // In a void helper a failed ASSERT_TRUE only returns from the helper, so the test goes on and
    // reads whatever files exist.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The section header uses CRLF line ends, like the value lines the callers pass.
    file.write("[AdvancedSettings]\r\n" + lines);
}

} // namespace

TEST(DeviceSettings, TxtWinsOverIniWhichWinsOverTheDefault)
{
    const struct {
        QByteArray ini;
        QByteArray txt;
        int readTimeout;
    } cases[] = {
        {"ReadTimeout=300\r\n", "ReadTimeout=250\r\n", 250},
        {"ReadTimeout=300\r\n", "", 300},
        {"", "ReadTimeout=250\r\n", 250},
        {"", "", 400},
        {"ReadTimeout=300\r\n", "WriteTimeout=7\r\n", 300},
    };
    // The last case shows that the .txt file overrides key by key: a .txt file without ReadTimeout
    // leaves the .ini's 300 in force.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini.toStdString() + " / " + c.txt.toStdString());
        FreshRoot root;
        if (!c.ini.isEmpty())
            writeSettings(root, QStringLiteral("TalvonDeviceSettings.ini"), c.ini);
        if (!c.txt.isEmpty())
            writeSettings(root, QStringLiteral("TalvonDeviceSettings.txt"), c.txt);
        // Only readTimeout is compared, so in the fourth case 400 is the default.
        EXPECT_EQ(DeviceSettings::FromFiles().readTimeout, c.readTimeout);
    }
}

TEST(DeviceSettings, DefaultsWithoutFiles)
{
    FreshRoot root;
    const DeviceSettings settings = DeviceSettings::FromFiles();
    EXPECT_TRUE(settings.seqNumChecking);
    EXPECT_FALSE(settings.disableSyncCable);
    EXPECT_FALSE(settings.disableChecksums);
    EXPECT_EQ(settings.checksumPacing, 50);
    EXPECT_FALSE(settings.extraDiagnostic);
    EXPECT_FALSE(settings.extraTrace);
    EXPECT_FALSE(settings.logSeqNumbers);
    EXPECT_FALSE(settings.useTreadmillAmps);
    EXPECT_EQ(settings.readTimeout, 400);
    EXPECT_EQ(settings.writeTimeout, 100);
    EXPECT_EQ(settings.checksumReadTimeout, 100);
    EXPECT_EQ(settings.checksumWriteTimeout, 50);
    EXPECT_TRUE(settings.logging);
}

TEST(DeviceSettings, EveryKeyIsReadAndAnyNonzeroValueIsTrue)
{
    FreshRoot root;
    // ReadTimeout is left out because the other test covers it. The values 2 and -1 read as true,
    // and ChecksumPacing keeps -3 as it stands, with no range check.
    writeSettings(root, QStringLiteral("TalvonDeviceSettings.ini"),
        "SeqNumChecking=0\r\nDisableSyncCable=2\r\nDisableChecksums=-1\r\nChecksumPacing=-3\r\n"
        "ExtraDiagnostic=1\r\nExtraTrace=1\r\nLogSeqNumbers=1\r\nUseTreadmillAmps=1\r\n"
        "WriteTimeout=120\r\nChecksumReadTimeout=90\r\nChecksumWriteTimeout=40\r\nLogging=0\r\n");
    const DeviceSettings settings = DeviceSettings::FromFiles();
    EXPECT_FALSE(settings.seqNumChecking);
    EXPECT_TRUE(settings.disableSyncCable);
    EXPECT_TRUE(settings.disableChecksums);
    EXPECT_EQ(settings.checksumPacing, -3);
    EXPECT_TRUE(settings.extraDiagnostic);
    EXPECT_TRUE(settings.extraTrace);
    EXPECT_TRUE(settings.logSeqNumbers);
    EXPECT_TRUE(settings.useTreadmillAmps);
    EXPECT_EQ(settings.writeTimeout, 120);
    EXPECT_EQ(settings.checksumReadTimeout, 90);
    EXPECT_EQ(settings.checksumWriteTimeout, 40);
    EXPECT_FALSE(settings.logging);
}
