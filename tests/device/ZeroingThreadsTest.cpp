// Zeroing through the device manager's threads on a simulated plate: the statuses of the combined
// zeroing state as a client that answers every status sees them, and the zero in the samples.

#include "Eventually.h"
#include "ManagerRig.h"

#include <vector>
#include <gtest/gtest.h>

namespace {

constexpr int fz = 2;

} // namespace

// The server answers every status with a clear and with automatic zeroing on. Asking for what is
// already on must not have the same zeroing state reported again, which would call for the same
// answer again, pass after pass.
TEST(ZeroingThreadsTest, EachZeroingStateIsReportedOnceToAClientThatAnswersEveryStatus)
{
    ManagerRig rig("[plate]\nserial = TP000101\n");
    rig.client.onStatus = [&](int status) {
        if (status != StatusOk)
            rig.manager.ClearStatusError();
        rig.manager.EnableAutozero(true);
    };
    rig.registerData();
    ASSERT_EQ(rig.manager.Start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.manager.AutozeroState() == 2; }));
    ASSERT_TRUE(rig.letTimePass(1000));
    EXPECT_EQ(rig.client.statusesSince(StatusRunning),
        (std::vector<int> {StatusRunning, StatusOk, StatusZeroing, StatusOk, StatusZeroed, StatusOk}));
    EXPECT_GT(rig.manager.ZeroLevelNoise(0, fz), 0.0);

    // The zero takes the empty plate's offset (8 N on FZ) out of the samples.
    const std::vector<std::vector<double>> samples = rig.client.values();
    ASSERT_GT(samples.size(), 500u);
    double sum = 0;
    for (std::size_t k = samples.size() - 500; k < samples.size(); ++k)
        sum += samples[k][fz];
    EXPECT_NEAR(sum / 500, 0.0, 0.1);

    rig.manager.ZeroNow();
    EXPECT_EQ(rig.manager.AutozeroState(), 1);
    EXPECT_EQ(rig.manager.ZeroLevelNoise(0, fz), -1.0);
    ASSERT_TRUE(eventually([&] { return rig.manager.AutozeroState() == 2; }));
    ASSERT_TRUE(rig.letTimePass(1000));
    rig.manager.Stop();
    EXPECT_EQ(rig.client.statusesSince(StatusRunning),
        (std::vector<int> {StatusRunning, StatusOk, StatusZeroing, StatusOk, StatusZeroed, StatusOk, StatusZeroing, StatusOk,
            StatusZeroed, StatusOk}));
}
