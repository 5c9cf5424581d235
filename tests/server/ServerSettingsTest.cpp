/*
 * Checks how ServerSettings loads, applies, saves and reports its four values against a Config.ini
 * in a fresh folder, with defaults of 25, 5, 7 and 80. Each instance is built by settingsAt from
 * an opened folder and a bare file name. A save can still be pending after apply or save returns,
 * so tests call waitUntilSaved, or let the settings leave scope, before reading the file. A second
 * instance loading the same path shows what persisted.
 */
#include "DebugMessageLog.h"
#include "FileMode.h"
#include "FreshRoot.h"
#include "ServerSettings.h"
#include "TestFileAt.h"

#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

QString writeConfig(const FreshRoot& root, const QByteArray& text)
{
    const QString path = root.file(QStringLiteral("Config.ini"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The settings of the file at a path, reached through its opened folder.
ServerSettings settingsAt(const QString& path)
{
    const QFileInfo file(path);
    // ServerSettings gets only the opened folder and the file name as local 8-bit bytes, never the
    // full path.
    return ServerSettings(openedFolder(file.absolutePath()), QFile::encodeName(file.fileName()).toStdString());
}

// Compares exactly, float included; every expected level here, such as 12.5, 25 or 100, is exactly
// representable.
struct Values {
    float level;
    int seconds;
    int age;
    int port;
    bool operator==(const Values& other) const
    {
        return level == other.level && seconds == other.seconds && age == other.age && port == other.port;
    }
};

Values valuesOf(const ServerSettings& settings)
{
    return {settings.autostartStillnessLevel, settings.autostartStillnessSeconds, settings.keepResultsAge, settings.serverPort};
}

std::ostream& operator<<(std::ostream& out, const Values& v)
{
    return out << v.level << "/" << v.seconds << "/" << v.age << "/" << v.port;
}

} // namespace

TEST(ServerSettings, LoadingKeepsDefaultsForMissingAndOutOfRangeValues)
{
    // Zero is kept for level and seconds but refused for age, whose range starts at 1; 100.5, 61
    // and 65536 lie just past their ranges; a word reads as 0, so seconds takes it and age does
    // not; a key outside [General] is not read.
    const struct {
        const char* file;
        Values expected;
    } cases[] = {
        {"", {25.0f, 5, 7, 80}},
        {"[General]\nAutostartStillnessLevel=0\nAutostartStillnessSeconds=0\nKeepResultsAge=90\nServerPort=8080\n",
            {0.0f, 0, 90, 8080}},
        {"[General]\nAutostartStillnessLevel=100.5\nAutostartStillnessSeconds=61\nKeepResultsAge=0\nServerPort=65536\n",
            {25.0f, 5, 7, 80}},
        {"[General]\nAutostartStillnessLevel=12.5\nAutostartStillnessSeconds=word\nKeepResultsAge=word\n", {12.5f, 0, 7, 80}},
        {"[Other]\nServerPort=8080\n", {25.0f, 5, 7, 80}},
    };
    for (const auto& c : cases) {
        FreshRoot root;
        ServerSettings settings = settingsAt(writeConfig(root, c.file));
        settings.load();
        EXPECT_EQ(valuesOf(settings), c.expected) << c.file;
    }
    FreshRoot root;
    // The "none" folder does not exist, so load finds no file and keeps every default.
    ServerSettings missing = settingsAt(root.file(QStringLiteral("none/Config.ini")));
    missing.load();
    EXPECT_EQ(valuesOf(missing), (Values {25.0f, 5, 7, 80}));
}

TEST(ServerSettings, LoadingNamesEachValueItRefusesAndTheValueUsedInstead)
{
    FreshRoot root;
    const QString path = writeConfig(root,
        "[General]\nAutostartStillnessLevel=lots\nAutostartStillnessSeconds=61\nKeepResultsAge=500\nServerPort=abc\n");
    ServerSettings settings = settingsAt(path);
    DebugMessageLog log;
    settings.load();
    // Builds the expected log entry, quoting the refused key=value, the path, the allowed range
    // and the value used instead.
    const auto line = [&path](const char* setting, const char* range, const char* used) {
        return QStringLiteral("\"Ignored %1 in %2: not %3; using %4\"").arg(QLatin1String(setting), path, QLatin1String(range),
            QLatin1String(used));
    };
    // A word reads as 0, which the stillness level takes (no wait), as the file may switch it off.
    EXPECT_EQ(log.lines(), (QStringList {
                               line("AutostartStillnessLevel=lots", "a number from 0 to 100", "0"),
                               line("AutostartStillnessSeconds=61", "a whole number from 0 to 60", "5"),
                               line("KeepResultsAge=500", "a whole number from 1 to 90", "7"),
                               line("ServerPort=abc", "a whole number from 1 to 65535", "80"),
                           }));
    EXPECT_EQ(valuesOf(settings), (Values {0.0f, 5, 7, 80}));
}

TEST(ServerSettings, LoadingWhatWasSavedOrWrittenByHandIsSilent)
{
    FreshRoot root;
    // Spaces around = as typed by hand must load without a warning, and so must the file that save
    // writes back.
    const QString path = writeConfig(root, "[General]\nAutostartStillnessLevel=12.5\nServerPort = 8080\n");
    ServerSettings written = settingsAt(path);
    DebugMessageLog log;
    written.load();
    written.save();
    written.waitUntilSaved();
    ServerSettings saved = settingsAt(path);
    saved.load();
    // The log is checked only after both loads, so a line from either the hand-written or the
    // saved file fails the test.
    EXPECT_EQ(log.lines(), QStringList());
    EXPECT_EQ(valuesOf(saved), (Values {12.5f, 5, 7, 8080}));
}

TEST(ServerSettings, ConfigAcceptsOnlyValuesInRangeAndSavesThem)
{
    // apply returns true only when the port changes, so 80, the default, and a refused port give
    // false. Unlike load, a 0 level or seconds is refused here; the upper bounds 100 and 60 are
    // accepted, and strings such as "30" or " 12 " count as numbers.
    const struct {
        QVariantMap request;
        Values expected;
        bool portChanged;
    } cases[] = {
        {{{"AutostartStillnessLevel", 0}, {"AutostartStillnessSeconds", 0}}, {25.0f, 5, 7, 80}, false},
        {{{"KeepResultsAge", 91}, {"ServerPort", 70000}}, {25.0f, 5, 7, 80}, false},
        {{{"ServerPort", 80}}, {25.0f, 5, 7, 80}, false},
        {{{"KeepResultsAge", "30"}, {"AutostartStillnessLevel", 12.5}}, {12.5f, 5, 30, 80}, false},
        {{{"AutostartStillnessSeconds", "many"}, {"ServerPort", 8080u}}, {25.0f, 5, 7, 8080}, true},
        {{{"AutostartStillnessSeconds", 60}, {"AutostartStillnessLevel", 100}}, {100.0f, 60, 7, 80}, false},
        {{{"KeepResultsAge", 4294967326ull}, {"ServerPort", 8080}}, {25.0f, 5, 7, 8080}, true},
        {{{"ServerPort", 4294967297ull}, {"AutostartStillnessSeconds", " 12 "}}, {25.0f, 12, 7, 80}, false},
    };
    for (const auto& c : cases) {
        FreshRoot root;
        const QString path = root.file(QStringLiteral("Config.ini"));
        ServerSettings settings = settingsAt(path);
        EXPECT_EQ(settings.apply(c.request), c.portChanged);
        EXPECT_EQ(valuesOf(settings), c.expected);
        settings.waitUntilSaved();
        ServerSettings reloaded = settingsAt(path);
        reloaded.load();
        // Where nothing was accepted there may be no file, and the reload's defaults still match.
        EXPECT_EQ(valuesOf(reloaded), c.expected) << "what was accepted persists";
    }
}

TEST(ServerSettings, ConfigIgnoresNumbersThatWouldNarrowIntoRangeAndLeavesTheFileAlone)
{
    // Spacing and a comment that any rewrite of the file would lose.
    const QByteArray text = "[General]\n; kept\nServerPort = 8080\nKeepResultsAge = 7\n";
    const double nan = std::nan("");
    // Each request would land in range only after wrapping to an int, rounding to a float, or
    // converting a bool or NaN, or else is a fraction or far out of range; every one must be
    // refused.
    const QVariantMap requests[] = {
        {{"ServerPort", 4294967297ull}}, // 1 once narrowed to an int
        {{"ServerPort", -4294959216ll}}, // 8080
        {{"ServerPort", QStringLiteral("4294967297")}},
        {{"AutostartStillnessSeconds", 4294967299ull}}, // 3
        {{"AutostartStillnessSeconds", 1e12}},
        {{"AutostartStillnessSeconds", true}},
        {{"KeepResultsAge", 4294967326ull}}, // 30
        {{"KeepResultsAge", QStringLiteral("2.5")}},
        {{"KeepResultsAge", nan}},
        {{"AutostartStillnessLevel", 4294967346ull}},
        {{"AutostartStillnessLevel", 100.000001}}, // 100 as a float
        {{"AutostartStillnessLevel", 1e-50}},      // 0 as a float
        {{"AutostartStillnessLevel", 1e300}},
        {{"AutostartStillnessLevel", nan}},
        {{"AutostartStillnessLevel", true}},
    };
    for (const QVariantMap& request : requests) {
        FreshRoot root;
        const QString path = writeConfig(root, text);
        ServerSettings settings = settingsAt(path);
        settings.load();
        EXPECT_FALSE(settings.apply(request));
        settings.waitUntilSaved();
        EXPECT_EQ(valuesOf(settings), (Values {25.0f, 5, 7, 8080})) << request.firstKey().toStdString();
        // The file must match byte for byte, comment and spacing included, so nothing was
        // rewritten.
        EXPECT_EQ(readFile(path), text) << request.firstKey().toStdString() << " "
                                        << request.first().toString().toStdString();
    }
    FreshRoot root;
    const QString path = writeConfig(root, text);
    ServerSettings settings = settingsAt(path);
    // 30 differs from the loaded 7, so this is accepted and the rewritten file no longer matches
    // the text.
    settings.apply({{"KeepResultsAge", 30}});
    settings.waitUntilSaved();
    EXPECT_NE(readFile(path), text) << "an accepted value does rewrite the file";
}

TEST(ServerSettings, FileFormatAndReport)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("Config.ini"));
    ServerSettings settings = settingsAt(path);
    settings.apply({{"AutostartStillnessLevel", 12.5}});
    settings.waitUntilSaved();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // A saved file is one [General] section of key=value lines without spaces; KeepResultsAge was
    // never applied yet its default 7 is written too.
    EXPECT_TRUE(text.startsWith("[General]\n")) << text.constData();
    EXPECT_TRUE(text.contains("AutostartStillnessLevel=12.5\n")) << text.constData();
    EXPECT_TRUE(text.contains("KeepResultsAge=7\n")) << text.constData();

    // report must overwrite a key already in the reply, and gives the level as a float.
    QVariantMap reply {{"ServerPort", "old"}};
    settings.report(reply);
    EXPECT_EQ(reply, (QVariantMap {{"AutostartStillnessLevel", 12.5f}, {"AutostartStillnessSeconds", 5},
                          {"KeepResultsAge", 7}, {"ServerPort", 80}}));
}

// The service folder may belong to an account that plants a link at Config.ini: the settings are
// not read through it, and a save replaces the link with the server's own file.
TEST(ServerSettings, ALinkAtTheFileIsNeitherReadNorWrittenThrough)
{
    FreshRoot root;
    const QString outside = root.file(QStringLiteral("outside"));
    const QByteArray secret = "[General]\nServerPort=8080\n";
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(secret);
    }
    // The target's mode is set to 0600 so the check below shows a save did not change it through
    // the link.
    ASSERT_EQ(chmod(QFile::encodeName(outside).constData(), 0600), 0);
    const QString path = root.file(QStringLiteral("Config.ini"));
    ASSERT_EQ(symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);

    ServerSettings settings = settingsAt(path);
    settings.load();
    // Defaults rather than the target's port 8080 show load did not follow the link.
    EXPECT_EQ(valuesOf(settings), (Values {25.0f, 5, 7, 80}));
    // 9090 differs from the default 80 this instance holds, so apply reports a port change.
    EXPECT_TRUE(settings.apply({{"ServerPort", 9090}}));
    settings.waitUntilSaved();
    EXPECT_EQ(readFile(outside), secret);
    EXPECT_EQ(fileMode(outside), 0600);
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    ServerSettings reloaded = settingsAt(path);
    reloaded.load();
    EXPECT_EQ(reloaded.serverPort, 9090);
}

// A client that sends CONFIG as fast as it can: the file is written a few times at most, never
// for a value that did not change, and ends with the last value accepted.
TEST(ServerSettings, AFloodOfChangesIsSavedAFewTimesAndTheLastAlwaysReachesTheFile)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("Config.ini"));
    {
        ServerSettings settings = settingsAt(path);
        settings.apply({{"KeepResultsAge", 7}, {"ServerPort", 80}, {"AutostartStillnessSeconds", 5}});
        settings.waitUntilSaved();
        EXPECT_FALSE(QFileInfo::exists(path)) << "nothing changed, nothing written";

        // 3000 applies cycle the age through 1 to 90; the last, i = 2999, gives 1 + 2999 % 90 = 1
        // + 29 = 30, which the file must hold after the wait.
        for (int i = 0; i < 3000; ++i)
            settings.apply({{"KeepResultsAge", 1 + i % 90}});
        settings.waitUntilSaved();
        ServerSettings reloaded = settingsAt(path);
        reloaded.load();
        EXPECT_EQ(reloaded.keepResultsAge, 1 + 2999 % 90);

        // Two changes back to back without a wait: both must reach the file written when settings
        // leaves this scope, so a later save carries the earlier value too.
        settings.apply({{"KeepResultsAge", 40}});
        settings.apply({{"AutostartStillnessSeconds", 9}});
        // Not waited for: the settings' end writes it.
    }
    ServerSettings reloaded = settingsAt(path);
    reloaded.load();
    // Level and port were never changed after the flood and stay at their defaults.
    EXPECT_EQ(valuesOf(reloaded), (Values {25.0f, 9, 40, 80}));
}
