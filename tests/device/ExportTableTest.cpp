/*
 * Checks the library's exported interface against the TALVON_EXPORT_TABLE macro. It covers the
 * table's ordinals and name order, the built library's dynamic symbols and soname as nm and
 * readelf report them, and a separate C client that loads the library with dlopen. The last two
 * tests run that client under a fresh root, with a scenario that only sets a manual clock. They
 * then look for the log file the library leaves in the root's Temp directory.
 */
#include "FreshRoot.h"
#include "ProgramRun.h"
#include "ScopedEnvironmentVariable.h"
#include "TalvonDevice.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace {

struct Export {
    int ordinal;
    QString name;
};

std::vector<Export> exportTable()
{
    std::vector<Export> table;
// Each entry becomes a push_back with the name stringized, so the vector keeps the macro's order.
#define TABLE_ENTRY(ordinal, name) table.push_back({ordinal, QStringLiteral(#name)});
    TALVON_EXPORT_TABLE(TABLE_ENTRY)
#undef TABLE_ENTRY
    return table;
}

QString toolOutput(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // A tool still running after 30 s yields an empty string, which then fails the comparisons
    // instead of hanging the test.
    if (!process.waitForFinished(30000))
        return {};
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Runs the C client that loads the library with dlopen; its output names every failed check. The
// client's checks are those of a library that finds no plate.
void runClient(const FreshRoot& root)
{
    QFile scenario(root.file(QStringLiteral("no-plates.scenario")));
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    scenario.write("[world]\nclock = manual\n");
    scenario.close();
    // The variable is held for the whole client run, so the client starts with the scenario's path
    // in its environment.
    ScopedEnvironmentVariable scenarioVariable("TALVON_SIM_SCENARIO");
    scenarioVariable.set(scenario.fileName().toLocal8Bit());
    ProgramRun client(QStringLiteral("talvon_exports_check"), {QStringLiteral(TALVON_DEVICE_LIBRARY)}, root.path());
    ASSERT_TRUE(client.waitForEnd(60000));
    EXPECT_TRUE(client.exitedNormally());
    // On a nonzero exit, the client's output (one line per failed check) is printed with the
    // failure.
    EXPECT_EQ(client.exitCode(), 0) << client.standardOutput().toStdString() << client.standardError().toStdString();
}

} // namespace

TEST(ExportTable, OrdinalsNumberTheFortyExportsInOrder)
{
    const auto table = exportTable();
    ASSERT_EQ(table.size(), 40u);
    ASSERT_EQ(int(TalvonExportCount), 40);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].ordinal, int(i) + 1);
        if (i > 0) {
            // Strictly ascending names also rule out duplicate entries.
            EXPECT_LT(table[i - 1].name, table[i].name);
        }
    }
    EXPECT_EQ(TalvonOrdinal_ForcePlateCopAngleRad, 1);
    EXPECT_EQ(TalvonOrdinal_talvon_Init, 22);
    EXPECT_EQ(TalvonOrdinal_talvon_undocumented, 40);
}

TEST(ExportTable, LibraryShowsExactlyTheTableAndCarriesItsSoname)
{
    QStringList exported;
    const QString symbols = toolOutput(QStringLiteral("nm"),
        {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral(TALVON_DEVICE_LIBRARY)});
    for (const QString& line : symbols.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        exported << line.section(QLatin1Char(' '), -1).section(QLatin1Char('@'), 0, 0);
    exported.sort();
    QStringList expected;
    for (const Export& entry : exportTable())
        expected << entry.name;
    expected.sort();
    EXPECT_EQ(exported, expected);

    const QString dynamic = toolOutput(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(TALVON_DEVICE_LIBRARY)});
    EXPECT_TRUE(dynamic.contains(QStringLiteral("Library soname: [" TALVON_DEVICE_SONAME "]"))) << dynamic.toStdString();
}

TEST(ExportTable, AClientLoadingTheLibraryFindsItsInterfaceAndTheLogIsWritten)
{
    FreshRoot root;
    ScopedEnvironmentVariable tmpdir("TMPDIR");
    // With TMPDIR unset, the log is expected under Temp in the fresh root.
    tmpdir.unset();
    runClient(root);
    QFile log(root.file(QStringLiteral("Temp/talvondevicelog.txt")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("------------------- ")));
    // Each line after the separator must start with seconds to six decimals, then an upper-case
    // level and a colon, as in "12.345678: NOTE: ".
    const QRegularExpression timed(QStringLiteral("^[0-9]+\\.[0-9]{6}: [A-Z ]+: "));
    for (const QString& line : lines.mid(1))
        EXPECT_TRUE(timed.match(line).hasMatch()) << line.toStdString();
    // The client calls SetAveraging with 4 once on the good handle and twice on wrong handles, so
    // only the good call may log this note.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral(": NOTE: Setting averaging to 4 samples$"))).size(), 1);
}

TEST(ExportTable, LoggingSwitchedOffInTheSettingsLeavesNoLog)
{
    FreshRoot root;
    ScopedEnvironmentVariable tmpdir("TMPDIR");
    tmpdir.unset();
    QDir().mkpath(root.file(QStringLiteral("c")));
    QFile settings(root.file(QStringLiteral("c/TalvonDeviceSettings.txt")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // Uses LF line ends and only the .txt file, which is enough to switch logging off.
    settings.write("[AdvancedSettings]\nLogging=0\n");
    settings.close();
    runClient(root);
    EXPECT_FALSE(QFile::exists(root.file(QStringLiteral("Temp/talvondevicelog.txt"))));
}
