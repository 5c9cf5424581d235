// The rule that faults a plate fallen silent, without threads: how many empty passes over how
// long, for one plate while another delivers, across the wrap of the tick count.
#include "DeviceLogCapture.h"
#include "ScopedDeviceSettings.h"
#include "SilenceWatch.h"

#include <string>
#include <vector>
#include <gtest/gtest.h>

// Each pass has plate 0 deliver one tick later while plate 1 reads nothing. A fault needs more
// than five passes and more than 3125 ms; the last case starts 1000 ms before the top of DWORD, so
// start plus elapsed wraps past zero and still faults.
TEST(SilenceWatch, OnePlateSilentForMoreThanFivePassesAndMoreThan3125MsFaultsWhileAnotherDelivers)
{
    struct Case
    {
        const char* name;
        DWORD start;
        int emptyPasses;
        DWORD elapsedMs;
        bool faulted;
    };
    const std::vector<Case> cases {
        {"six passes over 3126 ms", 1000, 6, 3126, true},
        {"five passes are not enough however long", 1000, 5, 60000, false},
        {"3125 ms are not enough however many passes", 1000, 100, 3125, false},
        {"the tick count wraps during the silence", 0xFFFFFFFFu - 1000, 6, 3126, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceLogCapture log;
        SilenceWatch watch {LibraryContext()};
        watch.Restart(c.start);
        for (int pass = 1; pass <= c.emptyPasses; ++pass) {
            watch.Delivered(0, c.start + static_cast<DWORD>(pass));
            watch.ReadNothing(1);
        }
        // The count of the longest empty run is reported whether or not it faults.
        EXPECT_EQ(watch.MostEmptyReads(2), c.emptyPasses);
        EXPECT_EQ(watch.Faulted(2, c.start + c.elapsedMs), c.faulted);
        // A fault logs exactly one line naming the pass count; no fault logs none.
        EXPECT_EQ(log.countStartingWith("DEVICE FAULT: Got too many empty blocks in a row: " + std::to_string(c.emptyPasses)),
            c.faulted ? 1 : 0);
    }
}

// The ten empty reads before the delivery at 5000 no longer count: five reads do not fault even at
// 60000, and a sixth faults only once more than 3125 ms have passed since 5000.
TEST(SilenceWatch, ADeliveryStartsThePlatesCountAndItsTimeAnew)
{
    SilenceWatch watch {LibraryContext()};
    watch.Restart(0);
    for (int pass = 0; pass < 10; ++pass)
        watch.ReadNothing(0);
    watch.Delivered(0, 5000);
    for (int pass = 0; pass < 5; ++pass)
        watch.ReadNothing(0);
    EXPECT_EQ(watch.MostEmptyReads(1), 5);
    EXPECT_FALSE(watch.Faulted(1, 60000));
    watch.ReadNothing(0);
    EXPECT_FALSE(watch.Faulted(1, 5000 + 3125));
    EXPECT_TRUE(watch.Faulted(1, 5000 + 3126));
}
