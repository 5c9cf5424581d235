// The device manager's threads over simulated plates: start and stop, discovery and restarts,
// fault reports, the poll buffer and averaging, and control calls from the wrong threads.

#include "Eventually.h"
#include "ManagerRig.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

// Each test builds a ManagerRig from a scenario text of [plate] sections, starts its manager
// against the simulated plates, and waits with eventually for what the rig's ClientWatch has
// recorded: statuses, data blocks and the threads that delivered them. Plate events such as
// unplug, ioerror, silent or replug are injected through rig.control while the manager's threads
// run. Delivered samples are checked against the frames plate 0 journalled, using the helpers
// below to find where a run of samples lines up with the frames, either one for one or as means of
// several consecutive frames.
const std::string noPlate = "";
const std::string onePlate = "[plate]\nserial = TP000101\n";
// The plate is declared but not attached, so Start finds no device until control("replug")
// attaches it.
const std::string unpluggedPlate = "[plate]\nserial = TP000101\nattached = no\n";
// Every channel holds its offset exactly, so that a plate is known by its values.
std::string quietPlate(const std::string& serial, int offsetFz)
{
    // Noise is zero and only the offset at index fz is set, so every Fz value equals offsetFz and
    // the other channels are 0. For example, quietPlate("A200", 200) delivers 200 on Fz, which the
    // sort test checks within 0.3.
    return "[plate]\nserial = " + serial + "\nnoise = 0 0 0 0 0 0\noffset = 0 0 " + std::to_string(offsetFz) + " 0 0 0\n";
}

// Index of Fz within each six-value sample, and within each plate's six values when several plates
// are combined.
constexpr int fz = 2;

bool contains(const std::vector<int>& values, int value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The frames the first plate sent, with the forces they carry.
std::vector<FrameRecord> sentFrames(ManagerRig& rig)
{
    std::vector<FrameRecord> frames;
    // Needs setJournal(0, true) before Start, or the journal is empty and no sample can match.
    for (const FrameRecord& frame : rig.plates.driver().journal(0)) {
        // Frames marked lost are skipped, so index i of the result is the i-th frame that could
        // reach the manager, which is what delivered samples are compared with.
        if (!frame.lost)
            frames.push_back(frame);
    }
    return frames;
}

// Whether sample equals, within quantisation, the mean of `span` frames from frame `first` on.
bool sampleMatches(const std::vector<FrameRecord>& frames, std::size_t first, int span, const std::vector<double>& sample)
{
    // Refuses a span that would run past the last frame instead of reading beyond the vector. For
    // example, first 9998 with span 4 over 10000 frames returns false, and so does any sample that
    // does not hold six values.
    if (first + static_cast<std::size_t>(span) > frames.size() || sample.size() != 6)
        return false;
    for (std::size_t channel = 0; channel < 6; ++channel) {
        double sum = 0;
        for (std::size_t i = first; i < first + static_cast<std::size_t>(span); ++i)
            sum += frames[i].channels[channel];
        // The 0.3 tolerance absorbs quantisation of delivered values. With span 1 the mean is the
        // frame itself, so the check becomes a direct one-for-one comparison.
        if (std::abs(sample[channel] - sum / span) > 0.3)
            return false;
    }
    return true;
}

// How many samples from the first on are the means of `span` frames each, from frame `first` on.
std::size_t matchingRun(const std::vector<FrameRecord>& frames, const std::vector<std::vector<double>>& samples,
    std::size_t first, int span)
{
    std::size_t k = 0;
    // Sample k is compared with frames first + k*span to first + k*span + span - 1. With span 4
    // and first 10, sample 2 covers frames 18 to 21. Counting stops at the first mismatch, so the
    // result is the length of the unbroken run.
    while (k < samples.size() && sampleMatches(frames, first + k * static_cast<std::size_t>(span), span, samples[k]))
        ++k;
    return k;
}

// The frame where the samples begin: the first from which twenty samples match; frames.size()
// when there is none.
std::size_t firstMatch(const std::vector<FrameRecord>& frames, const std::vector<std::vector<double>>& samples, int span)
{
    for (std::size_t first = 0; first < frames.size(); ++first) {
        // A start is accepted once twenty samples match, or all of them when fewer than twenty
        // arrived. This keeps one or two chance matches from fixing the wrong start, and the first
        // such frame in order wins.
        if (matchingRun(frames, samples, first, span) >= std::min<std::size_t>(20, samples.size()))
            return first;
    }
    // Returning frames.size() when nothing matches lets callers assert first < frames.size()
    // before using first as an index.
    return frames.size();
}

} // namespace

TEST(CDeviceManagerThreadsTest, OnePlateDeliversEveryFrameOnTheDataThreadUntilStopReturns)
{
    ManagerRig rig(onePlate);
    // Plate 0's journal is switched on before Start, so every frame it sends is kept for
    // sentFrames.
    rig.plates.driver().setJournal(0, true);
    // A client's callback that throws keeps neither the others nor the data thread from going on.
    DataCallback throwing = [](TalvonHandle, int, int, const double*, void*) { throw 1; };
    // The same throwing function is registered twice with different user data, making two separate
    // registrations. The test still expects every frame to reach the client, and Start still
    // returns 0.
    rig.manager.AddDataCallback(throwing, nullptr);
    rig.manager.AddDataCallback(throwing, &rig);
    rig.registerData();
    ASSERT_EQ(rig.manager.Start(), 0);
    EXPECT_EQ(rig.manager.Status(), StatusRunning);
    EXPECT_EQ(rig.client.statuses().front(), StatusRunning);
    // A single plate is not put in sync mode: syncAll stays 0 and no "sync set" line is logged.
    EXPECT_EQ(rig.manager.Handle()->syncAll, 0);
    EXPECT_EQ(rig.plates.log.countStartingWith("INFO: sync set"), 0);
    // More than 5100 samples guarantees at least 5001 delivered samples past the matched start,
    // enough for the 5 s span checked below.
    ASSERT_TRUE(eventually([&] { return rig.client.samples() > 5100; }));
    EXPECT_EQ(rig.manager.Stop(), 0);
    // The block count is taken right after Stop returns. Another second of plate time must add no
    // block, so delivery has ended by the time Stop returns.
    const std::size_t blocks = rig.client.blocks().size();
    rig.plates.advanceMs(1000);
    EXPECT_EQ(rig.client.blocks().size(), blocks);

    // The samples are the plate's frames one for one, from some frame after the start on: about
    // 5000 in 5 s of the plate's time.
    const std::vector<FrameRecord> frames = sentFrames(rig);
    const std::vector<std::vector<double>> samples = rig.client.values();
    const std::size_t first = firstMatch(frames, samples, 1);
    ASSERT_LT(first, frames.size());
    ASSERT_GE(frames.size(), first + 5001);
    // 5000 intervals spanning exactly 5 s means frames are 1 ms apart, that is 1000 frames per
    // second of plate time.
    EXPECT_EQ(frames[first + 5000].time - frames[first].time, 5 * kNanosPerSecond);
    // Every delivered sample must match its frame in turn, not only the first twenty, so no sample
    // is dropped, repeated or reordered.
    EXPECT_EQ(matchingRun(frames, samples, first, 1), samples.size());

    const auto threads = rig.client.threadsByKind();
    // Exactly two library threads are recorded, a data thread and a polling thread, and neither is
    // the test's own thread.
    ASSERT_EQ(threads.size(), 2u);
    const std::thread::id dataThread = threads.at(TalvonDataThread);
    EXPECT_NE(dataThread, threads.at(TalvonPollingThread));
    EXPECT_NE(dataThread, std::this_thread::get_id());
    // Every block comes from the data thread and carries the single plate's six channels.
    for (const ClientWatch::Block& block : rig.client.blocks()) {
        EXPECT_EQ(block.thread, dataThread);
        EXPECT_EQ(block.channels, 6);
    }
}

TEST(CDeviceManagerThreadsTest, WithoutPlatesStartReturnsAndDiscoveryRetriesEvery2150Ms)
{
    ManagerRig rig(unpluggedPlate);
    // With no attached plate, Start still returns 0, and the manager reports StatusNoDevices
    // rather than failing.
    ASSERT_EQ(rig.manager.Start(), 0);
    EXPECT_EQ(rig.manager.Status(), StatusNoDevices);
    // Each discovery attempt calls FT_CreateDeviceInfoList, so the times of these calls are the
    // times of the retries.
    ASSERT_TRUE(eventually([&] { return rig.callTimesMs("FT_CreateDeviceInfoList").size() >= 5; }));
    const std::vector<double> looks = rig.callTimesMs("FT_CreateDeviceInfoList");
    // The first look ran while Start let time pass as well.
    for (std::size_t i = 2; i < looks.size(); ++i)
        EXPECT_NEAR(looks[i] - looks[i - 1], 2150.0, 5.0) << i;

    // The next retry picks up the attached plate without a new Start, and deviceCount becomes 1.
    rig.control("replug");
    ASSERT_TRUE(eventually([&] { return rig.manager.Status() == StatusRunning; }));
    EXPECT_EQ(rig.manager.Handle()->deviceCount, 1);
}

// The server pauses and continues so: a plate that comes back after the library was closed and
// opened again is found, although a poll buffer was made from the plate the header remembers.
TEST(CDeviceManagerThreadsTest, APlatePluggedInAfterCloseInitAndStartIsFound)
{
    ManagerRig rig(onePlate);
    ASSERT_EQ(rig.manager.Start(), 0);
    ASSERT_EQ(rig.manager.Status(), StatusRunning);
    // Stopping with the buffer reset and then detaching the plate before Close means the second
    // Start finds no device.
    ASSERT_EQ(rig.manager.StopAndResetBuffer(), 0);
    rig.control("unplug");
    rig.manager.Close(false);

    rig.manager.Reset();
    // The status callback is added again after Reset, so the client sees the statuses of the
    // second run.
    rig.manager.AddStatusCallback(ClientWatch::Status, &rig.client);
    rig.manager.ReallocatePollBuffer(5.0);
    // 5 s at 1000 samples per second gives a capacity of 5000, set as soon as it is asked for
    // after Close and Reset.
    EXPECT_EQ(rig.manager.PollCapacity(), 5000);
    ASSERT_EQ(rig.manager.Start(), 0);
    EXPECT_EQ(rig.manager.Status(), StatusNoDevices);
    // The requested length survives a Start that finds no plate.
    EXPECT_EQ(rig.manager.PollSeconds(), 5.0);
    // Five seconds of failed retries pass before the plate returns, and the next retry must still
    // find it.
    ASSERT_TRUE(rig.letTimePass(5000));
    rig.control("replug");
    ASSERT_TRUE(eventually([&] { return rig.manager.Status() == StatusRunning; }));
}

TEST(CDeviceManagerThreadsTest, AFaultIsReportedOnceAndDataWaitsForTheClientAfterTheRestart)
{
    // One row per fault. reported is the single status expected in faultReports, and recovery is
    // only needed when the restart finds no plate.
    const struct {
        const char* fault;
        const char* recovery; // after the restart found no plate
        int reported;
        bool clearStatus; // else talvon_RestartData
    } cases[] = {
        {"ioerror", nullptr, StatusFault, true},
        {"unplug", "replug", StatusFault, false},
        {"silent", "wake", StatusFaultNoData, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ManagerRig rig(onePlate);
        int readErrorAtFault = 0;
        // Reads lastReadError from inside the status callback at the moment the fault status
        // arrives. Both StatusFault cases expect -FT_IO_ERROR there.
        rig.client.onStatus = [&](int status) {
            if (status == c.reported)
                readErrorAtFault = rig.manager.Handle()->devices[0].lastReadError;
        };
        rig.registerData();
        ASSERT_EQ(rig.manager.Start(), 0);
        ASSERT_TRUE(eventually([&] { return rig.client.samples() > 100; }));

        rig.control(c.fault);
        ASSERT_TRUE(eventually([&] { return !rig.client.faultReports().empty(); }));
        // Exactly one fault report, even though the restart loop may report further statuses such
        // as StatusNoDevices.
        EXPECT_EQ(rig.client.faultReports(), std::vector<int> {c.reported});
        if (c.reported == StatusFault) {
            EXPECT_EQ(readErrorAtFault, -FT_IO_ERROR);
        }
        if (c.recovery) {
            // For unplug, the restart first reports no devices, and only then is the plate
            // attached again. Recovery is therefore exercised through a restart that failed once.
            ASSERT_TRUE(eventually([&] { return contains(rig.client.statusesSince(c.reported), StatusNoDevices); }));
            rig.control(c.recovery);
        }
        // statusesSince only looks at statuses after the fault, so the StatusRunning from the
        // first Start does not count.
        ASSERT_TRUE(eventually([&] { return contains(rig.client.statusesSince(c.reported), StatusRunning); }));

        // Running again, but nothing is delivered until the client says so.
        const long long held = rig.client.samples();
        // A second of plate time would bring about 1000 samples if delivery were on, yet the count
        // must not move.
        ASSERT_TRUE(rig.letTimePass(1000));
        EXPECT_EQ(rig.client.samples(), held);
        // ClearStatusError and RestartData each resume delivery. Cases alternate between them, so
        // both paths are covered.
        if (c.clearStatus)
            rig.manager.ClearStatusError();
        else
            rig.manager.RestartData();
        // 500 new samples show delivery resumed, and the fault count must still be one after the
        // restart.
        EXPECT_TRUE(eventually([&] { return rig.client.samples() > held + 500; }));
        EXPECT_EQ(rig.client.faultReports().size(), 1u);
        const std::vector<ClientWatch::Block> blocks = rig.client.blocks();
        EXPECT_EQ(blocks.back().channels, 6);
    }
}

TEST(CDeviceManagerThreadsTest, DataStopsForSixPassesOver3125MsBeforeTheFaultNotBefore)
{
    ManagerRig rig(onePlate);
    rig.registerData();
    ASSERT_EQ(rig.manager.Start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.client.samples() > 100; }));
    // silent keeps the plate attached but sending nothing, so the fault comes from empty reads,
    // not from an I/O error.
    rig.control("silent");
    ASSERT_TRUE(eventually([&] { return !rig.client.faultReports().empty(); }));
    int passes = 0;
    unsigned elapsed = 0;
    for (const std::string& line : rig.plates.log.lines())
        std::sscanf(line.c_str(), "DEVICE FAULT: Got too many empty blocks in a row: %d, %u ms", &passes, &elapsed);
    // More than five empty passes in a row are needed before the fault.
    EXPECT_GT(passes, 5);
    // The last data came at most one wait (125 or 200 ms) before the first empty pass.
    EXPECT_GT(elapsed, 3125u);
    // The upper bound leaves two of the longest 200 ms waits as slack on top of 3125 ms.
    EXPECT_LT(elapsed, 3125u + 2 * 200u);
}

TEST(CDeviceManagerThreadsTest, FillingLostFramesIsReportedWhileItLastsWhenAskedFor)
{
    for (const bool reporting : {true, false}) {
        SCOPED_TRACE(reporting);
        // Traditional frames, whose gaps are filled once the sequence numbers have rolled over.
        ManagerRig rig("[plate]\nserial = TP000101\nchecksum = no\n");
        // Without reporting the gaps are still filled, as the settings file can ask.
        if (reporting)
            rig.manager.EnableSeqNumberCheck(true);
        else
            rig.plates.settings->seqNumChecking = true;
        rig.registerData();
        ASSERT_EQ(rig.manager.Start(), 0);
        ASSERT_TRUE(eventually([&] { return rig.client.samples() > 500; }));
        // Two frames are dropped once. Only with reporting on is a StatusSequenceFill followed by
        // StatusSyncRestored.
        rig.control("lose frames=2");
        if (reporting) {
            ASSERT_TRUE(eventually([&] { return rig.client.sawStatus(StatusSequenceFill); }));
            EXPECT_TRUE(eventually([&] { return contains(rig.client.statusesSince(StatusSequenceFill), StatusSyncRestored); }));
        } else {
            const long long before = rig.client.samples();
            // 3000 more samples carry delivery well past the loss, so a missing status is absent,
            // not just late.
            ASSERT_TRUE(eventually([&] { return rig.client.samples() > before + 3000; }));
            EXPECT_FALSE(rig.client.sawStatus(StatusSequenceFill));
            EXPECT_FALSE(rig.client.sawStatus(StatusSyncRestored));
        }
    }
}

TEST(CDeviceManagerThreadsTest, PollBufferLengthIsTheDefaultOnTheFirstStartAndAsAskedAfterAClose)
{
    ManagerRig rig(onePlate);
    rig.manager.Reset();
    // A length requested before the first Start has no effect: that Start uses 10 s, that is 10000
    // samples at 1000 per second.
    rig.manager.ReallocatePollBuffer(5.0);
    ASSERT_EQ(rig.manager.Start(), 0);
    EXPECT_EQ(rig.manager.PollSeconds(), 10.0);
    EXPECT_EQ(rig.manager.PollCapacity(), 10000);
    rig.manager.StopAndResetBuffer();
    rig.manager.Close(false);

    rig.manager.Reset();
    // After Close and Reset the same request takes effect at once, giving 5000 samples, and the
    // next Start keeps it.
    rig.manager.ReallocatePollBuffer(5.0);
    EXPECT_EQ(rig.manager.PollCapacity(), 5000);
    ASSERT_EQ(rig.manager.Start(), 0);
    EXPECT_EQ(rig.manager.PollSeconds(), 5.0);
    EXPECT_EQ(rig.manager.PollCapacity(), 5000);
    // While running the length cannot be changed.
    rig.manager.ReallocatePollBuffer(2.0);
    EXPECT_EQ(rig.manager.PollSeconds(), 5.0);
}

TEST(CDeviceManagerThreadsTest, DataPollTakesTheOldestSamplesWhenNoCallbackDrainsTheBuffer)
{
    // Fz holds exactly 50, so any polled sample can be checked by value.
    ManagerRig rig(quietPlate("TP000101", 50));
    std::vector<double> buffer(60, -1.0);
    int channels = 0;
    // Before any Start, DataPoll answers -6 even with a valid buffer.
    EXPECT_EQ(rig.manager.DataPoll(60, buffer.data(), &channels), -6);
    ASSERT_EQ(rig.manager.Start(), 0);
    // Five doubles cannot hold one six-channel sample, so the call returns -1.
    EXPECT_EQ(rig.manager.DataPoll(5, buffer.data(), &channels), -1);
    // Sixty doubles hold ten six-value samples. The return is the sample count, 10, once ten are
    // buffered.
    ASSERT_TRUE(eventually([&] { return rig.manager.DataPoll(60, buffer.data(), &channels) == 10; }));
    EXPECT_EQ(channels, 6);
    for (int sample = 0; sample < 10; ++sample)
        EXPECT_NEAR(buffer[sample * 6 + fz], 50.0, 0.3);
    ASSERT_TRUE(rig.letTimePass(100));
    std::vector<double> large(60000);
    // 60000 doubles could take 10000 samples. After another 100 ms at least 90 are waiting, and
    // never more than the 10000-sample default capacity.
    const int rest = rig.manager.DataPoll(static_cast<int>(large.size()), large.data(), &channels);
    EXPECT_GE(rest, 90);
    EXPECT_LE(rest, 10000);
}

TEST(CDeviceManagerThreadsTest, AFullPollBufferWithoutAConsumerFaults3125MsLater)
{
    ManagerRig rig(onePlate);
    ASSERT_EQ(rig.manager.Start(), 0);
    // A 1 s buffer holds 1000 samples. No data callback is registered and nothing polls, so the
    // buffer fills and stays full.
    ASSERT_EQ(rig.manager.StopAndResetBuffer(), 0);
    rig.manager.ReallocatePollBuffer(1.0);
    const DWORD start = rig.clock.TickCount();
    ASSERT_EQ(rig.manager.Start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.client.sawStatus(StatusFaultNoData); }));
    // One second to fill, then 3125 ms without room.
    EXPECT_GT(rig.clock.TickCount() - start, 1000u + 3125u);
}

TEST(CDeviceManagerThreadsTest, AveragingDeliversTheMeanOfConsecutiveSamples)
{
    ManagerRig rig(quietPlate("TP000101", 10));
    rig.plates.driver().setJournal(0, true);
    // Averaging is set before Start, and each delivered sample is then the mean of 4 consecutive
    // frames.
    EXPECT_EQ(rig.manager.SetAveraging(4), 0);
    rig.registerData();
    ASSERT_EQ(rig.manager.Start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.client.samples() > 50; }));
    // A step onto the plate makes every stretch of samples different.
    rig.control("stepon mass=60 duration=0.8");
    // Fz above 500 shows averaged samples of the step have arrived. A quiet plate at offset 10
    // would stay near 10.
    ASSERT_TRUE(eventually([&] { return rig.client.values().back()[fz] > 500.0; }));
    rig.manager.Stop();

    const std::vector<FrameRecord> frames = sentFrames(rig);
    const std::vector<std::vector<double>> averaged = rig.client.values();
    int alignments = 0;
    // Sample k must equal the mean of frames first + 4k to first + 4k + 3 for all samples. Exactly
    // one start frame may fit: none would mean the samples are not consecutive blocks of four, and
    // more than one would mean the signal could not tell alignments apart.
    for (std::size_t first = 0; first < frames.size(); ++first)
        alignments += matchingRun(frames, averaged, first, 4) == averaged.size() ? 1 : 0;
    EXPECT_EQ(alignments, 1);
}

TEST(CDeviceManagerThreadsTest, PlatesAreSortedBySerialThenAsTheSortCallbacksSay)
{
    struct Case {
        const char* name;
        std::vector<int> order; // written by the sort callback; empty: no callback
        const char* firstSerial;
        double firstFz;
    };
    // Plate b100 carries Fz 100 and plate A200 carries Fz 200. Serial order puts A200 first, and a
    // callback writing {0, 0}, which is no permutation, leaves that order.
    const Case cases[] = {
        {"serial order", {}, "A200", 200.0},
        {"callback turns them", {1, 0}, "b100", 100.0},
        {"no permutation", {0, 0}, "A200", 200.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerRig rig(quietPlate("b100", 100) + quietPlate("A200", 200));
        std::vector<int> given;
        struct SortRequest {
            const std::vector<int>* order;
            std::vector<int>* given;
        } request {&c.order, &given};
        // Records the order the manager offers, then overwrites count entries with the case's
        // order. The order vector always has two entries here, matching count.
        DeviceSortCallback sort = [](DeviceInfo*, int count, int* order, void* userData) {
            auto* r = static_cast<SortRequest*>(userData);
            r->given->assign(order, order + count);
            std::copy(r->order->begin(), r->order->end(), order);
        };
        if (!c.order.empty())
            rig.manager.AddDeviceSortCallback(sort, &request);
        rig.registerData();
        ASSERT_EQ(rig.manager.Start(), 0);
        if (!c.order.empty()) {
            // The callback is offered the indices 0 and 1 in order, before its own order is
            // applied.
            EXPECT_EQ(given, (std::vector<int> {0, 1}));
        }
        EXPECT_STREQ(rig.manager.Handle()->devices[0].serial, c.firstSerial);
        // Both plates are in sync mode: they are aligned before the first combined sample.
        EXPECT_EQ(rig.manager.Handle()->syncAll, 1);
        EXPECT_TRUE(rig.plates.log.contains("INFO: sync set for 2 devices"));
        ASSERT_TRUE(eventually([&] { return rig.client.sawStatus(StatusOk); }));
        // After syncing starts, exactly StatusSyncing then StatusOk are reported, with nothing
        // between them.
        EXPECT_EQ(rig.client.statusesSince(StatusSyncing), (std::vector<int> {StatusSyncing, StatusOk}));
        ASSERT_TRUE(eventually([&] { return rig.client.samples() > 10; }));
        const std::vector<double> sample = rig.client.values().back();
        // Two plates give twelve values per sample, six per plate in the sorted device order.
        ASSERT_EQ(sample.size(), 12u);
        EXPECT_NEAR(sample[fz], c.firstFz, 0.3);
        // The second plate's Fz is 300 minus the first's, for example 200 when b100 comes first.
        EXPECT_NEAR(sample[6 + fz], 300.0 - c.firstFz, 0.3);
    }
}

TEST(CDeviceManagerThreadsTest, ControlCallsFromTheLibrarysThreadsOrCallbacksAreRefused)
{
    // With no plate, Start reports StatusNoDevices, and the handler tries every control call from
    // inside that status callback.
    ManagerRig rig(noPlate);
    std::vector<int> results;
    rig.client.onStatus = [&](int status) {
        if (status != StatusNoDevices)
            return;
        // Start, Stop and StopAndResetBuffer each return -1 when called from the callback. Reset
        // and Close return nothing, so their refusal is checked through the effects below.
        results.push_back(rig.manager.Start());
        results.push_back(rig.manager.Stop());
        results.push_back(rig.manager.StopAndResetBuffer());
        rig.manager.Reset();
        rig.manager.Close(false);
    };
    ASSERT_EQ(rig.manager.Start(), 0);
    EXPECT_EQ(results, (std::vector<int> {-1, -1, -1}));
    // Neither the refused Close nor the refused Init removed anything or stopped the threads.
    EXPECT_EQ(rig.manager.RemoveStatusCallback(ClientWatch::Status, &rig.client), 1);
    // DataPoll answers -2 rather than the -6 seen before any Start, so the manager is still
    // started. A null channel pointer is accepted.
    EXPECT_EQ(rig.manager.DataPoll(60, std::vector<double>(60).data(), nullptr), -2);

    // A client thread inside a status callback, here the one that clears the status.
    rig.client.onStatus = [&](int) { results.push_back(rig.manager.Stop()); };
    rig.manager.AddStatusCallback(ClientWatch::Status, &rig.client);
    // results.back() is read straight after ClearStatusError returns, so the callback has already
    // run and its Stop has been refused.
    rig.manager.ClearStatusError();
    EXPECT_EQ(results.back(), -1);
    // The same Stop made outside any callback succeeds.
    EXPECT_EQ(rig.manager.Stop(), 0);
}

TEST(CDeviceManagerThreadsTest, AStartAfterAStopThatGaveUpWaitsForTheOldThreadsToEnd)
{
    ManagerRig rig(noPlate, 0.0);
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool blocked = false;
    bool released = false;
    // Once armed, the next StatusNoDevices report parks the reporting thread for up to 20 s, until
    // released is set.
    rig.client.onStatus = [&](int status) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed || status != StatusNoDevices)
            return;
        blocked = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    };
    // Start happens before arming, so its own StatusNoDevices report passes straight through.
    ASSERT_EQ(rig.manager.Start(), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = true;
    }
    // The next retry reports no devices again, from the polling thread, and hangs there.
    rig.manager.ClearStatusError();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Only proceeds once a library thread is held inside the callback.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return blocked; }));
    }
    const DWORD stopAsked = rig.clock.TickCount();
    // Stop gives up on the held thread yet returns 0, after at least 35000 ms of rig time.
    EXPECT_EQ(rig.manager.Stop(), 0);
    EXPECT_GE(rig.clock.TickCount() - stopAsked, 35000u);
    // While the old thread still lives, a new Start is refused with -1.
    EXPECT_EQ(rig.manager.Start(), -1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = false;
        released = true;
    }
    changed.notify_all();
    // After release the old threads end, and a retried Start succeeds.
    EXPECT_TRUE(eventually([&] { return rig.manager.Start() == 0; }));
    EXPECT_EQ(rig.manager.Stop(), 0);
}

TEST(CDeviceManagerThreadsTest, DataPollWithABufferButNoPlatesFindsNothing)
{
    ManagerRig rig(onePlate);
    ASSERT_EQ(rig.manager.Start(), 0);
    // A plate is first found and then detached, and a 2 s buffer is made. The second Start runs
    // with a buffer but no plate.
    ASSERT_EQ(rig.manager.StopAndResetBuffer(), 0);
    rig.control("unplug");
    rig.manager.ReallocatePollBuffer(2.0);
    ASSERT_EQ(rig.manager.Start(), 0);
    std::vector<double> buffer(60);
    int channels = -1;
    // A negative count, a zero count and a null buffer are each refused with -1.
    EXPECT_EQ(rig.manager.DataPoll(-6, buffer.data(), &channels), -1);
    EXPECT_EQ(rig.manager.DataPoll(0, buffer.data(), &channels), -1);
    EXPECT_EQ(rig.manager.DataPoll(60, nullptr, &channels), -1);
    // A valid request returns 0 samples and leaves channels at -1 untouched.
    EXPECT_EQ(rig.manager.DataPoll(60, buffer.data(), &channels), 0);
    EXPECT_EQ(channels, -1);
}

// DataPoll's answers other than a count, each in the state it names: not started, faulted (the
// plate is gone and the restarts find none) and aligning (asked from the status callback that
// reports the alignment).
TEST(CDeviceManagerThreadsTest, DataPollSaysWhyItGivesNoSamples)
{
    // A pair of plates that goes through alignment, reporting StatusSyncing, so DataPoll can be
    // asked while it lasts.
    const std::string cabledPair = "[plate]\nserial = TP000101\ncable = 1\nchecksum = no\n"
                                   "[plate]\nserial = TP000102\ncable = 1\nchecksum = no\n";
    const struct {
        const char* state;
        std::string scenario;
        std::function<int(ManagerRig&)> poll;
        int result;
    } cases[] = {
        {"not started", onePlate, [](ManagerRig& rig) { return rig.manager.DataPoll(60, std::vector<double>(60).data(), nullptr); },
            DataPollNotStarted},
        {"faulted", onePlate,
            [](ManagerRig& rig) {
                EXPECT_EQ(rig.start(), 0);
                // A positive poll first proves data was flowing before the unplug, so the later
                // answer reflects the fault.
                EXPECT_TRUE(eventually([&] { return rig.manager.DataPoll(60, std::vector<double>(60).data(), nullptr) > 0; }));
                rig.control("unplug");
                EXPECT_TRUE(eventually([&] { return rig.client.sawStatus(StatusNoDevices); }));
                return rig.manager.DataPoll(60, std::vector<double>(60).data(), nullptr);
            },
            DataPollFaulted},
        {"aligning", cabledPair,
            [](ManagerRig& rig) {
                // Atomic because the status callback writes it on a library thread while this
                // thread reads it.
                std::atomic<int> answer {1};
                rig.client.onStatus = [&](int status) {
                    if (status == StatusSyncing)
                        answer = rig.manager.DataPoll(60, std::vector<double>(60).data(), nullptr);
                };
                EXPECT_EQ(rig.start(), 0);
                // Waits until Syncing was seen and the status has moved on, so the callback's poll
                // has run.
                EXPECT_TRUE(eventually([&] { return rig.client.sawStatus(StatusSyncing) && rig.manager.Status() != StatusSyncing; }));
                rig.manager.Stop();
                // onStatus is cleared before answer goes out of scope, because the lambda holds
                // answer by reference.
                rig.client.onStatus = nullptr;
                return answer.load();
            },
            DataPollSyncing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        ManagerRig rig(c.scenario);
        EXPECT_EQ(c.poll(rig), c.result);
    }
}

// Registering and unregistering callbacks while data flows only waits for a dispatch under way:
// no block is dropped for it, and a delivery suspended by a fault stays suspended.
TEST(CDeviceManagerThreadsTest, RegistrationsWhileDataFlowsLoseNoBlockAndResumeNothing)
{
    ManagerRig rig(onePlate);
    rig.plates.driver().setJournal(0, true);
    rig.registerData();
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.client.samples() > 100; }));
    DataCallback other = [](TalvonHandle, int, int, const double*, void*) {};
    StatusCallback otherStatus = [](TalvonHandle, int, void*) {};
    for (int round = 0; round < 200; ++round) {
        // The user data cycles through three distinct non-null values, 1 to 3, so consecutive
        // rounds register different pairs.
        void* userData = reinterpret_cast<void*>(static_cast<std::uintptr_t>(round % 3 + 1));
        EXPECT_EQ(rig.manager.AddDataCallback(other, userData), 0);
        EXPECT_EQ(rig.manager.AddStatusCallback(otherStatus, userData), 0);
        // Each remove finds exactly the one registration just added and returns 1.
        EXPECT_EQ(rig.manager.RemoveDataCallback(other, userData), 1);
        EXPECT_EQ(rig.manager.RemoveStatusCallback(otherStatus, userData), 1);
        // Every 20 rounds, 100 ms pass, so registrations interleave with dispatches under way.
        if (round % 20 == 0)
            rig.letTimePass(100);
    }
    const long long registered = rig.client.samples();
    ASSERT_TRUE(eventually([&] { return rig.client.samples() > registered + 200; }));
    ASSERT_EQ(rig.manager.Stop(), 0);
    const std::vector<FrameRecord> frames = sentFrames(rig);
    const std::vector<std::vector<double>> samples = rig.client.values();
    const std::size_t first = firstMatch(frames, samples, 1);
    ASSERT_LT(first, frames.size());
    // Every sample delivered while callbacks came and went matches its frame in turn, so no block
    // was dropped.
    EXPECT_EQ(matchingRun(frames, samples, first, 1), samples.size());

    // After a fault, delivery waits for the client whatever is registered meanwhile.
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.client.samples() > static_cast<long long>(samples.size()) + 100; }));
    rig.control("ioerror");
    ASSERT_TRUE(eventually([&] { return !rig.client.faultReports().empty(); }));
    // Waits until the restart is running again, so held counts only samples from before delivery
    // was suspended.
    ASSERT_TRUE(eventually([&] { return rig.client.statusesSince(StatusFault).back() == StatusRunning; }));
    const long long held = rig.client.samples();
    // Adding and removing a callback while suspended must not resume delivery, as the unchanged
    // count after 500 ms shows.
    EXPECT_EQ(rig.manager.AddDataCallback(other, nullptr), 0);
    EXPECT_EQ(rig.manager.RemoveDataCallback(other, nullptr), 1);
    ASSERT_TRUE(rig.letTimePass(500));
    EXPECT_EQ(rig.client.samples(), held);
    rig.manager.ClearStatusError();
    EXPECT_TRUE(eventually([&] { return rig.client.samples() > held + 100; }));
}
