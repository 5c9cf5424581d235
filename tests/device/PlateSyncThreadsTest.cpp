// Plates on one sync cable through the device manager's threads, on simulated plates with
// traditional frames: their alignment after a start, gaps made up, a pulled cable reported, and
// the counter reset a client asks for. The plates carry the same load without noise, so in every
// combined sample in step all plates read the same; a landing's force rises by about 20 N a
// millisecond, so a sample out of step by one shows.

#include "Eventually.h"
#include "ManagerRig.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

constexpr int fz = 2;
constexpr int channelsPerPlate = 6;

// Plates on cable 1 without noise, each with its keys; the events play once.
std::string cabledPlates(const std::vector<std::string>& keys, const std::string& events)
{
    std::string scenario = "loop = 0\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        scenario += "[plate]\nserial = TP00010" + std::to_string(i + 1) + "\ncable = 1\nchecksum = no\nnoise = 0 0 0 0 0 0\n" + keys[i];
    }
    return scenario + "[events]\n" + events;
}

// The same event for every plate at the same time.
std::string onEveryPlate(int plates, const std::string& time, const std::string& action)
{
    std::string events;
    for (int i = 1; i <= plates; ++i)
        events += time + " " + action + " plate=" + std::to_string(i) + "\n";
    return events;
}

struct Landings
{
    std::size_t samples = 0;
    // Combined samples whose plates read FZ more than 2 N apart.
    std::size_t outOfStep = 0;
    // Rises of the first plate's FZ from below 100 N to above 500 N.
    int landings = 0;
};

Landings compare(const std::vector<std::vector<double>>& samples, int plates)
{
    Landings seen;
    seen.samples = samples.size();
    bool empty = true;
    for (const std::vector<double>& sample : samples) {
        if (sample.size() != static_cast<std::size_t>(plates * channelsPerPlate))
            continue;
        double low = sample[fz];
        double high = low;
        for (int plate = 1; plate < plates; ++plate) {
            low = std::min(low, sample[plate * channelsPerPlate + fz]);
            high = std::max(high, sample[plate * channelsPerPlate + fz]);
        }
        if (high - low > 2.0)
            ++seen.outOfStep;
        if (sample[fz] < 100) {
            empty = true;
        } else if (empty && sample[fz] > 500) {
            empty = false;
            ++seen.landings;
        }
    }
    return seen;
}

} // namespace

// Started apart, the plates' first frames lie apart in their buffers: the first sync check after
// all have rolled over brings them into step, before the landing at 4 s.
TEST(PlateSyncThreadsTest, PlatesStartedApartAreInStepByTheLandingAfterTheirAlignment)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases {
        {"two plates, the master 600 ms late", {"start-delay-ms = 600\n", ""}},
        {"three plates, the master 900 ms late", {"start-delay-ms = 900\n", "", ""}},
        {"three plates, a slave 400 ms late", {"", "", "start-delay-ms = 400\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int plates = static_cast<int>(c.keys.size());
        ManagerRig rig(cabledPlates(c.keys, onEveryPlate(plates, "4", "hop mass=70")));
        rig.plates.settings->disableChecksums = true;
        rig.registerData();
        ASSERT_EQ(rig.start(), 0);
        ASSERT_TRUE(rig.letTimePass(5000));
        rig.manager.Stop();
        EXPECT_EQ(rig.manager.Handle()->syncAll, 1);
        const std::vector<int> statuses = rig.client.statusesSince(StatusRunning);
        EXPECT_EQ(statuses, (std::vector<int> {StatusRunning, StatusSyncing, StatusOk}));
        const Landings seen = compare(rig.client.values(), plates);
        EXPECT_GT(seen.samples, 3500u);
        EXPECT_EQ(seen.landings, 1);
        EXPECT_EQ(seen.outOfStep, 0u);
    }
}

// Frames lost by one plate: filled at once, or, within the hold-off after a fill, made up by the
// other plate dropping as many samples.
TEST(PlateSyncThreadsTest, AGapOnOnePlateIsMadeUp)
{
    // The fill of the first gap ends 2.5 s after it, at 4.5 s; the hold-off lasts 1000 frames more.
    const std::string events = "2 lose plate=2 frames=3\n" + onEveryPlate(2, "3", "hop mass=70 damping=0.6")
        + onEveryPlate(2, "4.5", "stepoff duration=0.3") + "5.2 lose plate=2 frames=3\n" + onEveryPlate(2, "6", "hop mass=70");
    ManagerRig rig(cabledPlates({"", ""}, events));
    rig.plates.settings->disableChecksums = true;
    rig.plates.settings->extraDiagnostic = true;
    rig.registerData();
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.letTimePass(7000));
    rig.manager.Stop();
    EXPECT_EQ(rig.plates.log.count("DIAG: Adjusting sync of device TP000101 - master by 3"), 1);
    EXPECT_FALSE(rig.client.sawStatus(StatusMissingSyncCable));
    const Landings seen = compare(rig.client.values(), 2);
    EXPECT_EQ(seen.landings, 2);
    EXPECT_EQ(seen.outOfStep, 0u);
}

// A slave whose cable is pulled counts its frames freely; after eight wraps of its sequence byte
// without a pulse the cable counts as missing, until a pulse comes through again.
TEST(PlateSyncThreadsTest, APulledCableIsReportedUntilItIsPluggedInAgain)
{
    ManagerRig rig(cabledPlates({"", ""}, "2 cable-off plate=2\n6 cable-on plate=2\n" + onEveryPlate(2, "7", "hop mass=70")));
    rig.plates.settings->disableChecksums = true;
    std::atomic<DWORD> missingAt {0};
    // As the server does: every status is answered with a clear.
    rig.client.onStatus = [&](int status) {
        if (status == StatusMissingSyncCable && missingAt == 0)
            missingAt = rig.clock.TickCount();
        if (status != StatusOk)
            rig.manager.ClearStatusError();
    };
    rig.registerData();
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.manager.MayBeMissingSyncCable(); }));
    // Pulled at 2 s in some phase of the 208-frame period, the byte wraps first within 256 - 207
    // frames, then every 256.
    const DWORD missingAfter = missingAt - 1000 - 2000;
    EXPECT_GE(missingAfter, 49u + 7 * 256);
    EXPECT_LT(missingAfter, 256u + 7 * 256 + 250);
    EXPECT_EQ(rig.client.statusesSince(StatusMissingSyncCable), (std::vector<int> {StatusMissingSyncCable, StatusOk}));
    ASSERT_TRUE(eventually([&] { return !rig.manager.MayBeMissingSyncCable(); }));
    EXPECT_EQ(rig.client.statusesSince(StatusMissingSyncCable),
        (std::vector<int> {StatusMissingSyncCable, StatusOk, StatusSyncRestored, StatusOk}));
    ASSERT_TRUE(rig.letTimePass(2000));
    rig.manager.Stop();
    EXPECT_EQ(rig.plates.log.countStartingWith("DEVICE FAULT:"), 0);
    // Restored, the counters start over and the plates are in step for the landing.
    const Landings seen = compare(rig.client.values(), 2);
    EXPECT_EQ(seen.landings, 1);
    EXPECT_EQ(seen.outOfStep, 0u);
}

TEST(PlateSyncThreadsTest, ACounterResetKeepsThePlatesInStep)
{
    ManagerRig rig(cabledPlates({"start-delay-ms = 600\n", ""}, onEveryPlate(2, "5", "hop mass=70")));
    rig.plates.settings->disableChecksums = true;
    rig.registerData();
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.letTimePass(2500));
    rig.manager.RequestSyncCounterReset();
    ASSERT_TRUE(rig.letTimePass(3500));
    rig.manager.Stop();
    const Landings seen = compare(rig.client.values(), 2);
    EXPECT_EQ(seen.landings, 1);
    EXPECT_EQ(seen.outOfStep, 0u);
}
