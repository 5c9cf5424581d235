#include "FileMode.h"
#include "FileSizeLimit.h"
#include "FreshRoot.h"
#include "OutputCapture.h"
#include "TestFileAt.h"
#include "TestFiles.h"
#include "TestResultsExport.h"

#include <QDir>
#include <QFile>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

namespace {

// A data file of `samples` records of `width` values; value = 100 * record + column.
QString writeRecords(const FreshRoot& root, int samples, int width)
{
    const QString path = root.file(QStringLiteral("t.data"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    for (int record = 0; record < samples; ++record) {
        for (int column = 0; column < width; ++column) {
            const float value = static_cast<float>(100 * record + column);
            file.write(reinterpret_cast<const char*>(&value), sizeof value);
        }
    }
    return path;
}

const QStringList sixChannels {"FX", "FY", "FZ", "MX", "MY", "MZ"};

} // namespace

TEST(TestFiles, ReadsRowsWithDownsamplingAndMissingOrReorderedChannels)
{
    FreshRoot root;
    const QString path = writeRecords(root, 10, 6);

    DataFileLayout layout {sixChannels, 10, 0};
    auto rows = readDataFile(testFileAt(path), layout, true, 3);
    ASSERT_EQ(rows.size(), 6);
    // The means of records 0-2, 3-5 and 6-8, then record 9 alone.
    EXPECT_EQ(rows[2], (QVector<float> {102, 402, 702, 902}));
    EXPECT_EQ(layout.channels, sixChannels);

    layout = {{"MX", "FZ", "FX", "FY", "MY", "X"}, 10, 0};
    rows = readDataFile(testFileAt(path), layout, true, 1);
    EXPECT_EQ(rows[0][4], 402.0f); // FX is the third stored column
    EXPECT_EQ(rows[3][4], 400.0f); // MX the first
    EXPECT_EQ(rows[5], QVector<float>(10, 0.0f)); // MZ is missing
    EXPECT_EQ(layout.channels, sixChannels);

    layout = {{"MX", "FZ", "FX", "FY", "MY", "X"}, 10, 0};
    rows = readDataFile(testFileAt(path), layout, false, 4);
    EXPECT_EQ(layout.channels, (QStringList {"MX", "FZ", "FX", "FY", "MY", "X"}));
    EXPECT_EQ(rows[5], (QVector<float> {155, 555, 855}));
}

TEST(TestFiles, ShortMissingAndWideFilesReadSafely)
{
    FreshRoot root;
    const QString path = writeRecords(root, 3, 12); // two plates: 12 values a record, 6 names

    DataFileLayout layout {sixChannels, 5, 12};
    auto rows = readDataFile(testFileAt(path), layout, true, 1);
    EXPECT_EQ(rows[1], (QVector<float> {1, 101, 201, 0, 0})); // records beyond the file are zeros

    layout = {sixChannels, 3, 0}; // width unknown: read as the names say
    rows = readDataFile(testFileAt(path), layout, true, 1);
    EXPECT_EQ(rows[0], (QVector<float> {0, 6, 100}));

    layout = {sixChannels, 1000, 0};
    rows = readDataFile(testFileAt(root.file(QStringLiteral("missing.data"))), layout, true, 1);
    EXPECT_EQ(rows[2], QVector<float>(1000, 0.0f));

    // A damaged count or group size may not make the reader allocate without bound.
    layout = {sixChannels, 2147483647, 12};
    rows = readDataFile(testFileAt(path), layout, true, 1);
    EXPECT_LE(rows[0].size(), 1000003);
    EXPECT_EQ(rows[0][2], 200.0f);
    for (int downsample : {2147483647, 0, -5}) {
        layout = {sixChannels, 3, 12};
        rows = readDataFile(testFileAt(path), layout, true, downsample);
        EXPECT_EQ(rows[0].size(), downsample > 1 ? 1 : 3) << downsample;
    }
    layout = {QStringList(), 3, 0};
    EXPECT_TRUE(readDataFile(testFileAt(path), layout, false, 1).isEmpty());
    // A width larger than the file: no record is read, nothing of that size is allocated.
    layout = {sixChannels, 3, 500000000};
    EXPECT_EQ(readDataFile(testFileAt(path), layout, true, 1)[0], QVector<float>(3, 0.0f));
}

TEST(TestFiles, InformationFileRoundTripsUtf8)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("t.info"));
    const QVariantMap info {{"Note", QStringLiteral("caf\u00E9 \u6E2C\u8A66")}, {"Samples", 3}};
    writeInfoFileAt(testFileAt(path), info);
    EXPECT_EQ(readInfoFileAt(testFileAt(path)), info);
    EXPECT_TRUE(readInfoFileAt(testFileAt(root.file(QStringLiteral("missing.info")))).isEmpty());
}

TEST(TestFiles, AnInformationFileThatCannotBeWrittenWholeKeepsItsOldContent)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("t.info"));
    ASSERT_TRUE(writeInfoFileAt(testFileAt(path), {{"Result", "OK"}, {"Samples", 1000}}));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    QString error;
    {
        FileSizeLimit disk(4096);
        EXPECT_FALSE(writeInfoFileAt(testFileAt(path), {{"Note", QString(10000, QLatin1Char('x'))}}, &error));
    }
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(QDir(root.file(QString())).entryList(QDir::Files | QDir::Hidden), QStringList {"t.info"});
}

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

} // namespace

TEST(TestFiles, RecoveryFinishesWhatACrashLeft)
{
    FreshRoot root;
    const QString dir = root.file(QStringLiteral("Data"));
    QDir().mkpath(dir);
    const auto at = [&](const char* name) { return dir + QLatin1Char('/') + QLatin1String(name); };
    const QVariantMap recording {{"ID", "x"}, {"Channels", sixChannels}, {"RecordValues", 6}};
    const QByteArray tenAndAHalfRecords(10 * 24 + 12, '\1');

    // A new ID interrupted while recording: a failed test of its whole records.
    writeInfoFileAt(testFileAt(at("new.info.recording")), recording);
    writeFile(at("new.data.recording"), tenAndAHalfRecords);
    // A re-run of a stored test interrupted: the stored test stays as it was.
    writeFile(at("kept.info"), "{\"Result\":\"OK\",\"Samples\":1}");
    writeFile(at("kept.data"), QByteArray(24, '\2'));
    writeInfoFileAt(testFileAt(at("kept.info.recording")), recording);
    writeFile(at("kept.data.recording"), tenAndAHalfRecords);
    // Stopped between the two moves of its storing: its computed results are stored.
    QVariantMap computed = recording;
    computed.insert("Result", "OK");
    writeInfoFileAt(testFileAt(at("done.info.recording")), computed);
    writeFile(at("done.data"), QByteArray(48, '\3'));
    writeFile(at("done.info"), "{\"Result\":\"OK\",\"Samples\":7}");
    // Interrupted before anything was recorded, and a stored file from before recordings.
    writeInfoFileAt(testFileAt(at("waiting.info.recording")), recording);
    writeFile(at("legacy.info"), "{\"Channels\":[\"FX\",\"FY\",\"FZ\",\"MX\",\"MY\",\"MZ\"]}");
    writeFile(at("legacy.data"), QByteArray(3 * 24, '\4'));
    // Left alone: a data recording without its information, and a file that does not read.
    writeFile(at("orphan.data.recording"), QByteArray(24, '\5'));
    writeFile(at("bad.info"), "not json");
    // Temporaries a kill left: this version's, and those of earlier ones.
    for (const char* name : {"new.info.recording~Ab3dE6", "Run1.data.csv~x9Y8z7", "Run1.data.csv.AbCdEf",
             "Run1.info.recording.xYzAbC", "Run1.info.QwErTy", "new.info.recording.tmp"})
        writeFile(at(name), "partial");
    // Files an earlier version left open to everyone: those moved into place and those left alone.
    for (const char* name : {"kept.info", "kept.data", "done.info.recording", "done.data"})
        ASSERT_EQ(chmod(QFile::encodeName(at(name)).constData(), 0666), 0);

    recoverInterruptedTests(openedFolder(dir));

    const QString interrupted = QStringLiteral("The recording was interrupted before the test completed");
    const struct {
        const char* id;
        QVariant samples;
        qint64 dataBytes;
        QVariant result;
    } stored[] = {
        {"new", 10, 240, "FAIL"},
        {"kept", 1, 24, "OK"},
        {"done", QVariant(), 48, "OK"},
        {"waiting", 0, 0, "FAIL"},
        {"legacy", 3, 72, "FAIL"},
    };
    for (const auto& test : stored) {
        SCOPED_TRACE(test.id);
        const QString base = dir + QLatin1Char('/') + QLatin1String(test.id);
        const QVariantMap info = readInfoFileAt(testFileAt(base + QStringLiteral(".info")));
        EXPECT_EQ(info.value("Result"), test.result);
        EXPECT_EQ(info.value("Samples"), test.samples);
        EXPECT_EQ(info.value("Reason"), test.result == QVariant("FAIL") ? QVariant(interrupted) : QVariant());
        EXPECT_EQ(QFile(base + QStringLiteral(".data")).size(), test.dataBytes);
    }
    // Every stored file is closed to other users, as the server writes them.
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden))
        EXPECT_EQ(fileMode(dir + QLatin1Char('/') + name), 0640) << name.toStdString();
    EXPECT_EQ(readFile(at("kept.info")), QByteArray("{\"Result\":\"OK\",\"Samples\":1}"));
    EXPECT_EQ(readFile(at("bad.info")), QByteArray("not json"));
    QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left,
        (QStringList {"bad.info", "done.data", "done.info", "kept.data", "kept.info", "legacy.data", "legacy.info",
            "new.data", "new.info", "waiting.data", "waiting.info"}));
}

TEST(TestFiles, ExportHasAHeaderAndTenDecimals)
{
    FreshRoot root;
    const QString dataPath = root.file(QStringLiteral("t.data"));
    QFile data(dataPath);
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    for (const std::vector<float>& record :
        std::vector<std::vector<float>> {{0, 0.5f, 700, 0, -1.25f, 0}, {1, 0, 701, 0, 0, 0}, {2, 0, 702, 0, 0, 0}})
        data.write(reinterpret_cast<const char*>(record.data()), 24);
    data.close();
    const auto exported = [&](DataFileReader& reader) {
        QFile file(dataPath + QStringLiteral(".csv"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_TRUE(writeResultsExport(file, reader));
        file.close();
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    };
    DataFileReader reader(testFileAt(dataPath), {sixChannels, 3, 6}, true, 1);
    EXPECT_EQ(exported(reader),
        QByteArray("FX,FY,FZ,MX,MY,MZ\n"
                   "0.0000000000,0.5000000000,700.0000000000,0.0000000000,-1.2500000000,0.0000000000\n"
                   "1.0000000000,0.0000000000,701.0000000000,0.0000000000,0.0000000000,0.0000000000\n"
                   "2.0000000000,0.0000000000,702.0000000000,0.0000000000,0.0000000000,0.0000000000\n"));
    DataFileReader noRows(testFileAt(dataPath), {}, false, 1);
    EXPECT_EQ(exported(noRows), QByteArray("\n"));
}

// A window that begins before the first value begins there; nothing before the file is read, even
// where the layout claims records of gigabytes.
TEST(TestFiles, AWindowBeforeTheFirstValueStartsAtIt)
{
    FreshRoot root;
    const QString dataPath = root.file(QStringLiteral("t.data"));
    QFile data(dataPath);
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    const std::vector<float> records {0, 0, 700, 0, 0, 0, 1, 0, 701, 0, 0, 0};
    data.write(reinterpret_cast<const char*>(records.data()), 48);
    data.close();
    DataFileReader reader(testFileAt(dataPath), {sixChannels, 2, 6}, true, 1);
    QVector<QVector<float>> out;
    reader.read(-1, 2, {2}, out);
    EXPECT_EQ(out, (QVector<QVector<float>> {{700}}));
    DataFileReader hugeRecords(testFileAt(dataPath), {sixChannels, 2, 832143647}, true, 1);
    out.clear();
    hugeRecords.read(-100, 102, {2}, out);
    EXPECT_EQ(out, (QVector<QVector<float>> {{0, 0}}));
}

TEST(TestFiles, TestFilesAreWrittenClosedToOtherUsersAlsoOverFilesThatWereOpen)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("t.info"));
    for (const bool durable : {true, false}) {
        writeFile(path, "{}");
        ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0666), 0);
        ASSERT_TRUE(writeInfoFileAt(testFileAt(path), {{"Samples", 1}}, nullptr, durable));
        EXPECT_EQ(fileMode(path), 0640) << durable;
    }
    QString error;
    ASSERT_TRUE(ensureFileExists(testFileAt(root.file(QStringLiteral("t.data"))), error));
    EXPECT_EQ(fileMode(root.file(QStringLiteral("t.data"))), 0640);
    EXPECT_EQ(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), (QStringList {"t.data", "t.info"}));
}

// A test stored meanwhile is renamed over the data file: the reader goes on with the file it opened
// and knows that the path names another one.
TEST(TestFiles, AReaderKeepsItsFileAndTellsWhetherThePathStillNamesIt)
{
    FreshRoot root;
    const QString path = writeRecords(root, 10, 6);
    DataFileReader reader(testFileAt(path), {sixChannels, 10, 6}, true, 1);
    EXPECT_TRUE(reader.readsFileAt(testFileAt(path)));

    const QString replacement = root.file(QStringLiteral("new.data"));
    writeFile(replacement, QByteArray(24, '\0'));
    std::filesystem::rename(QFile::encodeName(replacement).toStdString(), QFile::encodeName(path).toStdString());
    EXPECT_FALSE(reader.readsFileAt(testFileAt(path)));
    QVector<QVector<float>> out;
    reader.read(0, 10, {0}, out);
    EXPECT_EQ(out, (QVector<QVector<float>> {{0, 100, 200, 300, 400, 500, 600, 700, 800, 900}}));

    DataFileReader replaced(testFileAt(path), {sixChannels, 10, 6}, true, 1);
    EXPECT_TRUE(replaced.readsFileAt(testFileAt(path)));
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_FALSE(replaced.readsFileAt(testFileAt(path)));
    EXPECT_FALSE(DataFileReader(testFileAt(path), {sixChannels, 10, 6}, true, 1).readsFileAt(testFileAt(path)));
}

// The data folder may belong to an account that plants links, hard links and pipes under the names
// of test files: the recovery changes nothing they lead to, and leaves them as they are.
TEST(TestFiles, RecoveryNeverActsThroughWhatIsPlantedInTheDataFolder)
{
    FreshRoot root;
    const QString dir = root.file(QStringLiteral("Data"));
    QDir().mkpath(dir);
    const auto at = [&](const QString& name) { return dir + QLatin1Char('/') + name; };
    const QString outside = root.file(QStringLiteral("outside"));
    writeFile(outside, "secret");
    ASSERT_EQ(chmod(QFile::encodeName(outside).constData(), 0600), 0);
    const QByteArray unfinished = "{\"Channels\":[\"FX\",\"FY\",\"FZ\",\"MX\",\"MY\",\"MZ\"],\"RecordValues\":6}";
    const auto plantLink = [&](const QString& name) {
        ASSERT_EQ(symlink(QFile::encodeName(outside).constData(), QFile::encodeName(at(name)).constData()), 0);
    };
    const auto plantHardLink = [&](const QString& name) {
        ASSERT_EQ(link(QFile::encodeName(outside).constData(), QFile::encodeName(at(name)).constData()), 0);
    };
    // A stored test without results whose data file leads elsewhere, as a link and as a hard link.
    writeFile(at("evil.info"), unfinished);
    plantLink(QStringLiteral("evil.data"));
    writeFile(at("hard.info"), unfinished);
    plantHardLink(QStringLiteral("hard.data"));
    // Recordings to be stored whose files lead elsewhere.
    writeFile(at("rec.info.recording"), unfinished);
    plantLink(QStringLiteral("rec.data.recording"));
    plantLink(QStringLiteral("linked.info.recording"));
    // An information file that is a link, and an export that is a hard link: their modes stay.
    plantLink(QStringLiteral("info.info"));
    plantHardLink(QStringLiteral("Run1.data.csv"));
    ASSERT_EQ(mkfifo(QFile::encodeName(at(QStringLiteral("pipe.info"))).constData(), 0666), 0);

    recoverInterruptedTests(openedFolder(dir));

    EXPECT_EQ(readFile(outside), QByteArray("secret"));
    EXPECT_EQ(fileMode(outside), 0600);
    struct stat status {};
    ASSERT_EQ(lstat(QFile::encodeName(at(QStringLiteral("evil.data"))).constData(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(readFile(at(QStringLiteral("evil.info"))), unfinished);
    EXPECT_EQ(readFile(at(QStringLiteral("hard.info"))), unfinished);
    QStringList left = QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    left.sort();
    EXPECT_EQ(left,
        (QStringList {"Run1.data.csv", "evil.data", "evil.info", "hard.data", "hard.info", "info.info",
            "linked.info.recording", "pipe.info", "rec.data.recording", "rec.info.recording"}));
}

// A name the account made in the data folder reaches the log escaped: it cannot forge a line.
TEST(TestFiles, RecoveryLogsAPlantedNameOnOneLine)
{
    FreshRoot root;
    const QString dir = root.file(QStringLiteral("Data"));
    QDir().mkpath(dir);
    const QString planted = QStringLiteral("x~\ntalvon-scm: DravikTalvonFPService started by root");
    writeFile(dir + QLatin1Char('/') + planted, "partial");

    OutputCapture output;
    recoverInterruptedTests(openedFolder(dir));
    output.finish();

    const QByteArray log = output.standardError();
    EXPECT_FALSE(QFile::exists(dir + QLatin1Char('/') + planted));
    EXPECT_TRUE(log.contains("Deleted a temporary that a stop left: " + QFile::encodeName(dir)
        + "/x~\\ntalvon-scm: DravikTalvonFPService started by root\n"))
        << log.constData();
    for (const QByteArray& line : log.split('\n'))
        EXPECT_FALSE(line.startsWith("talvon-scm:")) << log.constData();
}
