// Built with ThreadSanitizer: client threads ask for zeroing and filtering and read the zeroing
// state and noise while the polling thread processes the plates' samples.

#include "Eventually.h"
#include "ManagerRig.h"

#include <atomic>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

TEST(ZeroingRaceTest, ZeroingAndFilterRequestsMeetStreamingPlatesWithoutRaces)
{
    ManagerRig rig("[plate]\nserial = TP000101\n[plate]\nserial = TP000102\n");
    rig.registerData();
    ASSERT_EQ(rig.manager.Start(), 0);
    ASSERT_TRUE(eventually([&] { return rig.client.samples() > 200; }));

    std::atomic<bool> done {false};
    std::atomic<long> calls {0};
    const auto client = [&](int kind) {
        for (int i = 0; !done; ++i) {
            switch (kind) {
            case 0:
                rig.manager.ZeroNow();
                rig.manager.AutozeroState();
                break;
            case 1:
                rig.manager.EnableAutozero(i % 2 == 0);
                rig.manager.ZeroLevelNoise(i % 2, 2);
                break;
            default:
                rig.manager.SetLowpassFiltering(i % 21);
                rig.manager.AutozeroState();
                break;
            }
            ++calls;
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> clients;
    for (int kind = 0; kind < 3; ++kind)
        clients.emplace_back(client, kind);
    const long long before = rig.client.samples();
    // Both go on until each has had its share, however the machine schedules them.
    EXPECT_TRUE(eventually([&] { return rig.client.samples() > before + 2000 && calls > 100; }));
    done = true;
    for (std::thread& thread : clients)
        thread.join();

    // The last requests stand: filtering off, one zero done on both plates.
    rig.manager.SetLowpassFiltering(0);
    rig.manager.EnableAutozero(false);
    rig.manager.ZeroNow();
    EXPECT_EQ(rig.manager.AutozeroState(), 1);
    EXPECT_TRUE(eventually([&] { return rig.manager.AutozeroState() == 2; }));
    EXPECT_GT(rig.manager.ZeroLevelNoise(1, 2), 0.0);
    rig.manager.Stop();
    EXPECT_TRUE(rig.client.faultReports().empty());
}
