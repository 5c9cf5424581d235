#include "ResultsStore.h"
#include "CollectingReceiver.h"
#include "FileMode.h"
#include "FreshRoot.h"
#include "JsonText.h"
#include "ResultsReceiver.h"
#include "ResultsStream.h"
#include "TestFileAt.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

// Keeps what it is sent; a stream is read when the hook has run, as a connection reads it later.
class FakeReceiver : public CollectingReceiver<ResultsReceiver>
{
public:
    void sendResultsStreamToConnection(quint64 connectionId, std::shared_ptr<ResultsStream> stream) override
    {
        if (beforeReading)
            beforeReading();
        CollectingReceiver<ResultsReceiver>::sendResultsStreamToConnection(connectionId, std::move(stream));
    }
    std::function<void()> beforeReading;
};

class ResultsStoreTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        dataDir = root.file(QStringLiteral("Data"));
        QDir().mkpath(dataDir);
        store.setDataFolder(openFolder(dataDir));
        store.setReceiver(&receiver);
    }
    void TearDown() override
    {
        // The workers are done before the receiver goes.
        QThreadPool::globalInstance()->waitForDone();
    }

    // A stored raw test as a completed recording leaves it: records of one value per channel,
    // FX holding the sample's number (from 1) and FZ the given force.
    void storeTest(const QString& id, const QStringList& channels, int samples, float fz = 700.0f)
    {
        writeTest(store.getTestFilePaths(id), id, channels, samples, fz);
    }
    void writeTest(const TestFilePaths& paths, const QString& id, const QStringList& channels, int samples, float fz)
    {
        QByteArray records;
        for (int i = 1; i <= samples; ++i) {
            for (const QString& channel : channels) {
                const float value = channel == QLatin1String("FX") ? float(i) : channel == QLatin1String("FZ") ? fz : 0.0f;
                records.append(reinterpret_cast<const char*>(&value), sizeof value);
            }
        }
        QFile data(paths.data.path());
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        ASSERT_EQ(data.write(records), records.size());
        data.close();
        const QVariantMap info {{"ID", id}, {"JumpType", "RAW"}, {"Channels", channels}, {"Samples", samples},
            {QString::fromLatin1(recordValuesKey), channels.size()}, {"Result", "OK"}};
        ASSERT_TRUE(writeInfoFileAt(paths.info, info));
    }

    // Makes a request that a worker answers, and returns the answer. The count is taken before the
    // request, as the worker may answer before the request returns.
    QVariantMap answerTo(const std::function<bool()>& request)
    {
        const std::size_t before = receiver.messageCount();
        EXPECT_TRUE(request());
        EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.messageCount() > before; }, 10000));
        QMutexLocker lock(&receiver.mutex);
        return receiver.messages.back().second;
    }

    QString dataPath(const QString& id) { return dataDir + QLatin1Char('/') + id + QStringLiteral(".data"); }

    // Gives a file of the data folder, made empty when missing, that last-modification time.
    void age(const QString& name, const QDateTime& time)
    {
        QFile file(dataDir + QLatin1Char('/') + name);
        if (!file.exists()) {
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.close();
        }
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
    }

    QStringList filesLeft() const
    {
        QStringList left = QDir(dataDir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        left.sort();
        return left;
    }

    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app {argc, argv};
    FreshRoot root;
    QString dataDir;
    FakeReceiver receiver;
    ResultsStore store;
};

const QStringList sixChannels {"FX", "FY", "FZ", "MX", "MY", "MZ"};

} // namespace

TEST_F(ResultsStoreTest, ResultsWithForceDataDownsampledAndExported)
{
    storeTest(QStringLiteral("Jump"), sixChannels + QStringList {"AUX"}, 1000);

    QVariantMap message
        = answerTo([&] { return store.getTestResults(7, QStringLiteral(" Ju mp"), 1234, true, true, 10); });
    EXPECT_EQ(receiver.messages.back().first, 7u);
    EXPECT_EQ(message.value("Command"), QVariant("RESULTS"));
    EXPECT_EQ(message.value("Timestamp"), QVariant(quint64(1234)));
    EXPECT_EQ(message.value("Samples"), QVariant(100));
    EXPECT_EQ(store.readInfoFile(QStringLiteral("Jump")).value("Samples"), QVariant(1000));
    EXPECT_EQ(message.value("Channels").toStringList(), sixChannels);
    const QVariantList fx = message.value("FX").toList();
    ASSERT_EQ(fx.size(), 100);
    EXPECT_FLOAT_EQ(fx.first().toFloat(), 5.5f); // the mean of the samples numbered 1 to 10
    EXPECT_EQ(message.value("FZ").toList().last().toFloat(), 700.0f);
    EXPECT_FALSE(message.contains("AUX"));
    QFile csv(dataPath("Jump") + QStringLiteral(".csv"));
    EXPECT_EQ(fileMode(csv.fileName()), 0640);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readLine(), QByteArray("FX,FY,FZ,MX,MY,MZ\n"));
    EXPECT_EQ(csv.readAll().count('\n'), 100);

    message = answerTo([&] { return store.getTestResults(7, QStringLiteral("Jump"), 1, true, false, 1); });
    EXPECT_EQ(message.value("Samples"), QVariant(1000));
    EXPECT_EQ(message.value("AUX").toList().size(), 1000);
    EXPECT_EQ(message.value("Channels").toStringList().size(), 7);

    EXPECT_FALSE(store.getTestResults(7, QStringLiteral("Nothing"), 1, false, true, 1));
}

// A query that meets a test being stored in place of the one it opened answers the one it opened
// whole, and leaves no export of it beside the new test.
TEST_F(ResultsStoreTest, AQueryAnswersTheTestItOpenedWholeWhenANewOneReplacesIt)
{
    storeTest(QStringLiteral("race"), sixChannels, 3000, 500.0f);
    const TestFilePaths paths = store.getTestFilePaths(QStringLiteral("race"));
    receiver.beforeReading = [&] {
        receiver.beforeReading = nullptr;
        writeTest(recordingPathsOf(paths), QStringLiteral("race"), sixChannels, 100, 900.0f);
        QString error;
        EXPECT_TRUE(store.storeRecording(paths, error)) << error.toStdString();
    };
    QVariantMap message = answerTo([&] { return store.getTestResults(1, QStringLiteral("race"), 1, true, true, 1); });
    EXPECT_EQ(message.value("Samples"), QVariant(3000));
    const QVariantList fx = message.value("FX").toList();
    ASSERT_EQ(fx.size(), 3000);
    EXPECT_EQ(fx.last().toFloat(), 3000.0f);
    EXPECT_EQ(message.value("FZ").toList().last().toFloat(), 500.0f);
    EXPECT_FALSE(QFile::exists(paths.data.path() + QStringLiteral(".csv")));

    message = answerTo([&] { return store.getTestResults(1, QStringLiteral("race"), 1, true, true, 1); });
    EXPECT_EQ(message.value("Samples"), QVariant(100));
    const QVariantList fz = message.value("FZ").toList();
    ASSERT_EQ(fz.size(), 100);
    EXPECT_EQ(fz.first().toFloat(), 900.0f);
    EXPECT_EQ(fz.last().toFloat(), 900.0f);
    QFile csv(paths.data.path() + QStringLiteral(".csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll().count('\n'), 101);
    QStringList left = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left, (QStringList {"race.data", "race.data.csv", "race.info"}));
}

// Records that the data file lacks are not made up: the message and the export hold those it has.
TEST_F(ResultsStoreTest, ForceDataStopsAtTheRecordsTheFileHolds)
{
    storeTest(QStringLiteral("cut"), sixChannels, 100);
    ASSERT_TRUE(QFile::resize(dataPath("cut"), 40 * 24 + 10));
    QVariantMap message = answerTo([&] { return store.getTestResults(1, QStringLiteral("cut"), 1, true, true, 1); });
    EXPECT_EQ(message.value("Samples"), QVariant(40));
    EXPECT_EQ(message.value("FX").toList().size(), 40);
    EXPECT_EQ(message.value("FX").toList().last().toFloat(), 40.0f);
    QFile csv(dataPath("cut") + QStringLiteral(".csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll().count('\n'), 41);

    message = answerTo([&] { return store.getTestResults(1, QStringLiteral("cut"), 1, true, true, 3); });
    EXPECT_EQ(message.value("Samples"), QVariant(14));
    EXPECT_FLOAT_EQ(message.value("FX").toList().last().toFloat(), 40.0f); // the last group holds record 40 alone
}

// A client that asks for the same force data again and again: the export already in place is
// that text, and is not written (and flushed) again; another request or a lost export is.
TEST_F(ResultsStoreTest, AnExportAlreadyInPlaceForTheSameRequestIsNotWrittenAgain)
{
    storeTest(QStringLiteral("again"), sixChannels, 300);
    const QString csvPath = dataPath("again") + QStringLiteral(".csv");
    const auto inode = [&] {
        struct stat status {};
        return ::stat(QFile::encodeName(csvPath).constData(), &status) == 0 ? status.st_ino : ino_t(0);
    };
    const auto lines = [&] {
        QFile csv(csvPath);
        return csv.open(QIODevice::ReadOnly) ? csv.readAll().count('\n') : -1;
    };
    const auto ask = [&](int downsample) {
        return answerTo([&] { return store.getTestResults(1, QStringLiteral("again"), 1, true, true, downsample); });
    };
    ask(1);
    const ino_t first = inode();
    ASSERT_NE(first, ino_t(0));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask(1).value("FX").toList().size(), 300);
    EXPECT_EQ(inode(), first);

    ask(2);
    EXPECT_NE(inode(), first);
    EXPECT_EQ(lines(), 151);
    ASSERT_TRUE(QFile::remove(csvPath));
    ask(2);
    EXPECT_EQ(lines(), 151);
}

// BEGIN's rule: an ID of nothing or only dots would name the data folder itself, and its files
// would lie beside it.
TEST_F(ResultsStoreTest, IdsThatBeginRefusesFindNothingAndTouchNoFile)
{
    const TestFilePaths beside = testFilePathsAt(openedFolder(root.path()), QStringLiteral("Data"));
    writeTest(beside, QStringLiteral("Data"), sixChannels, 10, 700.0f);
    const auto filesUnderRoot = [&] {
        QStringList files;
        for (QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
            files.append(it.next());
        files.sort();
        return files;
    };
    const QStringList before = filesUnderRoot();
    for (const QString& id : {QString("/"), QString("."), QString("...."), QString(), QString(" /\\ "), QString("\\."),
             QString(".//.."), QString(300, QLatin1Char('a'))}) {
        for (const bool includeForceData : {false, true})
            EXPECT_FALSE(store.getTestResults(1, id, 1, includeForceData, true, 1)) << id.toStdString();
        EXPECT_TRUE(store.readInfoFile(id).isEmpty());
    }
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(receiver.messageCount(), 0u);
    EXPECT_EQ(filesUnderRoot(), before);
}

TEST_F(ResultsStoreTest, ResultsListNamesEveryStoredTest)
{
    QVariantMap message = answerTo([&] { return store.getTestResultsList(4, QStringLiteral(" as sent "), 99); });
    EXPECT_EQ(message.value("Count"), QVariant(0));
    EXPECT_EQ(message.value("Results"), QVariant(QVariantList()));
    EXPECT_EQ(message.value("ID"), QVariant(" as sent "));

    storeTest(QStringLiteral("a.b"), sixChannels, 5);
    storeTest(QStringLiteral(".hidden"), sixChannels, 5);
    QFile upper(dataDir + QStringLiteral("/UPPER.INFO"));
    ASSERT_TRUE(upper.open(QIODevice::WriteOnly));
    upper.close();
    message = answerTo([&] { return store.getTestResultsList(4, QStringLiteral("x"), 99); });
    EXPECT_EQ(message.value("Count"), QVariant(2));
    QStringList ids;
    for (const QVariant& entry : message.value("Results").toList()) {
        ids.append(entry.toMap().value("ID").toString());
        EXPECT_GT(entry.toMap().value("Timestamp").toLongLong(), 0);
    }
    ids.sort();
    EXPECT_EQ(ids, (QStringList {".hidden", "a.b"}));
}

TEST_F(ResultsStoreTest, CleanUpDeletesOnlyOldResultFilesAndSparesTheRunningTest)
{
    storeTest(QStringLiteral("old"), sixChannels, 5);
    storeTest(QStringLiteral("new"), sixChannels, 5);
    const QDateTime tenDaysAgo = QDateTime::currentDateTime().addDays(-10);
    const QDateTime sevenDaysAgo = QDateTime::currentDateTime().addDays(-7);
    for (const char* name : {"old.info", "old.data", "other.txt", "old.data.csv"})
        age(QString::fromLatin1(name), tenDaysAgo);
    age(QStringLiteral("edge.info"), sevenDaysAgo);
    // A test that is recording, under the names of a recording.
    const TestFilePaths running = recordingPathsOf(store.getTestFilePaths(QStringLiteral("running")));
    for (const TestFile& file : {running.data, running.info})
        age(file.name, tenDaysAgo);

    store.cleanOldResultFiles(7);
    QStringList left = QDir(dataDir).entryList(QDir::Files);
    left.sort();
    EXPECT_EQ(left,
        (QStringList {"edge.info", "new.data", "new.info", "other.txt", "running.data.recording",
            "running.info.recording"}));
}

// The hooks fix each interleaving of a query with a store of a new test of its ID.

// A store waits while a query opens a test's information and data: the query answers the test it
// read the information of, whole.
TEST_F(ResultsStoreTest, AStoreCannotComeBetweenReadingTheInformationAndOpeningTheData)
{
    storeTest(QStringLiteral("race"), sixChannels, 3000, 500.0f);
    const TestFilePaths paths = store.getTestFilePaths(QStringLiteral("race"));
    writeTest(recordingPathsOf(paths), QStringLiteral("race"), sixChannels, 100, 900.0f);
    std::future<bool> stored;
    store.setHook([&](ResultsStore::HookPoint point) {
        if (point != ResultsStore::HookPoint::InformationRead || stored.valid())
            return;
        stored = std::async(std::launch::async, [&] {
            QString error;
            return store.storeRecording(paths, error);
        });
        // Time enough for a store that nothing holds back to finish; this one waits for the query.
        stored.wait_for(std::chrono::milliseconds(200));
    });
    const QVariantMap message
        = answerTo([&] { return store.getTestResults(1, QStringLiteral("race"), 1, true, true, 1); });
    EXPECT_TRUE(stored.get());
    EXPECT_EQ(message.value("Samples"), QVariant(3000));
    const QVariantList fz = message.value("FZ").toList();
    ASSERT_EQ(fz.size(), 3000);
    EXPECT_EQ(fz.first().toFloat(), 500.0f);
    EXPECT_EQ(fz.last().toFloat(), 500.0f);
    EXPECT_EQ(store.readInfoFile(QStringLiteral("race")).value("Samples"), QVariant(100));
}

// An export is written and flushed without the lock, so a store of its test goes ahead; the
// export of the test that store replaced is then not put in place.
TEST_F(ResultsStoreTest, TheExportOfATestReplacedWhileItWasWrittenIsNotKept)
{
    storeTest(QStringLiteral("race"), sixChannels, 3000, 500.0f);
    const TestFilePaths paths = store.getTestFilePaths(QStringLiteral("race"));
    bool replaced = false;
    store.setHook([&](ResultsStore::HookPoint point) {
        if (point != ResultsStore::HookPoint::ExportWritten || replaced)
            return;
        replaced = true;
        writeTest(recordingPathsOf(paths), QStringLiteral("race"), sixChannels, 100, 900.0f);
        std::future<bool> stored = std::async(std::launch::async, [&] {
            QString error;
            return store.storeRecording(paths, error);
        });
        ASSERT_EQ(stored.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the lock is held while the export is flushed";
        EXPECT_TRUE(stored.get());
    });
    const QVariantMap message
        = answerTo([&] { return store.getTestResults(1, QStringLiteral("race"), 1, true, true, 1); });
    EXPECT_TRUE(replaced);
    EXPECT_EQ(message.value("FZ").toList().last().toFloat(), 500.0f);
    EXPECT_EQ(filesLeft(), (QStringList {"race.data", "race.info"}));

    // Without a store meanwhile the export is kept.
    answerTo([&] { return store.getTestResults(1, QStringLiteral("race"), 1, true, true, 1); });
    EXPECT_EQ(filesLeft(), (QStringList {"race.data", "race.data.csv", "race.info"}));
}

// The export is put in place under the lock of the stored files: a store of its test waits, and
// its deletion of the export then takes the one that described the earlier data.
TEST_F(ResultsStoreTest, AStoreWaitsWhileAnExportIsPutInPlace)
{
    storeTest(QStringLiteral("race"), sixChannels, 3000, 500.0f);
    const TestFilePaths paths = store.getTestFilePaths(QStringLiteral("race"));
    std::future<bool> stored;
    store.setHook([&](ResultsStore::HookPoint point) {
        if (point != ResultsStore::HookPoint::ExportPlacing || stored.valid())
            return;
        writeTest(recordingPathsOf(paths), QStringLiteral("race"), sixChannels, 100, 900.0f);
        stored = std::async(std::launch::async, [&] {
            QString error;
            return store.storeRecording(paths, error);
        });
        // Time enough for a store that nothing holds back to finish; this one waits for the export.
        stored.wait_for(std::chrono::milliseconds(200));
    });
    answerTo([&] { return store.getTestResults(1, QStringLiteral("race"), 1, true, true, 1); });
    ASSERT_TRUE(stored.valid());
    EXPECT_TRUE(stored.get());
    EXPECT_EQ(filesLeft(), (QStringList {"race.data", "race.info"}));
}

// A test stored between the clean-up's look at a file's age and its deletion is new: it stays.
TEST_F(ResultsStoreTest, TheCleanUpKeepsATestStoredAfterItFoundTheOldOne)
{
    storeTest(QStringLiteral("again"), sixChannels, 5, 500.0f);
    for (const char* name : {"again.info", "again.data"})
        age(QString::fromLatin1(name), QDateTime::currentDateTime().addDays(-10));
    const TestFilePaths paths = store.getTestFilePaths(QStringLiteral("again"));
    bool replaced = false;
    store.setHook([&](ResultsStore::HookPoint point) {
        if (point != ResultsStore::HookPoint::OldFileFound || replaced)
            return;
        replaced = true;
        writeTest(recordingPathsOf(paths), QStringLiteral("again"), sixChannels, 7, 900.0f);
        QString error;
        EXPECT_TRUE(store.storeRecording(paths, error)) << error.toStdString();
    });
    store.cleanOldResultFiles(7);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(filesLeft(), (QStringList {"again.data", "again.info"}));
    EXPECT_EQ(store.readInfoFile(QStringLiteral("again")).value("Samples"), QVariant(7));
}

// The data folder may belong to an account that plants links: an export replaces a link under its
// name with its own file, and a data file that is a link is not read.
TEST_F(ResultsStoreTest, QueriesNeverReadOrWriteThroughALinkInTheDataFolder)
{
    const QString outside = root.file(QStringLiteral("outside"));
    QFile secret(outside);
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    ASSERT_EQ(chmod(QFile::encodeName(outside).constData(), 0600), 0);
    const auto plantLink = [&](const QString& path) {
        ASSERT_EQ(symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path).constData()), 0);
    };
    const auto expectOutsideUnchanged = [&] {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("secret"));
        EXPECT_EQ(fileMode(outside), 0600);
    };

    storeTest(QStringLiteral("Run1"), sixChannels, 10);
    plantLink(dataPath("Run1") + QStringLiteral(".csv"));
    answerTo([&] { return store.getTestResults(1, QStringLiteral("Run1"), 1, true, true, 1); });
    expectOutsideUnchanged();
    QFile csv(dataPath("Run1") + QStringLiteral(".csv"));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    EXPECT_EQ(csv.readAll().count('\n'), 11);
    EXPECT_FALSE(QFileInfo(csv.fileName()).isSymLink());
    EXPECT_EQ(fileMode(csv.fileName()), 0640);

    storeTest(QStringLiteral("Run2"), sixChannels, 10);
    ASSERT_TRUE(QFile::remove(dataPath("Run2")));
    plantLink(dataPath("Run2"));
    const QVariantMap message
        = answerTo([&] { return store.getTestResults(1, QStringLiteral("Run2"), 1, true, true, 1); });
    EXPECT_TRUE(message.value("FX").toList().isEmpty());
    expectOutsideUnchanged();
    EXPECT_FALSE(QFile::exists(dataPath("Run2") + QStringLiteral(".csv")));
}
