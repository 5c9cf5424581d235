// Built with ThreadSanitizer: a client thread uses the exports that walk the plate list, and
// records, while injected faults make the polling thread delete and rediscover the plates.

#include "Eventually.h"
#include "ManagerRig.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Calls the plate-list exports, the recording request, and others a client calls at any time,
// until told to end.
class BusyClient
{
public:
    explicit BusyClient(CDeviceManager& manager) : manager(manager), thread([this] { run(); }) {}
    ~BusyClient() { end(); }

    long end()
    {
        done = true;
        if (thread.joinable())
            thread.join();
        return calls;
    }

private:
    void run()
    {
        std::vector<double> buffer(120);
        for (int i = 0; !done; ++i) {
            manager.ZeroNow();
            manager.EnableAutozero(i % 2 == 0);
            manager.AutozeroState();
            manager.SetLowpassFiltering(i % 5);
            manager.ZeroLevelNoise(i % 3, i % 7);
            manager.SetAcquireRate(i % 60);
            manager.SetAveraging(i % 4);
            manager.DataPoll(static_cast<int>(buffer.size()), buffer.data(), nullptr);
            // Recording starts and stops while the polling thread writes records and replaces
            // the plates.
            if (i % 100 == 0)
                manager.RecordingCommand(1, "c:\\race.xml");
            else if (i % 100 == 50)
                manager.RecordingCommand(0, "");
            manager.RecordingCommand(5, "");
            ++calls;
        }
    }

    CDeviceManager& manager;
    std::atomic<bool> done {false};
    long calls = 0;
    std::thread thread;
};

} // namespace

TEST(CDeviceManagerRaceTest, PlateListExportsMeetRestartsWithoutRaces)
{
    ManagerRig rig("[plate]\nserial = TP000101\n[plate]\nserial = TP000102\n", 0.0);
    // As the server does: every status is answered with a clear, which resumes delivery.
    rig.client.onStatus = [&](int status) {
        if (status != StatusOk)
            rig.manager.ClearStatusError();
    };
    rig.registerData();
    ASSERT_EQ(rig.manager.Start(), 0);
    auto restarts = [&] {
        const std::vector<int> seen = rig.client.statuses();
        return std::count(seen.begin(), seen.end(), StatusRunning);
    };
    // Each step ends in a restart: with both plates, or with the one that still answers.
    const std::vector<std::vector<std::string>> steps = {
        {"ioerror plate=1"},
        {"ioerror plate=2"},
        {"unplug plate=2"},
        {"replug plate=2", "ioerror plate=1"},
        {"silent plate=1"},
        {"wake plate=1", "ioerror plate=2"},
    };
    BusyClient client(rig.manager);
    for (const std::vector<std::string>& step : steps) {
        SCOPED_TRACE(step.front());
        const auto before = restarts();
        for (const std::string& line : step)
            rig.control(line);
        ASSERT_TRUE(eventually([&] { return restarts() > before; }));
    }
    EXPECT_GT(client.end(), 0);
    EXPECT_EQ(rig.manager.Stop(), 0);
}
