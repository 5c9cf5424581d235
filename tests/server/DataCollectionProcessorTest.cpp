/*
 * Drives DataCollectionProcessor through whole tests, feeding one synthetic plate sample per
 * simulated millisecond. The fixture supplies a fake host, a manual clock and a scheduler that
 * only records timers, plus a fresh data folder. The tests check the progress reports, the
 * information and data files in that folder, and the RESULTS messages. Progress reaches FakeHost
 * as pairs of a TestState number and a value, and takeReports drains them so each check sees only
 * what came since the last one. Storing and computing finish on workers, so the tests poll with
 * waitUntil. The reset the processor arms after a test runs only when a test fires the scheduler,
 * and until then a new BEGIN is refused.
 */
#include "DataCollectionProcessor.h"
#include "CollectingReceiver.h"
#include "FileMode.h"
#include "FileSizeLimit.h"
#include "FreshRoot.h"
#include "JsonText.h"
#include "JumpModel.h"
#include "LandingModel.h"
#include "ManualClock.h"
#include "ProcessorHost.h"
#include "ResultsStream.h"
#include "RecordingScheduler.h"
#include "SwayModel.h"
#include "TalvonDevice.h"
#include "TestFileAt.h"
#include "TestFiles.h"
#include "TestTypes.h"
#include "computeResultsInterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using Report = std::pair<int, float>;
using Reports = std::vector<Report>;

// Stands in for the processor's host: it answers the autostart stillness settings from two public
// fields and keeps every progress report with its connection, and the reports that give a reason
// in a list of their own, so tests can compare them with exact lists.
class FakeHost : public CollectingReceiver<ProcessorHost>
{
public:
    // Seconds of stillness the processor asks for before recording; with 0 a test reports the
    // start stage at once, with 5 it first reports {1, 5}.
    int stillSeconds = 0;
    // Level handed to the processor for its stillness tolerances; 25 gives the force and
    // centre-of-pressure tolerances worked out in the countdown test.
    float stillLevel = 25.0f;

    int autostartStillnessSeconds() const override { return stillSeconds; }
    float autostartStillnessLevel() const override { return stillLevel; }
    // Each report is stored under the collecting receiver's mutex, the same lock the tests hold
    // when they read the host's messages.
    void sendProgressToConnection(quint64 connectionId, TestState state, float value, TestType, const QString&,
        const QString& reason) override
    {
        QMutexLocker lock(&mutex);
        owners.push_back(connectionId);
        reports.emplace_back(state, value);
        // Only reports that carry a reason are kept in reasons, so a test that expects no failure
        // can check that this list is empty.
        if (!reason.isEmpty())
            reasons.emplace_back(state, reason);
    }

    // Swapping with an empty vector hands back the reports so far and leaves the host's list
    // empty, under the same lock as the writer.
    Reports takeReports()
    {
        QMutexLocker lock(&mutex);
        Reports taken;
        taken.swap(reports);
        return taken;
    }

    // Pairs of a TestState as an int and the report's value, in arrival order; compared whole with
    // literals such as {{2, 0}, {2, 0}}.
    Reports reports;
    // State and text of each report that gave a reason, e.g. {TestProtocolComplete, the writer's
    // error}.
    std::vector<std::pair<int, QString>> reasons;
    // Connection each report went to, in the same order as reports.
    std::vector<quint64> owners;
};

// An analysis of the raw type whose computation waits until the test lets it go on.
class GatedAnalysis : public computeResultsInterface
{
public:
    // Claims the raw test type, so the processor can run a raw test's computation through this
    // analysis once it is registered.
    int testType() const override { return RawTest; }
    bool setParameters(const QVariantMap&, QVariantMap& parameters, QString&) override
    {
        parameters.insert(QStringLiteral("Gated"), true);
        return true;
    }
    bool checkLiveSample(const PlateSample&) override { return true; }
    // The computation signals entered and then blocks on proceed, so a test can wait until a
    // worker is inside the analysis, act while it is held there, and release it later; the result
    // counts the rows it was handed.
    bool computeResults(ChannelData& data, QVariantMap& results, QString&) override
    {
        entered.release();
        proceed.acquire();
        results.insert(QStringLiteral("Rows"), data.size());
        return true;
    }
    // Both semaphores start at zero: entered is released once per computation, and proceed must be
    // released by the test for each computation to return.
    QSemaphore entered;
    QSemaphore proceed;
};

// Builds a sample from a connected plate with the given vertical force and centre of pressure,
// every other field as PlateSample defaults it.
PlateSample standing(float fz, float copX = 0.0f, float copY = 0.0f)
{
    PlateSample sample;
    sample.connected = true;
    sample.FZ = fz;
    sample.COPx = copX;
    sample.COPy = copY;
    return sample;
}

// qWaitFor keeps processing events between polls, so queued signals from workers are delivered
// while waiting; it gives up after 10 seconds and returns false.
bool waitUntil(const std::function<bool()>& done)
{
    return QTest::qWaitFor(done, 10000);
}

// Each test gets a fresh folder and processor. Members are built in the order written: argc and
// argv outlive the application, which keeps a reference to them. The processor is built after the
// host, clock and scheduler it is given and is destroyed before them.
class ProcessorTest : public ::testing::Test
{
public:
    // The host, clock and scheduler are attached before initialize opens the data folder; the six
    // channel names set last end up in each information file's Channels list.
    void SetUp() override
    {
        dataDir = root.file(QStringLiteral("Data"));
        QDir().mkpath(dataDir);
        processor.setHost(&host);
        processor.setClock(clock);
        processor.setTimerScheduler(timers);
        processor.initialize(openFolder(dataDir));
        processor.setChannelNames({"FX", "FY", "FZ", "MX", "MY", "MZ"});
    }

    // Clearing reply first means a refused start leaves only its own Reason to check, never one
    // from an earlier call.
    bool begin(const QVariantMap& request, quint64 connection = 1, const QString& id = QStringLiteral("T1"))
    {
        reply.clear();
        return processor.startTest(connection, id, request, reply);
    }

    // As begin, once the files of the last test have been written or deleted.
    bool beginWhenIdle(const QVariantMap& request, quint64 connection = 1, const QString& id = QStringLiteral("T1"))
    {
        // Polls begin until it is accepted, since a start is refused while the last test's files
        // are still being stored, removed or reset.
        return waitUntil([&] { return begin(request, connection, id); });
    }

    // One sample per millisecond; the channel values carry the sample's FZ and its number.
    void feed(int count, const PlateSample& sample)
    {
        // Each sample first moves the clock on by one millisecond, so N samples span N ms of
        // processor time. The first channel carries the running count fed, which traces a stored
        // record back to its sample: the 120th sample fed has 120 there.
        for (int i = 0; i < count; ++i) {
            clock->advance(1);
            ++fed;
            processor.addSample(sample, {static_cast<float>(fed), 0.0f, sample.FZ, 0.0f, 0.0f, 0.0f});
        }
    }

    // A recording, one sample per millisecond; stopWhenRecorded stops once the test has left its
    // recording stage.
    void replay(const ChannelData& recording, bool stopWhenRecorded = false)
    {
        // Column i of the recording becomes one sample: every row's i-th value as a channel, and
        // its FZ row as the sample's force with the centre of pressure at zero.
        for (int i = 0; i < recording[RowFZ].size(); ++i) {
            // Relies on the states after recording having higher numbers than
            // TestProtocolInProgress, so the replay stops at the first sample after the test
            // leaves recording.
            if (stopWhenRecorded && state() > TestProtocolInProgress)
                return;
            clock->advance(1);
            QVector<float> values;
            for (const QVector<float>& row : recording)
                values.append(row[i]);
            processor.addSample(standing(values[RowFZ]), values);
        }
    }

    // getStatus fills three values; only the state is used, returned as an int so it compares with
    // the numbers in Reports.
    int state()
    {
        TestState testState = TestNotRunning;
        TestType type = InvalidTestType;
        int samples = 0;
        processor.getStatus(&testState, &type, &samples);
        return testState;
    }

    bool waitForState(int wanted)
    {
        return waitUntil([&] { return state() == wanted; });
    }

    // Paths of a stored test are id.data and id.info in the data folder; while a test records, its
    // files carry the same names with .recording appended.
    QVariantMap info(const QString& id = QStringLiteral("T1")) { return processor.readInfoFile(id); }
    QString dataPath(const QString& id = QStringLiteral("T1")) { return dataDir + QLatin1Char('/') + id + QStringLiteral(".data"); }
    QString infoPath(const QString& id = QStringLiteral("T1")) { return dataDir + QLatin1Char('/') + id + QStringLiteral(".info"); }
    static QString recordingPath(const QString& stored) { return stored + QStringLiteral(".recording"); }
    // The information file of the test that is recording.
    QVariantMap recordingInfo(const QString& id) { return readInfoFileAt(testFileAt(recordingPath(infoPath(id)))); }

    // QCoreApplication needs argc and argv alive for its whole life, so they are members declared
    // ahead of it.
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app {argc, argv};
    FreshRoot root;
    QString dataDir;
    FakeHost host;
    // Shared with the processor: time moves only when feed or replay advances it, so countdowns
    // and off-plate timings depend on the count of samples alone.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Keeps each timer the processor arms, with its delay and action, instead of running it; tests
    // read armed and run every timer with fireAll.
    std::shared_ptr<RecordingScheduler> timers = std::make_shared<RecordingScheduler>();
    DataCollectionProcessor processor;
    QVariantMap reply;
    // Number of samples fed so far in the test body; feed writes it to the first channel.
    int fed = 0;
};

// The smallest raw request; its lower-case JumpType is accepted and the reply gives it back as
// RAW.
const QVariantMap raw {{"Command", "BEGIN"}, {"ID", "T1"}, {"JumpType", "raw"}};

// insert overwrites keys the request already has, so withKeys(raw, {{"JumpType", "jump"}})
// replaces the type, while new keys such as MaxSamples are added.
QVariantMap withKeys(QVariantMap request, const QVariantMap& keys)
{
    request.insert(keys);
    return request;
}

} // namespace

// With a 5 s stillness window BEGIN reports {1, 5}, and the countdown then falls in tenths of a
// second as steady samples arrive until recording starts.
TEST_F(ProcessorTest, StillnessCountdownThenRecording)
{
    host.stillSeconds = 5;
    ASSERT_TRUE(begin(raw));
    EXPECT_EQ(host.takeReports(), (Reports {{1, 5.0f}}));
    EXPECT_EQ(reply.value("JumpType"), QVariant("RAW"));
    EXPECT_EQ(reply.value("Input"), QVariant(QVariantMap {{"MaxSamples", 300000}, {"MaxMSOffPlate", 0}}));

    // The first sample only becomes the reference; the window is timed from the next one.
    feed(5001, standing(700.0f));
    // Builds 50 expected reports, 4.9, 4.8 down to 0.0, one per 100 ms of the 5000 ms timed after
    // the reference sample.
    Reports expected;
    for (int tenths = 49; tenths >= 0; --tenths)
        expected.emplace_back(1, static_cast<float>(tenths / 10.0));
    EXPECT_EQ(host.takeReports(), expected);
    // One more steady sample ends the wait: a last zero countdown, then two reports of the start
    // stage, and the test is recording.
    feed(1, standing(700.0f));
    EXPECT_EQ(host.takeReports(), (Reports {{1, 0.0f}, {2, 0.0f}, {2, 0.0f}}));
    EXPECT_EQ(state(), TestProtocolInProgress);
    EXPECT_TRUE(processor.endTest(1));
    // The sample after END completes the test but is not recorded, so the data file holds just one
    // record.
    feed(1, standing(700.0f));
    ASSERT_TRUE(waitUntil([&] { return info().contains("Result"); }));
    EXPECT_EQ(QFile(dataPath()).size(), 24); // the sample that ended the wait is the first recorded
}

// With a 2 s window, 1000 samples leave 1.0 s. A sample with COPx 3.8, past the 3.76 tolerance,
// restarts the countdown at 2.0, and 1500 samples at that new centre bring it down to 0.5.
TEST_F(ProcessorTest, LeavingTheTolerancesRestartsTheCountdownAndLightLoadsNeverCount)
{
    host.stillSeconds = 2;
    ASSERT_TRUE(begin(raw));
    host.takeReports();
    feed(1000, standing(700.0f));
    EXPECT_EQ(host.takeReports().back(), Report(1, 1.0f));
    // Level 25 gives a force tolerance of 978.585 N and a centre-of-pressure tolerance of 3.76.
    feed(1, standing(700.0f, 3.8f));
    EXPECT_EQ(host.takeReports(), (Reports {{1, 2.0f}}));
    feed(1500, standing(700.0f, 3.8f));
    EXPECT_EQ(host.takeReports().back(), Report(1, 0.5f));

    // A 100 N load is too light to count: once the first light sample's reports are dropped, 5000
    // more light samples and 100 NaN samples report nothing, and the test is still waiting.
    feed(1, standing(100.0f));
    host.takeReports();
    feed(5000, standing(100.0f));
    EXPECT_TRUE(host.takeReports().empty());
    feed(100, standing(std::nanf("")));
    EXPECT_TRUE(host.takeReports().empty());
    EXPECT_EQ(state(), TestWaitingForStill);
}

// Each case starts a raw test under its own ID, runs its script and compares every report. In the
// reports, 2 is the start stage, 3 carries the record count every 50 records, 4 the completed
// protocol and 5 the start of computing. Cases that reach 5 are awaited and their sample count
// checked, the rest are aborted, and in both the armed reset is fired so the next case finds the
// processor idle.
TEST_F(ProcessorTest, StopRulesAndEnd)
{
    struct Case {
        const char* name;
        QVariantMap keys;
        int stillSeconds;
        std::function<void(ProcessorTest&)> script;
        Reports reports;
        int samples;
    };
    const PlateSample on = standing(700.0f);
    const PlateSample off = standing(20.0f);
    // Off the plate: 10 loaded, 300 off, 1 loaded again, then the 501st off sample passes 500 ms
    // and ends the test, giving 10 + 300 + 1 + 501 = 812 records. MaxSamples 1 stops at the first
    // record, and MaxSamples 0 sets no limit, so 60 samples still record.
    const std::vector<Case> cases {
        {"MaxSamples 1", {{"MaxSamples", 1}}, 0, [&](ProcessorTest& t) { t.feed(3, on); },
            {{2, 0}, {2, 0}, {4, 1}, {5, 1}}, 1},
        {"END after 120", {}, 0,
            [&](ProcessorTest& t) {
                t.feed(120, on);
                EXPECT_TRUE(t.processor.endTest(1));
                EXPECT_FALSE(t.processor.endTest(1));
                t.feed(1, on);
            },
            {{2, 0}, {2, 0}, {3, 50}, {3, 100}, {4, 120}, {4, 120}, {5, 120}}, 120},
        {"END while waiting", {}, 5,
            [&](ProcessorTest& t) {
                EXPECT_FALSE(t.processor.endTest(2));
                EXPECT_TRUE(t.processor.endTest(1));
                t.feed(1, on);
            },
            {{1, 5}, {4, 0}, {4, 0}, {5, 0}}, 0},
        {"off the plate 500 ms", {{"MaxMSOffPlate", 500}}, 0,
            [&](ProcessorTest& t) {
                t.feed(10, on);
                t.feed(300, off);
                t.feed(1, standing(133.45f)); // loaded again: the timing restarts
                t.feed(500, off);
                EXPECT_EQ(t.state(), TestProtocolInProgress);
                t.feed(5, off);
            },
            {{2, 0}, {2, 0}, {3, 50}, {3, 100}, {3, 150}, {3, 200}, {3, 250}, {3, 300}, {3, 350}, {3, 400}, {3, 450},
                {3, 500}, {3, 550}, {3, 600}, {3, 650}, {3, 700}, {3, 750}, {3, 800}, {4, 812}, {5, 812}},
            812},
        {"MaxSamples 0 records on", {{"MaxSamples", 0}}, 0, [&](ProcessorTest& t) { t.feed(60, on); },
            {{2, 0}, {2, 0}, {3, 50}}, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessorTest& t = *this;
        host.stillSeconds = c.stillSeconds;
        // The ID is the case name without spaces, e.g. "MaxSamples 1" becomes MaxSamples1.
        const QString id = QString::fromLatin1(c.name).remove(QLatin1Char(' '));
        ASSERT_TRUE(begin(withKeys(raw, c.keys), 1, id));
        c.script(t);
        EXPECT_EQ(host.takeReports(), c.reports);
        // The last report tells the two kinds of case apart: 5 means computing has begun, anything
        // else means the test is still recording.
        const int expectedState = c.reports.back().first == 5 ? TestComputingStart : TestProtocolInProgress;
        EXPECT_EQ(state(), expectedState);
        if (expectedState == TestComputingStart) {
            ASSERT_TRUE(waitUntil([&] { return info(id).contains("Result"); }));
            EXPECT_EQ(info(id).value("Samples"), QVariant(c.samples));
            // The reset is awaited so that fireAll below finds it armed.
            EXPECT_TRUE(waitUntil([&] { return !timers->armed.empty(); }));
        } else {
            EXPECT_TRUE(processor.abortTest(1));
        }
        // For aborted cases this runs the reset the abort armed; the ASSERT stops the loop rather
        // than let later cases run against a busy processor.
        timers->fireAll();
        host.takeReports();
        ASSERT_EQ(state(), TestNotRunning);
    }
}

// Each refusal names its cause in the reply's Reason and leaves no file and no report behind.
TEST_F(ProcessorTest, BeginRefusals)
{
    EXPECT_FALSE(begin({{"Command", "BEGIN"}, {"ID", "x"}}));
    EXPECT_EQ(reply.value("Reason"), QVariant("Invalid test"));
    EXPECT_FALSE(begin(withKeys(raw, {{"JumpType", "jump"}})));
    EXPECT_EQ(reply.value("Reason"), QVariant("Invalid test"));
    // An empty ID, IDs of dots only and IDs with path separators are refused.
    for (const QString& id : {QString(), QStringLiteral("...."), QStringLiteral("."), QStringLiteral("/ /")}) {
        EXPECT_FALSE(begin(raw, 1, id)) << id.toStdString();
        EXPECT_EQ(reply.value("Reason"), QVariant("Invalid test ID")) << id.toStdString();
    }
    // 234 characters is over the length allowed for an ID.
    EXPECT_FALSE(begin(raw, 1, QString(234, QLatin1Char('x'))));
    EXPECT_EQ(reply.value("Reason"), QVariant("Test ID too long"));
    // The system cuts a file name at a NUL: such an ID would name another test's files.
    for (const QString& id : {QStringLiteral("keep1.info") + QChar(0) + QStringLiteral("zz"), QStringLiteral("a") + QChar(0x1F),
             QStringLiteral("b") + QChar(0x85), QStringLiteral("c") + QChar(0xD800), QChar(0xDC00) + QStringLiteral("d")}) {
        // U+001F and U+0085 are control characters, and U+D800 and U+DC00 are lone surrogates;
        // results requests for the same IDs are refused too.
        EXPECT_FALSE(begin(raw, 1, id));
        EXPECT_EQ(reply.value("Reason"),
            QVariant("Invalid test ID: control characters and unpaired surrogates are not allowed"));
        EXPECT_FALSE(processor.getTestResults(1, id, 1, false, true, 1));
    }
    // Numbers are checked as the numbers they are, not narrowed to an int.
    for (const auto& [key, value] : std::vector<std::pair<QString, QVariant>> {{"MaxSamples", qulonglong(4294967297)},
             {"MaxSamples", -1e12}, {"MaxMSOffPlate", qulonglong(4294967396)}, {"MaxMSOffPlate", QString("9e9")}}) {
        // 4294967297 is 2^32 + 1 and 4294967396 is 2^32 + 100, so cut to 32 bits they would wrap
        // to 1 and 100; the string "9e9" counts as the number it spells.
        EXPECT_FALSE(begin(withKeys(raw, {{key, value}})));
        EXPECT_EQ(reply.value("Reason"), QVariant(key + QStringLiteral(" out of range")));
    }
    EXPECT_TRUE(QDir(dataDir).isEmpty());
    EXPECT_TRUE(host.takeReports().empty());

    // A mixed-case type and an ID with a space are accepted; once a test runs, a second start from
    // another connection is refused.
    ASSERT_TRUE(begin(withKeys(raw, {{"JumpType", "Raw"}}), 1, QStringLiteral("a b")));
    EXPECT_FALSE(begin(raw, 2));
    EXPECT_EQ(reply.value("Reason"), QVariant("Test already running"));
}

TEST_F(ProcessorTest, AbortDeletesTheFilesAndTheNextBeginWaitsForTheReset)
{
    ASSERT_TRUE(begin(raw));
    feed(10, standing(700.0f));
    // The recording files appear once the first records reach the writer; the abort below must
    // remove them.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(recordingPath(dataPath())); }));
    // Only the connection that began the test may end or abort it.
    EXPECT_FALSE(processor.abortTest(2));
    EXPECT_FALSE(processor.endTest(2));
    host.takeReports();
    EXPECT_TRUE(processor.abortTest(1));
    // The abort reports -1 and then 0, the not-running state, both with value 0.
    EXPECT_EQ(host.takeReports(), (Reports {{-1, 0}, {0, 0}}));
    ASSERT_TRUE(waitUntil([&] { return QDir(dataDir).isEmpty(); }));
    EXPECT_FALSE(processor.abortTest(1)); // already aborted
    // The slot stays taken until the 30 ms reset armed by the abort is run.
    EXPECT_FALSE(begin(raw, 2));
    EXPECT_EQ(reply.value("Reason"), QVariant("Test already running"));
    ASSERT_EQ(timers->armed.size(), 1u);
    EXPECT_EQ(timers->armed.front().milliseconds, 30);
    timers->fireAll();
    EXPECT_TRUE(beginWhenIdle(raw, 2));
}

TEST_F(ProcessorTest, LateResetsAndAbortsLeaveLaterAndFinishedTestsAlone)
{
    ASSERT_TRUE(begin(raw));
    EXPECT_TRUE(processor.abortTest(1));
    // The abort's reset is taken out of the scheduler and run by hand, once to free the processor
    // for T2 and again after T2 has begun, when it must leave the later test alone.
    auto staleReset = std::move(timers->armed.front().action);
    timers->armed.clear();
    staleReset();
    ASSERT_TRUE(beginWhenIdle(raw, 3, QStringLiteral("T2")));
    staleReset(); // belongs to the aborted test
    EXPECT_EQ(state(), TestProtocolStart);
    feed(5, standing(700.0f));
    EXPECT_TRUE(processor.endTest(3));
    feed(1, standing(700.0f));
    // T2 has stored its results and armed its own reset, which is the only timer left.
    ASSERT_TRUE(waitUntil([&] { return !timers->armed.empty(); })); // computed, reset pending
    EXPECT_EQ(info("T2").value("Result"), QVariant("OK"));
    EXPECT_FALSE(processor.abortTest(3)); // RESULTS has gone out: the files are results now
    EXPECT_TRUE(QFile::exists(dataPath("T2")));
    EXPECT_EQ(timers->armed.size(), 1u);
}

TEST_F(ProcessorTest, AbortDuringComputationKeepsTheWorkerAwayFromLaterTests)
{
    // The worker writes nothing outside the data folder: the working folder's file named like a
    // recording without a test ID stays as it was.
    QTemporaryDir workingFolder;
    const QString previousFolder = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(workingFolder.path()));
    QFile bystander(QStringLiteral(".recording"));
    ASSERT_TRUE(bystander.open(QIODevice::WriteOnly));
    bystander.write("not the server's");
    bystander.close();
    // The gated analysis holds T1's worker inside its computation while the test aborts T1 and
    // fires its reset.
    auto* gated = new GatedAnalysis;
    processor.registerAnalysis(gated);
    ASSERT_TRUE(begin(raw));
    feed(3, standing(700.0f));
    EXPECT_TRUE(processor.endTest(1));
    feed(1, standing(700.0f));
    ASSERT_TRUE(waitUntil([&] { return gated->entered.tryAcquire(); }));
    EXPECT_TRUE(processor.abortTest(1));
    timers->fireAll();
    host.takeReports();
    // Even after the reset the processor stays busy while the aborted test's worker runs, so T2 is
    // refused.
    EXPECT_FALSE(begin(raw, 2, QStringLiteral("T2")));
    EXPECT_EQ(reply.value("Reason"), QVariant("Test already running"));

    // Releasing the worker lets the aborted computation finish; T2 is then accepted, and the
    // worker must have stored nothing for T1 and sent no RESULTS.
    gated->proceed.release();
    ASSERT_TRUE(waitUntil([&] { return begin(raw, 2, QStringLiteral("T2")); }));
    // Delivers any queued events from the worker before the checks, so a late message or report
    // would be counted.
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFile::exists(dataDir + QStringLiteral("/T1.info")));
    EXPECT_EQ(host.takeReports(), (Reports {{2, 0}}));
    EXPECT_EQ(state(), TestProtocolStart);
    EXPECT_EQ(host.messageCount(), 0u);
    // Hidden files are listed too, so a leftover dotted file would show; only T2's recording
    // information file is there.
    EXPECT_EQ(QDir(dataDir).entryList(QDir::Files | QDir::Hidden), QStringList {"T2.info.recording"});
    EXPECT_EQ(QDir().entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList {".recording"});
    ASSERT_TRUE(bystander.open(QIODevice::ReadOnly));
    EXPECT_EQ(bystander.readAll(), QByteArray("not the server's"));
    QDir::setCurrent(previousFolder);
}

TEST_F(ProcessorTest, InformationFileAtEachStage)
{
    // Only what the test uses is stored: keys that the server owns never come from the request,
    // nor does anything else it sends.
    const QVariantMap request {{"Command", "BEGIN"}, {"ID", "Run 1"}, {"JumpType", "raw"}, {"Note", "Pr\u00FCfung \u6E2C"},
        {"MaxSamples", QVariantList {1, 2}}, {"MaxMSOffPlate", 0}, {"WeightKG", 12}, {"Reason", "stale"},
        {"Result", "OK"}, {"Samples", 5}, {"RecordValues", 500000000}, {"Sway", "forged"}};
    // The ID "Run 1" is stored as Run1, with the space dropped, so every path below uses Run1.
    ASSERT_TRUE(begin(request, 1, QStringLiteral("Run 1")));
    EXPECT_FALSE(QFile::exists(infoPath("Run1"))); // stored only once complete
    // While recording only the .recording information file exists; it holds the upper-case type,
    // the channel names, MaxMSOffPlate and the Input block, and none of the request's other keys.
    QVariantMap stored = recordingInfo("Run1");
    EXPECT_EQ(stored.value("ID"), QVariant("Run1"));
    EXPECT_EQ(stored.value("JumpType"), QVariant("RAW"));
    EXPECT_EQ(stored.value("Channels").toStringList(), (QStringList {"FX", "FY", "FZ", "MX", "MY", "MZ"}));
    EXPECT_EQ(stored.value("MaxMSOffPlate"), QVariant(0));
    EXPECT_TRUE(stored.contains("Input"));
    for (const char* key : {"Command", "Reason", "Result", "Samples", "RecordValues", "Sway", "Note", "MaxSamples"})
        EXPECT_FALSE(stored.contains(key)) << key;

    // 1000 steady samples are recorded before END.
    feed(1000, standing(700.0f));
    // Known from the first record.
    ASSERT_TRUE(waitUntil([&] { return recordingInfo("Run1").value("RecordValues") == QVariant(6); }));
    // Both files being recorded are created with mode 0640.
    for (const QString& path : {recordingPath(dataPath("Run1")), recordingPath(infoPath("Run1"))})
        EXPECT_EQ(fileMode(path), 0640) << path.toStdString();
    EXPECT_TRUE(processor.endTest(1));
    // The completing sample carries 980.665 N, which is 100 kg under standard gravity of 9.80665
    // m/s², the weight the stored file is expected to give.
    feed(1, standing(980.665f));

    ASSERT_TRUE(waitUntil([&] { return info("Run1").contains("Result"); }));
    stored = info("Run1");
    EXPECT_EQ(stored.value("Samples"), QVariant(1000));
    EXPECT_NEAR(stored.value("WeightKG").toDouble(), 100.0, 1e-4);
    EXPECT_GT(stored.value("ResultsTimestamp").toLongLong(), 0);
    EXPECT_FALSE(stored.value("Date").toString().isEmpty());
    // 1000 records of 24 bytes each; the sample after END adds none.
    EXPECT_EQ(QFile(dataPath("Run1")).size(), 24000);
    EXPECT_EQ(stored.value("Result"), QVariant("OK"));
    EXPECT_FALSE(stored.contains("Reason"));
    EXPECT_FALSE(stored.contains("Sway"));
    EXPECT_FALSE(stored.contains("Note"));
    // Only the final pair remains; no .recording file is left in the folder.
    EXPECT_EQ(QDir(dataDir).entryList(QDir::Files), (QStringList {"Run1.data", "Run1.info"}));
    EXPECT_EQ(fileMode(dataPath("Run1")), 0640);
    EXPECT_EQ(fileMode(infoPath("Run1")), 0640);
    // The RESULTS message goes to connection 1, the test's owner.
    ASSERT_TRUE(waitUntil([&] { return host.messageCount() == 1; }));
    EXPECT_EQ(host.messages.front().first, 1u);
    EXPECT_EQ(host.messages.front().second.value("Command"), QVariant("RESULTS"));
    EXPECT_EQ(host.messages.front().second.value("Result"), QVariant("OK"));
}

// A stillness wait is pending, so END comes before any record and the test is stored as failed
// with no data.
TEST_F(ProcessorTest, RecordingNothingFailsAndARefusingAnalysisLeavesTheProcessorIdle)
{
    host.stillSeconds = 5;
    ASSERT_TRUE(begin(raw));
    EXPECT_TRUE(processor.endTest(1));
    feed(1, standing(700.0f));
    ASSERT_TRUE(waitUntil([&] { return info().contains("Result"); }));
    EXPECT_EQ(info().value("Result"), QVariant("FAIL"));
    EXPECT_EQ(info().value("Reason"), QVariant("No data collected"));
}

namespace {

// Runs a raw test of `samples` samples to its end and returns the RESULTS message its owner got.
QVariantMap runRawTest(ProcessorTest& t, const QString& id, int samples)
{
    // Begins, records the samples, sends END and one completing sample, then waits for one message
    // more than the count read after that sample. It fires the reset and drains the reports so the
    // next run starts idle with an empty report list.
    EXPECT_TRUE(t.begin(raw, 1, id));
    t.feed(samples, standing(700.0f));
    EXPECT_TRUE(t.processor.endTest(1));
    t.feed(1, standing(700.0f));
    const std::size_t before = t.host.messageCount();
    EXPECT_TRUE(waitUntil([&] { return t.host.messageCount() > before; }));
    t.timers->fireAll();
    t.host.takeReports();
    // messages is read under the host's lock, as everywhere else in these tests.
    QMutexLocker lock(&t.host.mutex);
    return t.host.messages.back().second;
}

// Makes a request that a worker answers, and returns the answer. The count is taken before the
// request, as the worker may answer before the request returns.
QVariantMap answerTo(ProcessorTest& t, const std::function<bool()>& request)
{
    const std::size_t before = t.host.messageCount();
    EXPECT_TRUE(request());
    EXPECT_TRUE(waitUntil([&] { return t.host.messageCount() > before; }));
    QMutexLocker lock(&t.host.mutex);
    return t.host.messages.back().second;
}

} // namespace

TEST_F(ProcessorTest, CountermovementJumpThroughTheProcessor)
{
    // A countermovement jump model built sample by sample; its FZ becomes every sample's force.
    const JumpTrace jump = buildJump(JumpModel());
    ASSERT_TRUE(begin({{"Command", "BEGIN"}, {"ID", "cmj"}, {"JumpType", "COUNTERMOVEMENT"}}, 1, QStringLiteral("cmj")));
    replay(channelsWith(jump.fz));
    // END and then one sample at the jump's last force complete the test.
    EXPECT_TRUE(processor.endTest(1));
    feed(1, standing(jump.fz.last()));
    ASSERT_TRUE(waitUntil([&] { return info("cmj").contains("Result"); }));
    const QVariantMap stored = info("cmj");
    EXPECT_EQ(stored.value("Result"), QVariant("OK")) << stored.value("Reason").toString().toStdString();
    EXPECT_EQ(stored.value("Samples"), QVariant(jump.fz.size()));
    const QVariantMap measures = stored.value("Countermovement").toMap();
    // The Countermovement map must hold 51 measures; the estimated height h1_e must be within 1 %
    // of the model's height and the weight within 0.1 kg of its mass.
    EXPECT_EQ(measures.size(), 51);
    EXPECT_NEAR(measures.value("h1_e").toDouble(), jump.jumpHeight(), 0.01 * jump.jumpHeight());
    EXPECT_NEAR(stored.value("WeightKG").toDouble(), jump.model.massKg, 0.1);
}

TEST_F(ProcessorTest, SwayThroughTheProcessor)
{
    // A sway recording whose centre of pressure circles; its default input is the same as for raw.
    const ChannelData circle = SwayCircle().channels();
    ASSERT_TRUE(begin({{"Command", "BEGIN"}, {"ID", "sway"}, {"JumpType", "sway"}}, 1, QStringLiteral("sway")));
    EXPECT_EQ(reply.value("Input"), QVariant(QVariantMap {{"MaxSamples", 300000}, {"MaxMSOffPlate", 0}}));
    replay(circle);
    EXPECT_TRUE(processor.endTest(1));
    feed(1, standing(700.0f));
    ASSERT_TRUE(waitUntil([&] { return info("sway").contains("Result"); }));
    const QVariantMap stored = info("sway");
    EXPECT_EQ(stored.value("Result"), QVariant("OK")) << stored.value("Reason").toString().toStdString();
    const QVariantMap sway = stored.value("Sway").toMap();
    EXPECT_EQ(sway.size(), 11);
    // Exact equality is expected: f_ML of 0.5 and an average force of exactly 700 N.
    EXPECT_EQ(sway.value("f_ML").toDouble(), 0.5);
    EXPECT_EQ(sway.value("AverageFZ").toDouble(), 700.0);
}

TEST_F(ProcessorTest, SingleLegLandingStartsAtOnceAndEndsByItsOwnOffPlateRule)
{
    // A 5 s stillness is set, yet the landing test reports the start stage at once: this type does
    // not wait for stillness.
    host.stillSeconds = 5;
    const LandingTrace landing = buildLanding(LandingModel());
    ASSERT_TRUE(begin({{"Command", "BEGIN"}, {"ID", "sll"}, {"JumpType", "SINGLELEGLANDING"}, {"WeightKG", 70},
                          {"MaxMSOffPlate", 300}},
        1, QStringLiteral("sll")));
    // The reply's Input shows the landing type's defaults with the request's weight and off-plate
    // time; WeightKG comes back as a double.
    EXPECT_EQ(reply.value("Input"),
        QVariant(QVariantMap {{"MaxSamples", 300000}, {"WeightKG", 70.0}, {"MinForceThreshold", 15.0},
            {"RequiredStabilityDuration", 200}, {"MaxMSOffPlate", 300}}));
    EXPECT_EQ(host.takeReports(), (Reports {{2, 0}}));
    // The replay stops once the test leaves recording, so no sample follows the one that ends it.
    replay(landing.channels(), true);
    ASSERT_TRUE(waitUntil([&] { return info("sll").contains("Result"); }));
    const QVariantMap stored = info("sll");
    // The sample after the step off starts the timing, and the one 300 ms later ends it.
    EXPECT_EQ(stored.value("Samples"), QVariant(landing.stepOff + 1 + 300 + 1));
    EXPECT_EQ(stored.value("Result"), QVariant("OK")) << stored.value("Reason").toString().toStdString();
    // Rel_Fz must match the model's peak within 1e-6, and the time to stabilization is settled
    // minus touchdown, in seconds.
    EXPECT_NEAR(stored.value("Rel_Fz").toDouble(), landing.model.peakTimesWeight, 1e-6);
    EXPECT_DOUBLE_EQ(stored.value("TimeToStabilization").toDouble(), (landing.settled - landing.touchdown) / 1000.0);
}

namespace {

QByteArray bytesOf(const QString& path)
{
    // A file that cannot be opened reads as empty, so a comparison with stored bytes fails instead
    // of throwing.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST_F(ProcessorTest, ARunOfAStoredTestsIdReplacesItOnlyWhenItCompletes)
{
    // keep is stored with 20 records; the results request must answer with FZ data before the
    // stored bytes are kept for comparison.
    runRawTest(*this, QStringLiteral("keep"), 20);
    ASSERT_TRUE(answerTo(*this, [&] { return processor.getTestResults(1, QStringLiteral("keep"), 1, true, true, 1); })
                    .contains("FZ"));
    const QByteArray storedInfo = bytesOf(infoPath("keep"));
    const QByteArray storedData = bytesOf(dataPath("keep"));
    ASSERT_EQ(storedData.size(), 20 * 24);

    // The aborted run comes first: the stored keep must survive it, so the ended run that follows
    // still finds the 20-record test to replace.
    for (const bool byAbort : {true, false}) {
        SCOPED_TRACE(byAbort ? "aborted" : "ended");
        ASSERT_TRUE(beginWhenIdle(raw, 1, QStringLiteral("keep")));
        feed(30, standing(700.0f));
        // While the new run records, the stored pair stays the same byte for byte, and a results
        // request still succeeds.
        EXPECT_EQ(bytesOf(infoPath("keep")), storedInfo);
        EXPECT_EQ(bytesOf(dataPath("keep")), storedData);
        EXPECT_TRUE(processor.getTestResults(1, QStringLiteral("keep"), 1, false, true, 1));
        if (byAbort) {
            EXPECT_TRUE(processor.abortTest(1));
            timers->fireAll();
            host.takeReports();
            EXPECT_EQ(bytesOf(infoPath("keep")), storedInfo);
            EXPECT_EQ(bytesOf(dataPath("keep")), storedData);
            // After the abort a .csv file sits beside the stored data file.
            EXPECT_TRUE(QFile::exists(dataPath("keep") + QStringLiteral(".csv")));
        } else {
            EXPECT_TRUE(processor.endTest(1));
            feed(1, standing(700.0f));
            ASSERT_TRUE(waitUntil([&] { return info("keep").value("Samples") == QVariant(30); }));
            // The ended run's 30 records now stand as keep.
            EXPECT_EQ(QFile(dataPath("keep")).size(), 30 * 24);
            // The export described the replaced test's data.
            EXPECT_FALSE(QFile::exists(dataPath("keep") + QStringLiteral(".csv")));
        }
    }
    // Runs the reset left by the last run.
    timers->fireAll();
}

TEST_F(ProcessorTest, AFailedWriteEndsTheRecordingAsAFailedTestOfTheRecordsWritten)
{
    ASSERT_TRUE(begin(raw, 1, QStringLiteral("full")));
    host.takeReports();
    {
        // Room for 100 records and part of the next. The writes are the writer's: the recording
        // ends at a sample after the failed one.
        FileSizeLimit disk(100 * 24 + 10);
        // The limit of 100 * 24 + 10 = 2410 bytes fits 100 records and 10 bytes of the 101st. One
        // sample is fed per poll while the writer works, so the recording ends at whatever later
        // sample sees the failure.
        ASSERT_TRUE(waitUntil([&] {
            feed(1, standing(700.0f));
            return state() != TestProtocolInProgress;
        }));
        ASSERT_TRUE(waitUntil([&] { return host.messageCount() == 1; }));
    }
    const QString reason = QStringLiteral("The data file could not be written: File too large");
    // Exactly one report carried a reason: the completion, with the writer's error.
    EXPECT_EQ(host.reasons, (std::vector<std::pair<int, QString>> {{TestProtocolComplete, reason}}));
    const QVariantMap stored = info("full");
    EXPECT_EQ(stored.value("Result"), QVariant("FAIL"));
    EXPECT_EQ(stored.value("Reason"), QVariant(reason));
    EXPECT_EQ(stored.value("Samples"), QVariant(100));
    EXPECT_EQ(QFile(dataPath("full")).size(), 100 * 24); // no partial record
    {
        QMutexLocker lock(&host.mutex);
        EXPECT_EQ(host.messages.front().second.value("Reason"), QVariant(reason));
    }

    // With room again the next test is stored whole: the failure was the last test's alone.
    timers->fireAll();
    // With MaxSamples 300 the 301st sample stops the recording, which must store all 300 records.
    ASSERT_TRUE(beginWhenIdle(withKeys(raw, {{"MaxSamples", 300}}), 1, QStringLiteral("after")));
    feed(301, standing(700.0f));
    ASSERT_TRUE(waitUntil([&] { return host.messageCount() == 2; }));
    const QVariantMap after = info("after");
    EXPECT_EQ(after.value("Result"), QVariant("OK")) << after.value("Reason").toString().toStdString();
    EXPECT_EQ(after.value("Samples"), QVariant(300));
    EXPECT_EQ(QFile(dataPath("after")).size(), 300 * 24);
    // The failed test's stored information is left as it was.
    EXPECT_EQ(info("full").value("Samples"), QVariant(100));
}

// The recording ends by its stop rule before the writer fails on its last block: the test is
// still a failed one of the records on the disk, not a whole one.
TEST_F(ProcessorTest, AFailedWriteOfTheLastBlockFailsTheTest)
{
    // MaxSamples 120 under the same 2410-byte limit: the 121st sample ends the recording by its
    // rule, but only 100 records fit.
    ASSERT_TRUE(begin(withKeys(raw, {{"MaxSamples", 120}}), 1, QStringLiteral("last")));
    {
        FileSizeLimit disk(100 * 24 + 10);
        feed(121, standing(700.0f));
        ASSERT_TRUE(waitUntil([&] { return host.messageCount() == 1; }));
    }
    const QVariantMap stored = info("last");
    EXPECT_EQ(stored.value("Result"), QVariant("FAIL"));
    EXPECT_EQ(stored.value("Reason"), QVariant("The data file could not be written: File too large"));
    EXPECT_EQ(stored.value("Samples"), QVariant(100));
    EXPECT_EQ(QFile(dataPath("last")).size(), 100 * 24);
}

TEST_F(ProcessorTest, PlatesThatChangeDuringARecordingFailTheTest)
{
    ASSERT_TRUE(begin(raw, 1, QStringLiteral("plates")));
    feed(10, standing(700.0f));
    // A sample with 12 values after records of 6 ends the recording; the 10 earlier records are
    // kept.
    processor.addSample(standing(700.0f), QVector<float>(12, 1.0f));
    ASSERT_TRUE(waitUntil([&] { return info("plates").contains("Result"); }));
    EXPECT_EQ(info("plates").value("Reason"),
        QVariant("The plates changed during the recording (records of 6 values, then 12)"));
    EXPECT_EQ(info("plates").value("Samples"), QVariant(10));
}

namespace {

// An analysis of the raw type that adds a result and then throws what the test hands it.
class ThrowingAnalysis : public computeResultsInterface
{
public:
    int testType() const override { return RawTest; }
    bool setParameters(const QVariantMap&, QVariantMap&, QString&) override { return true; }
    bool checkLiveSample(const PlateSample&) override { return true; }
    // The result is inserted before toThrow runs, so a failed test's stored information shows
    // whether partial results were dropped.
    bool computeResults(ChannelData&, QVariantMap& results, QString&) override
    {
        results.insert(QStringLiteral("Partial"), 1);
        if (toThrow)
            toThrow();
        return true;
    }
    // Set for each case; when empty, the analysis returns normally.
    std::function<void()> toThrow;
};

} // namespace

TEST_F(ProcessorTest, AnAnalysisThatThrowsFailsItsTestAndTheNextTestRuns)
{
    auto* throwing = new ThrowingAnalysis;
    processor.registerAnalysis(throwing);
    // A std::bad_alloc, a std::runtime_error whose what() text is added to the reason, and a
    // thrown int that gives a reason with no detail; the last case checks that the next test still
    // runs normally.
    const struct {
        const char* id;
        std::function<void()> toThrow;
        const char* reason;
    } cases[] = {
        {"memory", [] { throw std::bad_alloc(); }, "The analysis ran out of memory"},
        {"error", [] { throw std::runtime_error("no peak"); }, "The analysis failed: no peak"},
        {"other", [] { throw 42; }, "The analysis failed"},
        {"fine", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        throwing->toThrow = c.toThrow;
        const QVariantMap results = runRawTest(*this, QString::fromLatin1(c.id), 20);
        const QVariantMap stored = info(QString::fromLatin1(c.id));
        EXPECT_EQ(stored.value("Samples"), QVariant(20));
        if (!c.reason) {
            EXPECT_EQ(stored.value("Result"), QVariant("OK"));
            EXPECT_EQ(stored.value("Partial"), QVariant(1));
            continue;
        }
        EXPECT_EQ(stored.value("Result"), QVariant("FAIL"));
        EXPECT_EQ(stored.value("Reason"), QVariant(c.reason));
        EXPECT_FALSE(stored.contains("Partial")); // no half of the analysis' results
        EXPECT_EQ(results.value("Reason"), QVariant(c.reason));
        // The records are stored even when the analysis fails.
        EXPECT_EQ(QFile(dataPath(QString::fromLatin1(c.id))).size(), 20 * 24);
    }
}

TEST_F(ProcessorTest, ATestWhoseClientWasDroppedIsEndedAndStoredAtOnce)
{
    // With no test running, finishing does nothing and returns false.
    EXPECT_FALSE(processor.finishRunningTest(standing(700.0f))); // no test
    // The sample handed over when finishing; its 980.665 N gives the stored weight of 100 kg in
    // every case, even with no records.
    const PlateSample last = standing(980.665f);
    // A recording test ends after 120 records with the same reports END would give, an ended test
    // completes the END already sent, and a waiting test has no records and fails.
    const struct {
        const char* id;
        int stillSeconds;
        std::function<void(ProcessorTest&)> script;
        Reports reports;
        const char* result;
        int samples;
    } cases[] = {
        {"recording", 0, [](ProcessorTest& t) { t.feed(120, standing(700.0f)); },
            {{2, 0}, {2, 0}, {3, 50}, {3, 100}, {4, 120}, {4, 120}, {5, 120}}, "OK", 120},
        {"ended", 0,
            [](ProcessorTest& t) {
                t.feed(20, standing(700.0f));
                EXPECT_TRUE(t.processor.endTest(1));
            },
            {{2, 0}, {2, 0}, {4, 20}, {4, 20}, {5, 20}}, "OK", 20},
        {"waiting", 5, [](ProcessorTest&) {}, {{1, 5}, {4, 0}, {4, 0}, {5, 0}}, "FAIL", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const QString id = QString::fromLatin1(c.id);
        host.stillSeconds = c.stillSeconds;
        ASSERT_TRUE(begin(raw, 1, id));
        c.script(*this);
        EXPECT_TRUE(processor.finishRunningTest(last));
        // A second finish finds no test.
        EXPECT_FALSE(processor.finishRunningTest(last));
        feed(5, standing(700.0f)); // later samples belong to no test
        EXPECT_EQ(host.takeReports(), c.reports);
        ASSERT_TRUE(waitUntil([&] { return info(id).contains("Result"); }));
        const QVariantMap stored = info(id);
        EXPECT_EQ(stored.value("Result"), QVariant(c.result));
        EXPECT_EQ(stored.value("Samples"), QVariant(c.samples));
        EXPECT_EQ(QFile(dataPath(id)).size(), c.samples * 24);
        EXPECT_NEAR(stored.value("WeightKG").toDouble(), 100.0, 1e-4);
        ASSERT_TRUE(waitUntil([&] { return !timers->armed.empty(); }));
        timers->fireAll();
        host.takeReports();
    }
    EXPECT_EQ(info("waiting").value("Reason"), QVariant("No data collected"));
}

TEST_F(ProcessorTest, LostPlatesFailARecordingWithItsRecordsAndLeaveOtherStagesAlone)
{
    // Before the first record the test waits for the plates to come back.
    for (const auto& [stillSeconds, waiting] : {std::pair {5, TestWaitingForStill}, std::pair {0, TestProtocolStart}}) {
        // Before the first record, losing the plates leaves the test in its stage, waiting for
        // still or start, and it is then aborted.
        host.stillSeconds = stillSeconds;
        ASSERT_TRUE(beginWhenIdle(raw, 1, QStringLiteral("waiting")));
        processor.platesLost(StatusNoDevices, standing(700.0f));
        EXPECT_EQ(state(), waiting);
        EXPECT_TRUE(processor.abortTest(1));
        timers->fireAll();
    }
    host.takeReports();

    ASSERT_TRUE(beginWhenIdle(raw, 1, QStringLiteral("lost")));
    feed(120, standing(700.0f)); // the last 20 records are not handed to the writer yet
    // After 120 records, losing the plates ends the test with a reason quoting the device status;
    // the 5 later samples belong to no test.
    processor.platesLost(StatusNoDevices, standing(700.0f));
    feed(5, standing(700.0f));
    const QString reason = QStringLiteral("The plates were lost during the recording (device status -5)");
    EXPECT_EQ(host.reasons, (std::vector<std::pair<int, QString>> {{TestProtocolComplete, reason}}));
    ASSERT_TRUE(waitUntil([&] { return host.messageCount() == 1; }));
    const QVariantMap stored = info("lost");
    EXPECT_EQ(stored.value("Result"), QVariant("FAIL"));
    EXPECT_EQ(stored.value("Reason"), QVariant(reason));
    // All 120 records are kept, including those still held back from the writer.
    EXPECT_EQ(stored.value("Samples"), QVariant(120));
    QStringList names;
    const QVector<QVector<float>> rows = processor.loadTestData(QStringLiteral("lost"), names);
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[RowFX].size(), 120);
    // fed is 125 here, so the last stored record carries 120 in its first channel, the last sample
    // before the plates were lost.
    EXPECT_EQ(rows[RowFX].last(), static_cast<float>(fed - 5));
    QMutexLocker lock(&host.mutex);
    EXPECT_EQ(host.messages.front().second.value("Reason"), QVariant(reason));
}

TEST_F(ProcessorTest, AStopLeavesTheRecordingWholeForTheNextStart)
{
    ASSERT_TRUE(begin(raw, 1, QStringLiteral("cut")));
    feed(120, standing(700.0f));
    // Stops the test without completing it: later samples, END and abort are ignored and the
    // processor is idle, but the .recording pair stays with its 120 records.
    processor.keepRecordingForRecovery();
    feed(30, standing(700.0f));
    EXPECT_FALSE(processor.endTest(1));
    EXPECT_FALSE(processor.abortTest(1));
    EXPECT_EQ(state(), TestNotRunning);
    EXPECT_EQ(QFile(recordingPath(dataPath("cut"))).size(), 120 * 24);
    EXPECT_EQ(QDir(dataDir).entryList(QDir::Files), (QStringList {"cut.data.recording", "cut.info.recording"}));

    // Turns the kept pair into a stored test, failed with a reason and holding all its records.
    processor.recoverInterruptedRecordings();
    const QVariantMap stored = info("cut");
    EXPECT_EQ(stored.value("Result"), QVariant("FAIL"));
    EXPECT_EQ(stored.value("Reason"), QVariant("The recording was interrupted before the test completed"));
    EXPECT_EQ(stored.value("Samples"), QVariant(120));
    EXPECT_EQ(QFile(dataPath("cut")).size(), 120 * 24);
}

TEST_F(ProcessorTest, ARecordingThatEndHasEndedIsCompletedWhenThePlatesAreLost)
{
    ASSERT_TRUE(begin(raw, 1, QStringLiteral("ended")));
    feed(70, standing(700.0f));
    EXPECT_TRUE(processor.endTest(1));
    host.takeReports();
    // The completing sample never comes: the plates are gone.
    processor.platesLost(StatusNoDevices, standing(980.665f));
    // Losing the plates after END completes the test with the 70 records so far and starts
    // computing; the weight comes from the sample handed to platesLost.
    EXPECT_EQ(host.takeReports(), (Reports {{4, 70}, {5, 70}}));
    EXPECT_EQ(state(), TestComputingStart);
    EXPECT_FALSE(processor.endTest(1));
    feed(5, standing(700.0f)); // belongs to no test
    ASSERT_TRUE(waitUntil([&] { return host.messageCount() == 1; }));
    const QVariantMap stored = info("ended");
    EXPECT_EQ(stored.value("Result"), QVariant("OK"));
    EXPECT_EQ(stored.value("Samples"), QVariant(70));
    EXPECT_NEAR(stored.value("WeightKG").toDouble(), 100.0, 1e-4);
    EXPECT_EQ(QFile(dataPath("ended")).size(), 70 * 24);
    EXPECT_TRUE(host.reasons.empty()); // ended by END, not cut short
}
