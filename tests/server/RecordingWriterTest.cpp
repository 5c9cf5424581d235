#include "CollectingReceiver.h"
#include "DataCollectionProcessor.h"
#include "DiskCalls.h"
#include "FreshRoot.h"
#include "ManualClock.h"
#include "ProcessorHost.h"
#include "RecordingScheduler.h"
#include "RecordingWriter.h"
#include "TestFileAt.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

class QuietHost : public CollectingReceiver<ProcessorHost>
{
public:
    int autostartStillnessSeconds() const override { return 0; }
    float autostartStillnessLevel() const override { return 0.0f; }
    void sendProgressToConnection(quint64, TestState, float, TestType, const QString&, const QString&) override {}
};

bool waitUntil(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 10000);
}

const QVariantMap raw {{"Command", "BEGIN"}, {"JumpType", "raw"}};

QVariantMap rawOf(int maxSamples)
{
    QVariantMap request = raw;
    request.insert(QStringLiteral("MaxSamples"), maxSamples);
    return request;
}

const QVector<float> record {1.0f, 2.0f, 700.0f, 4.0f, 5.0f, 6.0f};

// The test's disk calls are its own: each starts and ends with none recorded, held or failing.
class DiskTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        diskcalls::reset();
        QDir().mkpath(dataDir);
        dataDir = QFileInfo(dataDir).canonicalFilePath();
        processor.setHost(&host);
        processor.setClock(std::make_shared<ManualClock>());
        processor.setTimerScheduler(timers);
        processor.initialize(openFolder(dataDir));
        processor.setChannelNames({"FX", "FY", "FZ", "MX", "MY", "MZ"});
    }
    void TearDown() override { diskcalls::reset(); }

    bool begin(const QVariantMap& request, quint64 connection, const QString& id)
    {
        reply.clear();
        return processor.startTest(connection, id, request, reply);
    }

    void feed(int count)
    {
        PlateSample sample;
        sample.connected = true;
        sample.FZ = 700.0f;
        for (int i = 0; i < count; ++i)
            processor.addSample(sample, record);
    }

    // The RESULTS message of the test that the connection ran.
    QVariantMap results(std::size_t count)
    {
        if (!waitUntil([&] { return host.messageCount() == count; }))
            return {};
        QMutexLocker lock(&host.mutex);
        return host.messages.back().second;
    }

    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app {argc, argv};
    FreshRoot root;
    QString dataDir = root.file(QStringLiteral("Data"));
    QuietHost host;
    std::shared_ptr<RecordingScheduler> timers = std::make_shared<RecordingScheduler>();
    DataCollectionProcessor processor;
    QVariantMap reply;
};

std::ptrdiff_t firstCall(const std::vector<diskcalls::Call>& calls, const std::string& operation,
    const std::function<bool(const std::string&)>& path)
{
    const auto found = std::find_if(calls.begin(), calls.end(),
        [&](const diskcalls::Call& call) { return call.operation == operation && path(call.path); });
    return found == calls.end() ? -1 : found - calls.begin();
}

} // namespace

// As databases do it: the data and the information are on the disk before the rename that makes
// the test visible, and the folder after it, so that a power cut leaves the earlier state or the
// whole new test.
TEST_F(DiskTest, AStoredTestIsOnTheDiskBeforeItsInformationIsInPlaceAndTheFolderAfter)
{
    ASSERT_TRUE(begin(rawOf(120), 1, QStringLiteral("T1")));
    diskcalls::startRecording();
    feed(121);
    ASSERT_EQ(results(1).value("Result"), QVariant("OK"));
    const std::vector<diskcalls::Call> calls = diskcalls::recorded();
    const std::string folder = dataDir.toStdString();
    const auto is = [&](const std::string& name) { return [=](const std::string& path) { return path == folder + "/" + name; }; };
    const std::ptrdiff_t dataFlushed = firstCall(calls, "fdatasync", is("T1.data.recording"));
    const std::ptrdiff_t infoFlushed = firstCall(calls, "fdatasync",
        [&](const std::string& path) { return path.rfind(folder + "/T1.info.recording~", 0) == 0; });
    const std::ptrdiff_t dataPlaced = firstCall(calls, "rename", is("T1.data"));
    const std::ptrdiff_t infoPlaced = firstCall(calls, "rename", is("T1.info"));
    std::ptrdiff_t folderFlushed = -1;
    for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(calls.size()); ++i) {
        if (calls[i].operation == "fsync" && calls[i].path == folder)
            folderFlushed = i;
    }
    ASSERT_GE(dataFlushed, 0);
    ASSERT_GE(infoFlushed, 0);
    ASSERT_GE(dataPlaced, 0);
    ASSERT_GE(infoPlaced, 0);
    EXPECT_LT(dataFlushed, infoPlaced);
    EXPECT_LT(infoFlushed, infoPlaced);
    EXPECT_LT(dataPlaced, infoPlaced);
    EXPECT_GT(folderFlushed, infoPlaced);
}

// A flush that fails fails the test with its reason, as a failed write does.
TEST_F(DiskTest, AFailedFlushFailsTheTestWithItsReason)
{
    const struct {
        const char* operation;
        const char* path;
        int passFirst;
        QString reason;
    } cases[] = {
        {"fdatasync", "/F0.data.recording", 0, QStringLiteral("The data file could not be flushed to the disk: Input/output error")},
        {"fdatasync", "/F1.info.recording~", 0, QStringLiteral("The test could not be stored: ")},
        // The folder after the information file's temporary is renamed, then after the test's renames.
        {"fsync", "/Data", 0, QStringLiteral("The test could not be stored: ")},
        {"fsync", "/Data", 1, QStringLiteral("The test could not be stored: The data folder could not be flushed to the disk: ")},
    };
    std::size_t count = 0;
    for (const auto& failing : cases) {
        const QString id = QStringLiteral("F%1").arg(count);
        SCOPED_TRACE(failing.operation + std::string(" ") + failing.path);
        diskcalls::failCalls(failing.operation, failing.path, EIO, failing.passFirst);
        timers->fireAll();
        ASSERT_TRUE(waitUntil([&] { return begin(rawOf(60), 1, id); }));
        feed(61);
        const QVariantMap message = results(++count);
        diskcalls::failCalls("", "", 0);
        EXPECT_EQ(message.value("Result"), QVariant("FAIL"));
        EXPECT_TRUE(message.value("Reason").toString().startsWith(failing.reason)) << message.value("Reason").toString().toStdString();
    }
}

// The writes an aborted test still had queued are dropped: the next BEGIN waits only for the
// write under way, never for the recording's backlog, and is refused until that write ends, as
// the aborted test's files are deleted after it.
TEST_F(DiskTest, AnAbortDropsTheQueuedWritesAndTheNextBeginWaitsOnlyForTheWriteUnderWay)
{
    diskcalls::holdWrites(".data.recording");
    ASSERT_TRUE(begin(rawOf(0), 1, QStringLiteral("A")));
    feed(50);
    ASSERT_TRUE(diskcalls::waitForHeldWrite());
    feed(500);
    ASSERT_TRUE(processor.abortTest(1));
    timers->fireAll();
    EXPECT_FALSE(begin(raw, 2, QStringLiteral("B")));
    EXPECT_EQ(reply.value("Reason"), QVariant("Test already running"));

    diskcalls::release();
    EXPECT_TRUE(waitUntil([&] { return begin(raw, 2, QStringLiteral("B")); }));
    EXPECT_EQ(diskcalls::heldWrites(), 1);
    EXPECT_EQ(QDir(dataDir).entryList({QStringLiteral("A.*")}, QDir::Files), QStringList());
}

// A disk that cannot keep up fails the recording with a reason naming it, once the queue holds
// its bound; the queue never holds more, and the blocks it took are still written.
TEST_F(DiskTest, TheWritersQueueIsBoundedInBytes)
{
    constexpr qint64 bound = 4096;
    constexpr int blockRecords = 50;
    const qint64 blockBytes = blockRecords * record.size() * qint64(sizeof(float));
    RecordingWriter writer(bound);
    const TestFilePaths paths = testFilePathsAt(openedFolder(dataDir), QStringLiteral("Q"));
    writer.prepare(paths, {});
    writer.open(blockRecords, record.size());
    diskcalls::holdWrites(".data.recording");
    QString failure;
    int blocks = 0;
    qint64 mostQueued = 0;
    for (; blocks < 100 && failure.isEmpty(); ++blocks) {
        for (int i = 0; i < blockRecords && failure.isEmpty(); ++i)
            writer.add(record, failure);
        writer.flush();
        mostQueued = std::max(mostQueued, writer.queuedBytes());
    }
    EXPECT_TRUE(failure.startsWith(QStringLiteral("The disk does not keep up with the recording"))) << failure.toStdString();
    EXPECT_LE(mostQueued, bound);
    const int taken = static_cast<int>(bound / blockBytes);
    EXPECT_EQ(blocks, taken + 2); // the refused block, then the record that learns of it

    diskcalls::release();
    writer.finish();
    ASSERT_TRUE(writer.waitForIdle(10000));
    int recordsOnDisk = -1;
    EXPECT_EQ(writer.failure(&recordsOnDisk).left(40), failure.left(40));
    EXPECT_EQ(recordsOnDisk, taken * blockRecords);
    EXPECT_EQ(QFile(recordingPathsOf(paths).data.path()).size(), taken * blockBytes);
    EXPECT_EQ(writer.queuedBytes(), 0);
}

// Every file replaced by renaming: flushed before the rename, its folder after, and a failed
// flush is reported, not ignored.
TEST_F(DiskTest, AReplacedFileIsFlushedBeforeItsRenameAndItsFolderAfter)
{
    const talvon::OwnedFolder folder = openFolder(dataDir);
    const std::string text = "[General]\n";
    std::string error;
    diskcalls::startRecording();
    ASSERT_TRUE(folder.replaceContents("Config.ini", text.data(), text.size(), 0600, true, error)) << error;
    std::vector<std::string> seen;
    for (const diskcalls::Call& call : diskcalls::recorded()) {
        if (call.operation != "write")
            seen.push_back(call.operation + " " + call.path.substr(call.path.find_last_of('/') + 1, 11));
    }
    EXPECT_EQ(seen, (std::vector<std::string> {"fdatasync Config.ini~", "rename Config.ini", "fsync Data"}));

    for (const char* operation : {"fdatasync", "fsync"}) {
        SCOPED_TRACE(operation);
        diskcalls::failCalls(operation, "/Data", EIO);
        error.clear();
        EXPECT_FALSE(folder.replaceContents("Config.ini", text.data(), text.size(), 0600, true, error));
        EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
        diskcalls::failCalls("", "", 0);
    }
}
