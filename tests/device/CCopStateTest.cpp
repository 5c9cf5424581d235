#include "CCopState.h"
#include "CDeviceManager.h"
#include "PlateRig.h"
#include "ScopedDeviceSettings.h"

#include <cstring>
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
