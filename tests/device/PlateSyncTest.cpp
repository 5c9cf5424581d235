// Keeping plates in step, on plates whose frames the tests put straight into their buffers: the
// adjustment that drops a lagging plate's oldest samples, the faults of plates too far apart, the
// missing-cable watch, the counter reset and the alignment after a discovery.
#include "CPlateSync.h"
#include "DeviceLogCapture.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"
#include "TestPlate.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

class FakeHost : public CPlateSync::Host
{
public:
    // Counts every call before asking onRead, so a hook that tests `reads` sees 1 on the first
    // call; with no hook each read returns 0.
    int ReadAgain() override
    {
        ++reads;
        return onRead ? onRead() : 0;
    }
    bool StopRequested() override { return stopRequested; }
    bool Faulted() override { return faulted; }
    // The flag set here is what Faulted reports back, so a fault raised during a check is seen by
    // later calls and by the test's own checks of `faulted`.
    void SetFaulted() override { faulted = true; }
    // Statuses are kept in the order they were reported, so the cable tests can compare the exact
    // sequence, including a report that came twice.
    void ChangeStatus(int status) override { statuses.push_back(status); }

    std::function<int()> onRead;
    int reads = 0;
    bool stopRequested = false;
    bool faulted = false;
    std::vector<int> statuses;
};

// Maps an extended sequence number onto the 208-frame byte period, negatives included: 500 gives
// 84, and -2100 gives -20 from C++'s truncating `%`, then 188 after adding 208.
int sequenceByte(int sequence)
{
    return ((sequence % 208) + 208) % 208;
}

class PlateSyncTest : public ::testing::Test
{
protected:
    // The third argument of makeTestPlate is true for the first plate only. The serial's third
    // character becomes '1', '2', … so plates can be told apart, which is why the second plate
    // logs as TP2.
    void addPlates(int count)
    {
        for (int i = 0; i < count; ++i) {
            plates.push_back(std::make_unique<CUsbDevice>(LibraryContext()));
            makeTestPlate(*plates.back(), false, i == 0);
            PlateTestAccess::Identity(*plates.back()).serial[2] = static_cast<char>('1' + i);
        }
    }

    // Plates just past their alignment after a discovery.
    void alignedPlates(int count)
    {
        // Each plate gets frames 1 and 2 so that AlignSync has a frame on every plate to finish
        // on. The ASSERT stops the setup here if the alignment is still pending.
        addPlates(count);
        sync.Discovered(true);
        for (const auto& plate : plates) {
            pushFrame(*plate, 1, 0, 0);
            pushFrame(*plate, 2, 0, 0);
        }
        int n = 2;
        sync.AlignSync(plates, n);
        ASSERT_FALSE(sync.AlignmentPending());
    }

    // Plates past their alignment and first baseline, each at its extended sequence number with
    // `frames` frames waiting that continue it; a frame's a is its sequence number, so channel 0
    // of a sample tells which frame it came from.
    void runningAt(const std::vector<int>& sequences, int frames)
    {
        alignedPlates(static_cast<int>(sequences.size()));
        for (const auto& plate : plates) {
            // Every plate rolls over once and gets one more frame, so the first check sets the
            // baseline; the ASSERT_EQ below expects that check to zero each count.
            PlateTestAccess::SequenceState(*plate).rollovers = 1;
            pushFrame(*plate, 3, 0, 0);
        }
        ASSERT_TRUE(check());
        for (std::size_t i = 0; i < plates.size(); ++i) {
            CUsbDevice& plate = *plates[i];
            ASSERT_EQ(plate.SequenceState().sequence, 0) << "the first check sets the baseline";
            // The buffers are emptied before the count and the last byte are set, so only the
            // frames pushed below are waiting.
            plate.ResetBuffers();
            PlateTestAccess::SequenceState(plate).sequence = sequences[i];
            // The last byte matches the set count, so the first pushed frame follows without a
            // gap: for 500 that is byte 84, then a frame with byte 85 and a = 1002, which the
            // tests expect to read back as 501.
            PlateTestAccess::SequenceState(plate).lastSequenceByte = static_cast<std::uint8_t>(sequenceByte(sequences[i]));
            for (int k = 1; k <= frames; ++k)
                pushFrame(plate, sequenceByte(sequences[i] + k), 2 * (sequences[i] + k), 0);
        }
    }

    // Sync is on, at 1000 samples a second; the 2.5 s limit in the fault test is counted at this
    // rate.
    bool check() { return sync.CheckSync(plates, true, 1000); }

    // The frame each plate gives next: its sequence number, or -1 when it has none.
    std::vector<int> nextFrames()
    {
        std::vector<int> numbers;
        for (const auto& plate : plates) {
            double out[TalvonMaxChannels];
            // Only a positive return from ProcessSamples yields a sample, so a plate that has
            // nothing gives -1 instead of a stale channel 0.
            numbers.push_back(plate->ProcessSamples(out) > 0 ? static_cast<int>(out[0]) : -1);
        }
        return numbers;
    }

    std::vector<int> waiting() const
    {
        std::vector<int> counts;
        for (const auto& plate : plates)
            counts.push_back(plate->DecodedSamples());
        return counts;
    }

    // Declaration order matters: host is built before sync, which is handed host as it is
    // constructed.
    ScopedDeviceSettings settings;
    DeviceLogCapture log;
    FakeHost host;
    CPlateSync sync {host};
    CPlateSync::Plates plates;
};

} // namespace

TEST_F(PlateSyncTest, PlatesBehindTheLeaderDropTheirOldestSamplesAndTheSampleWaitsForTheNextCheck)
{
    struct Case
    {
        const char* name;
        std::vector<int> sequences;
        std::vector<int> waitingAfter; // of 10 frames each
        int next;                      // the frame every plate gives next
    };
    const std::vector<Case> cases {
        {"the second plate behind", {500, 497}, {10, 7}, 501},
        {"the first plate behind", {497, 500}, {7, 10}, 501},
        {"the third of three behind", {500, 500, 497}, {10, 10, 7}, 501},
        {"two of three behind by different counts", {498, 500, 495}, {8, 10, 5}, 501},
        {"in step", {500, 500, 500}, {10, 10, 10}, 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plates.clear();
        runningAt(c.sequences, 10);
        // A case is in step only when no plate lost a frame, and only then may the first check
        // succeed.
        const bool inStep = c.waitingAfter == std::vector<int>(c.sequences.size(), 10);
        // A check that drops samples returns false, so the combined sample waits for the next
        // check. For {500, 497}, the second plate drops frames 498 to 500 and keeps 7 of its 10.
        EXPECT_EQ(check(), inStep);
        EXPECT_EQ(waiting(), c.waitingAfter);
        EXPECT_TRUE(check());
        // After the adjustment every plate starts at the leader's first waiting frame, 501.
        EXPECT_EQ(nextFrames(), std::vector<int>(c.sequences.size(), c.next));
        EXPECT_FALSE(host.faulted);
        EXPECT_FALSE(sync.LostSync());
        EXPECT_TRUE(host.statuses.empty());
    }
}

// The first check after all plates rolled over: each plate's count runs from the first rollover
// it happened to see, so the counts are not compared; where each plate's last frame lies in the
// rollover period, and how much each has waiting, say how far apart they are.
TEST_F(PlateSyncTest, TheFirstBaselineLinesThePlatesUpByPhaseAndWaitingSamples)
{
    struct Case
    {
        const char* name;
        std::vector<int> lastTimes; // of the last frame each plate gave, in frames
        std::vector<int> counts;    // their sequence counts so far
        std::vector<int> short_;    // frames not yet decoded at the end of each buffer
    };
    const std::vector<Case> cases {
        {"in step, counted from different rollovers", {1000, 1000}, {213, 5}, {0, 0}},
        {"the second 40 behind", {1000, 960}, {0, 300}, {0, 0}},
        {"the second 40 behind, 3 of its frames still undecoded", {1000, 960}, {0, 300}, {0, 3}},
        {"the first 250 behind", {750, 1000}, {17, 17}, {2, 0}},
        {"three plates", {1000, 990, 1003}, {1, 2, 3}, {0, 0, 1}},
    };
    // Every plate's frames run up to this time, less its `short_`.
    const int end = 1020;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plates.clear();
        alignedPlates(static_cast<int>(c.lastTimes.size()));
        for (std::size_t i = 0; i < plates.size(); ++i) {
            CUsbDevice& plate = *plates[i];
            plate.ResetBuffers();
            PlateTestAccess::SequenceState(plate).rollovers = 1;
            PlateTestAccess::SequenceState(plate).sequence = c.counts[i];
            // Only the last byte carries the phase, because the counts are not compared. In "the
            // first 250 behind", 750 and 1000 give bytes 126 and 168, only 42 apart. The 268
            // frames the first plate has waiting against the second's 20 show the extra 208-frame
            // period.
            PlateTestAccess::SequenceState(plate).lastSequenceByte = static_cast<std::uint8_t>(sequenceByte(c.lastTimes[i]));
            for (int t = c.lastTimes[i] + 1; t <= end - c.short_[i]; ++t)
                pushFrame(plate, sequenceByte(t), 2 * t, 0);
        }
        const int latest = *std::max_element(c.lastTimes.begin(), c.lastTimes.end());
        // The plates are in step only if every plate's last frame is the same; otherwise the first
        // check adjusts and returns false.
        const bool inStep = *std::min_element(c.lastTimes.begin(), c.lastTimes.end()) == latest;
        EXPECT_EQ(check(), inStep);
        EXPECT_TRUE(check());
        // Whatever the phases and counts, every plate then gives the frame right after the latest
        // last frame.
        EXPECT_EQ(nextFrames(), std::vector<int>(plates.size(), latest + 1));
        EXPECT_FALSE(host.faulted);
    }
}

TEST_F(PlateSyncTest, PlatesTooFarApartOrAheadOfTheLeaderAreAFaultAndNothingIsDropped)
{
    struct Case
    {
        const char* name;
        std::vector<int> sequences;
        std::string note;
    };
    // 2.5 s of samples at 1000 a second can be made up; more cannot.
    const std::vector<Case> cases {
        {"2600 apart", {500, -2100}, "NOTE: Devices apparently out of sync (2600), setting lost sync and faulted flag"},
        {"none above 0, the first behind", {-3, -1}, "NOTE: Sync difference less than zero (-2), setting lost sync and faulted flag"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plates.clear();
        // The previous case left the fault set, so it is cleared before each case.
        host.faulted = false;
        runningAt(c.sequences, 10);
        // Clearing the log first leaves exactly one note, the one from this check.
        log.clear();
        EXPECT_FALSE(check());
        EXPECT_TRUE(host.faulted);
        EXPECT_TRUE(sync.LostSync());
        // A fault drops nothing: each plate still has its 10 frames waiting.
        EXPECT_EQ(waiting(), std::vector<int>(c.sequences.size(), 10));
        EXPECT_EQ(log.lines(), std::vector<std::string> {c.note});
        // A new discovery starts over.
        sync.Discovered(true);
        EXPECT_FALSE(sync.LostSync());
    }
}

TEST_F(PlateSyncTest, APlateThatRunsOutWhileCatchingUpIsLeftForTheNextCheck)
{
    // Without this setting the DIAG lines compared below are not expected in the log.
    settings->extraDiagnostic = true;
    // Each plate has 4 frames waiting. The first then gets 10 more, frames 505 to 514, so it alone
    // can run ahead.
    runningAt({500, 490}, 4);
    for (int k = 5; k <= 14; ++k)
        pushFrame(*plates[0], sequenceByte(500 + k), 2 * (500 + k), 0);
    log.clear();
    int seq[2] = {500, 490};
    // The second plate is 10 behind but holds only 4 frames. It drops all 4, which leaves 6 to
    // drop once more frames arrive.
    EXPECT_TRUE(sync.AdjustSync(plates, 0, seq, 1000));
    EXPECT_EQ(log.lines(),
        (std::vector<std::string> {"DIAG: Adjusting sync of device TP2 - slave by 10", "DIAG: Unable to read enough data to correct sync, needed 6 more"}));
    EXPECT_EQ(waiting(), (std::vector<int> {14, 0}));
    // A plate with nothing decoded blocks the combined sample, yet this is not a fault.
    EXPECT_FALSE(check()) << "the plate has no sample";
    EXPECT_FALSE(host.faulted);

    // Its next frames arrive: it is behind by the 6 it could not drop.
    for (int k = 5; k <= 14; ++k)
        pushFrame(*plates[1], sequenceByte(490 + k), 2 * (490 + k), 0);
    log.clear();
    // The new frames 495 to 504 put the second plate 6 behind. It drops 495 to 500, so the
    // following check finds both at 501.
    EXPECT_FALSE(check());
    EXPECT_EQ(log.lines(), std::vector<std::string> {"DIAG: Adjusting sync of device TP2 - slave by 6"});
    EXPECT_TRUE(check());
    EXPECT_EQ(nextFrames(), (std::vector<int> {501, 501}));
}

TEST_F(PlateSyncTest, MoreThanSevenWrapsWithoutARolloverMeanTheCableIsMissingUntilTheNextRollover)
{
    for (const bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "DisableSyncCable on" : "DisableSyncCable off");
        settings->disableSyncCable = disabled;
        plates.clear();
        host.statuses.clear();
        runningAt({500, 500}, 3);
        // Seven wraps without a rollover are still within the limit; the eighth, below, counts as
        // a missing cable.
        PlateTestAccess::SequenceState(*plates[1]).wraps = 7;
        EXPECT_TRUE(check());
        EXPECT_FALSE(sync.MayBeMissingSyncCable());
        PlateTestAccess::SequenceState(*plates[1]).wraps = 8;
        // The plate is set 10 behind, to show whether an adjustment still runs while the cable
        // counts as missing.
        PlateTestAccess::SequenceState(*plates[1]).sequence = 490;
        EXPECT_EQ(check(), !disabled) << "no adjustment while the cable is missing";
        // With the watch off, the adjustment runs and the lagging plate drops its 3 frames, short
        // of the 10 it needs. With the watch on, nothing is dropped.
        EXPECT_EQ(waiting(), (disabled ? std::vector<int> {3, 0} : std::vector<int> {3, 3}));
        EXPECT_EQ(sync.MayBeMissingSyncCable(), !disabled);
        EXPECT_EQ(host.statuses, (disabled ? std::vector<int> {} : std::vector<int> {StatusMissingSyncCable}));
        // The restore steps below need the missing-cable state, which only arises with the watch
        // on.
        if (disabled)
            continue;

        // Its next rollover clears the wraps: the cable is back, every counter starts over.
        PlateTestAccess::SequenceState(*plates[1]).wraps = 0;
        // The restore returns false: buffers are emptied and every count and rollover restarts at
        // 0, so there is nothing to combine.
        EXPECT_FALSE(check());
        EXPECT_FALSE(sync.MayBeMissingSyncCable());
        EXPECT_EQ(host.statuses, (std::vector<int> {StatusMissingSyncCable, StatusSyncRestored}));
        EXPECT_EQ(waiting(), (std::vector<int> {0, 0}));
        for (const auto& plate : plates) {
            EXPECT_EQ(plate->SequenceState().sequence, 0);
            EXPECT_EQ(plate->SequenceState().rollovers, 0);
        }
    }
}

TEST_F(PlateSyncTest, TheCableWatchRunsWithoutSyncButNoAdjustmentDoes)
{
    runningAt({500, 490}, 3);
    PlateTestAccess::SequenceState(*plates[0]).wraps = 9;
    // With sync off, the wraps still raise the missing-cable status, but the plates 10 apart drop
    // nothing and the check succeeds.
    EXPECT_TRUE(sync.CheckSync(plates, false, 1000));
    EXPECT_EQ(host.statuses, std::vector<int> {StatusMissingSyncCable});
    EXPECT_EQ(waiting(), (std::vector<int> {3, 3}));
}

TEST_F(PlateSyncTest, ResettingTheCountersEmptiesThePlatesAndTheNextCheckSetsANewBaseline)
{
    runningAt({500, 500}, 3);
    PlateTestAccess::SequenceState(*plates[1]).filling = true;
    PlateTestAccess::SequenceState(*plates[1]).pendingFill = 2;
    PlateTestAccess::SequenceState(*plates[1]).wraps = 3;
    // The reset also clears fill state and wraps, not just counts and buffers, as the loop below
    // expects.
    sync.ResetSyncCounters(plates);
    for (const auto& plate : plates) {
        EXPECT_EQ(plate->DecodedSamples(), 0);
        EXPECT_EQ(plate->SequenceState().sequence, 0);
        EXPECT_EQ(plate->SequenceState().rollovers, 0);
        EXPECT_EQ(plate->SequenceState().wraps, 0);
        EXPECT_EQ(plate->SequenceState().pendingFill, 0);
        EXPECT_FALSE(plate->SequenceState().filling);
    }
    // Both roll over, one having counted further: the baseline makes them even.
    for (const auto& plate : plates) {
        PlateTestAccess::SequenceState(*plate).rollovers = 1;
        pushFrame(*plate, 1, 0, 0);
    }
    // The counts differ, 40 and 12, but each plate has one frame with byte 1. The baseline
    // therefore zeroes both and the check succeeds.
    PlateTestAccess::SequenceState(*plates[0]).sequence = 40;
    PlateTestAccess::SequenceState(*plates[1]).sequence = 12;
    EXPECT_TRUE(check());
    EXPECT_EQ(plates[0]->SequenceState().sequence, 0);
    EXPECT_EQ(plates[1]->SequenceState().sequence, 0);
}

TEST_F(PlateSyncTest, AlignmentReadsOnUntilAPassWithoutFillingOrAStopOrAFault)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeHost&)> onThirdRead;
        bool pendingAfter;
    };
    const std::vector<Case> cases {
        {"the filling ends", [](FakeHost&) {}, false},
        {"a stop", [](FakeHost& host) { host.stopRequested = true; }, true},
        {"a fault", [](FakeHost& host) { host.faulted = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plates.clear();
        // Assigning in place resets reads, flags, hook and statuses on the same object that sync
        // was constructed with.
        host = FakeHost();
        addPlates(2);
        sync.Discovered(true);
        PlateTestAccess::SequenceState(*plates[1]).filling = true;
        // A countdown this large keeps the second plate filling until the hook ends it on the
        // third read.
        PlateTestAccess::SequenceState(*plates[1]).fillCountdown = 1000000;
        host.onRead = [&] {
            // Because reads is counted before the hook runs, the first two reads return 0 and
            // change nothing.
            if (host.reads < 3)
                return 0;
            c.onThirdRead(host);
            PlateTestAccess::SequenceState(*plates[1]).filling = false;
            for (const auto& plate : plates)
                pushFrame(*plate, 1, 0, 0);
            return 1;
        };
        int n = 1;
        sync.AlignSync(plates, n);
        // AlignSync keeps reading until the pass that ends the filling, the third, then stops
        // whether or not a stop or fault came with it.
        EXPECT_EQ(host.reads, 3);
        EXPECT_EQ(sync.AlignmentPending(), c.pendingAfter);
        // A finished alignment leaves no frames waiting. A stopped or faulted one leaves pending
        // the one frame each plate got.
        EXPECT_EQ(waiting(), (c.pendingAfter ? std::vector<int> {1, 1} : std::vector<int> {0, 0}));
    }
}
