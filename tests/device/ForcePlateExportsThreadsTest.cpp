// The centre-of-pressure exports over a simulated plate on the stepped clock: automatic zeroing
// on the plates that ForcePlateStart finds and on those a restart finds again.

#include "DeviceLibrary.h"
#include "Eventually.h"
#include "ManagerRig.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

constexpr int fz = 2;
constexpr double mass = 75.0;
constexpr double gravity = 9.80665;

// The library's own manager (the one the exports use) over simulated plates, its threads on a
// stepped clock; the client watches its statuses and data as a second client would.
class CopRig
{
public:
    explicit CopRig(const std::string& scenario)
        : plates(scenario)
        , clock(20.0, [this](DWORD milliseconds) { plates.driver().advance(static_cast<Nanos>(milliseconds) * kNanosPerMs); })
    {
        client.onThreadStart = [this](int threadKind) {
            if (threadKind == TalvonPollingThread)
                clock.DriveFromThisThread();
            else if (threadKind == TalvonDataThread)
                clock.FollowFromThisThread();
        };
        manager().SetProcCreateCallback(ClientWatch::ProcCreate, &client);
    }

    ~CopRig()
    {
        ForcePlateShutdown();
        manager().SetProcCreateCallback(nullptr, nullptr);
        if (::testing::Test::HasFailure()) {
            for (const std::string& line : plates.log.lines())
                std::printf("library log: %s\n", line.c_str());
        }
    }

    static CDeviceManager& manager() { return TheDeviceLibrary().manager; }

    void start()
    {
        clock.AwaitDriver(true);
        ASSERT_EQ(ForcePlateStart(), 1);
        manager().AddStatusCallback(ClientWatch::Status, &client);
        manager().AddDataCallback(ClientWatch::Data, &client);
    }

    void control(const std::string& line)
    {
        const std::string answer = plates.driver().control(line);
        ASSERT_EQ(answer.rfind("OK", 0), 0u) << line << ": " << answer;
    }

    // The mean FZ of the last 100 samples delivered, NAN before there are as many.
    double recentFz() const
    {
        const std::vector<std::vector<double>> samples = client.values();
        if (samples.size() < 100)
            return NAN;
        double sum = 0;
        for (std::size_t k = samples.size() - 100; k < samples.size(); ++k)
            sum += samples[k][fz];
        return sum / 100;
    }

    bool letTimePass(DWORD milliseconds)
    {
        const DWORD from = clock.TickCount();
        return eventually([&] { return clock.TickCount() - from >= milliseconds; });
    }

    PlateRig plates;
    SteppedClock clock;
    ClientWatch client;
};

// Steps the subject on at (x, y) metres and waits for the loaded state and a fresh pair.
void expectCopOnceLoaded(CopRig& rig, double x, double y)
{
    rig.control("stepon mass=75 duration=0.8 x=" + std::to_string(x) + " y=" + std::to_string(y));
    ASSERT_TRUE(eventually([] { return ForcePlateState() == CopLoaded; })) << "state " << ForcePlateState();
    double copX = 0;
    double copY = 0;
    ASSERT_TRUE(eventually([&] { return ForcePlateGetLastCOPvalues(&copX, &copY, nullptr); }));
    // COP x = -MY/FZ and y = MX/FZ, given with its sign turned.
    EXPECT_NEAR(copX, x, 0.005);
    EXPECT_NEAR(copY, -y, 0.005);
}

} // namespace

// Zeroed under the subject at the start, the plate reads minus the subject's weight once they
// step off; automatic zeroing takes that out within its window of 3.5 s, and the next load is
// seen as one.
TEST(ForcePlateExportsThreadsTest, APlateLoadedAtTheStartZeroesOnceTheSubjectStepsOff)
{
    CopRig rig("[plate]\nserial = TP000101\n");
    rig.control("stepon mass=75 duration=0.8");
    rig.plates.advanceMs(1000);
    rig.start();
    ASSERT_TRUE(ForcePlateHasCopValues());
    ASSERT_TRUE(eventually([] { return ForcePlateState() == CopEmpty; })) << "state " << ForcePlateState();
    EXPECT_NEAR(rig.recentFz(), 0.0, 1.0);

    rig.control("stepoff duration=0.8");
    ASSERT_TRUE(rig.letTimePass(1000));
    // Near minus the weight: a window nearly full as the step began may have taken in its start,
    // samples less than 128 N below the standing ones.
    EXPECT_LT(rig.recentFz(), -0.8 * mass * gravity);
    // The window, the samples that the step leaves in it, and a little more.
    ASSERT_TRUE(eventually([&] { return std::abs(rig.recentFz()) < 1.0; })) << rig.recentFz();
    EXPECT_EQ(ForcePlateState(), CopEmpty);

    expectCopOnceLoaded(rig, 0.1, 0.05);
}

// A restart makes new plates, zeroed by nothing else: without automatic zeroing their noise
// would never be known and the states would never move again.
TEST(ForcePlateExportsThreadsTest, PlatesFoundAgainAfterARestartZeroAutomatically)
{
    CopRig rig("[plate]\nserial = TP000101\n");
    rig.start();
    ASSERT_TRUE(eventually([] { return ForcePlateState() == CopEmpty; })) << "state " << ForcePlateState();

    rig.control("unplug");
    ASSERT_TRUE(eventually([&] { return rig.client.sawStatus(StatusNoDevices); }));
    rig.control("replug");
    ASSERT_TRUE(eventually([&] { return rig.client.sawStatus(StatusRunning); }));
    ASSERT_TRUE(eventually([] { return CopRig::manager().AutozeroState() == AutozeroDone; }));
    EXPECT_GT(CopRig::manager().ZeroLevelNoise(0, fz), 0.0);
    ASSERT_TRUE(eventually([&] { return std::abs(rig.recentFz()) < 1.0; })) << rig.recentFz();

    expectCopOnceLoaded(rig, -0.08, 0.12);
}
