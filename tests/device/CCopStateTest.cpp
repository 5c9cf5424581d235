#include "CCopState.h"
#include "CDeviceManager.h"
#include "PlateRig.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"
#include "SteppedClock.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <gtest/gtest.h>

namespace {

// Names the first plate's channels in the header as an earlier discovery would have; the tests
// run without plates, so that no discovery replaces them.
void stageChannels(CDeviceManager& manager, std::initializer_list<const char*> names)
{
    auto* header = const_cast<DeviceManagerHeader*>(manager.Handle());
    DeviceInfo& first = header->devices[0];
    std::memset(first.channelNames, 0, sizeof first.channelNames);
    int i = 0;
    for (const char* name : names)
        std::strncpy(first.channelNames[i++], name, TalvonChannelNameSize);
    first.channelCount = i;
}

} // namespace

TEST(CCopState, FindsFzMxMyWhateverTheirCase)
{
    const struct {
        std::initializer_list<const char*> names;
        bool hasCop;
    } cases[] = {
        {{"Fx", "fy", "FZ", "mx", "My", "mz"}, true},
        {{"fz", "my", "mx"}, true},
        {{"FX", "FY", "FZ", "MY", "MZ"}, false},
        {{"FZ ", "MX", "MY"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        PlateRig noPlates("");
        CDeviceManager manager {LibraryContext()};
        stageChannels(manager, c.names);
        CCopState cop(manager);
        cop.Start();
        EXPECT_EQ(cop.HasCop(), c.hasCop);
        EXPECT_EQ(cop.State(), CopStarting);
        cop.Shutdown();
    }
}

TEST(CCopState, FaultReportsClearTheStatusExceptAnOverflowAndEmptyBlocksAreSafe)
{
    PlateRig noPlates("");
    CDeviceManager manager {LibraryContext()};
    stageChannels(manager, {"FX", "FY", "FZ", "MX", "MY", "MZ"});
    CCopState cop(manager);
    cop.Start();
    // The staged status must not meet a restart's.
    manager.Stop();
    auto* header = const_cast<DeviceManagerHeader*>(manager.Handle());

    header->status = StatusFault;
    cop.ProcessSample(StatusOverflow, 0, nullptr);
    EXPECT_EQ(manager.Status(), StatusFault);
    cop.ProcessSample(StatusDeviceFault, 0, nullptr);
    EXPECT_EQ(manager.Status(), StatusOk);

    cop.ProcessSample(0, 6, nullptr);
    const double fewerChannels[2] = {1.0, 2.0};
    cop.ProcessSample(1, 2, fewerChannels);
    double x = 9.0;
    double y = 9.0;
    int reserved = 9;
    EXPECT_FALSE(cop.TakeLastCop(&x, &y, &reserved));
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(cop.CopAngle(), 0.0);
    EXPECT_EQ(cop.CopDistance(), 0.0);
    cop.Shutdown();
}

namespace {

// One plate known to the stopped library with the zero-level noise given on FZ, and blocks of one
// sample FX, FY, FZ, MX, MY, MZ fed as the data thread would, on the stepped clock.
class FedCop
{
public:
    explicit FedCop(double noise, bool zeroed = true)
    {
        stageChannels(manager, {"FX", "FY", "FZ", "MX", "MY", "MZ"});
        cop.Start();
        manager.Stop();
        manager.Devices().push_back(std::make_unique<CUsbDevice>(LibraryContext()));
        CUsbDevice& plate = *manager.Devices().back();
        PlateTestAccess::Decoding(plate).channelCount = 6;
        PlateTestAccess::Zeroing(plate).zeroDone = zeroed;
        PlateTestAccess::Zeroing(plate).noise[fz] = noise;
        const_cast<DeviceManagerHeader*>(manager.Handle())->deviceCount = 1;
    }

    ~FedCop()
    {
        cop.Shutdown();
        manager.Devices().clear();
    }

    // A point load of fz newtons at (x, y) metres: MX = FZ y, MY = -FZ x.
    void feed(double load, double x = 0.0, double y = 0.0)
    {
        const double sample[6] = {0.0, 0.0, load, load * y, -load * x, 0.0};
        cop.ProcessSample(1, 6, sample);
    }

    // Through the start-up, the empty wait and the loaded wait, with a load of fz.
    void bringToLoaded(double load)
    {
        clock.Sleep(CopStates::StartingMs);
        feed(0.0);
        clock.Sleep(CopStates::SettleMs);
        feed(0.0);
        feed(load);
        clock.Sleep(CopStates::SettleMs);
        feed(load);
    }

    static constexpr int fz = 2;
    PlateRig noPlates {""};
    SteppedClock clock;
    CDeviceManager manager {LibraryContext()};
    CCopState cop {manager};
};

} // namespace

// Until the first plate's FZ has a zero-level noise above 0.01, nothing moves.
TEST(CCopState, NothingMovesWithoutANoiseAbove0Point01)
{
    const struct {
        double noise;
        bool zeroed;
        int state;
    } cases[] = {
        {0.5, false, CopStarting}, // not zeroed yet: -1
        {0.0, true, CopStarting},
        {0.01, true, CopStarting},
        {0.0100001, true, CopWaitEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noise);
        FedCop fed(c.noise, c.zeroed);
        fed.clock.Sleep(CopStates::StartingMs);
        fed.feed(0.0);
        EXPECT_EQ(fed.cop.State(), c.state);
    }
}

// Reporting: a block counts as loaded when its FZ exceeds five times the noise; its pair is the
// centre of pressure of the load (x = -MY/FZ, y = MX/FZ), handed out with y turned; every block
// clears the pair first; the fresh flag is true once per kept block.
TEST(CCopState, ALoadedBlockGivesTheCentreOfPressureOfItsLoad)
{
    const double pi = std::acos(-1.0);
    const struct {
        double fz;
        double x;
        double y;
        bool kept;
        double angle;
    } blocks[] = {
        {736.0, 0.1, 0.05, true, std::atan2(0.1, 0.05)},
        {736.0, -0.12, -0.2, true, std::atan2(-0.12, -0.2)},
        {736.0, 0.25, 0.0, true, pi / 2},
        {736.0, 0.0, -0.25, true, pi},
        {736.0, 0.0, 0.0, true, 0.0},
        {1.01, 0.2, 0.3, true, std::atan2(0.2, 0.3)},
        {1.0, 0.2, 0.3, false, 0.0}, // exactly five times the noise is not a load
        {-736.0, 0.2, 0.3, false, 0.0},
        {1.0000001, -0.3, 0.1, true, std::atan2(-0.3, 0.1)},
    };
    FedCop fed(0.2);
    fed.bringToLoaded(736.0);
    ASSERT_EQ(fed.cop.State(), CopLoaded);
    for (const auto& block : blocks) {
        SCOPED_TRACE(testing::Message() << "fz " << block.fz << " at " << block.x << ", " << block.y);
        fed.feed(block.fz, block.x, block.y);
        const double x = block.kept ? block.x : 0.0;
        const double y = block.kept ? -block.y : 0.0;
        double takenX = 9.0;
        double takenY = 9.0;
        int reserved = 9;
        EXPECT_EQ(fed.cop.TakeLastCop(&takenX, &takenY, &reserved), block.kept);
        EXPECT_NEAR(takenX, x, 1e-12);
        EXPECT_NEAR(takenY, y, 1e-12);
        EXPECT_EQ(reserved, 0);
        EXPECT_NEAR(fed.cop.CopAngle(), block.angle, 1e-12);
        EXPECT_NEAR(fed.cop.CopDistance(), std::hypot(x, y), 1e-12);
        // Taken again without a new block: not fresh, the same pair.
        EXPECT_FALSE(fed.cop.TakeLastCop(&takenX, &takenY, nullptr));
        EXPECT_NEAR(takenX, x, 1e-12);
        EXPECT_NEAR(takenY, y, 1e-12);
        EXPECT_EQ(fed.cop.State(), CopLoaded);
    }
    EXPECT_FALSE(fed.cop.TakeLastCop(nullptr, nullptr, nullptr));
}
