// The states of the centre-of-pressure interface on the stepped clock: 1500 ms of start-up, then
// 1000 ms without load, then 1000 ms of load, then reporting until the load has been gone for
// 1000 ms; a load during the empty wait and an unload during the loaded wait start it again.

#include "CopStates.h"
#include "SteppedClock.h"

#include <gtest/gtest.h>

TEST(CopStates, MoveOnlyWhenTheirWaitHasRunItsTime)
{
    const struct Block {
        DWORD afterMs; // since the block before
        bool loaded;
        int state;
        bool kept;
        const char* what;
    } blocks[] = {
        {0, true, CopStarting, false, "starting ignores the load"},
        {1499, false, CopStarting, false, "1 ms short of the start-up time"},
        {1, true, CopWaitEmpty, false, "start-up over, loaded or not"},
        {999, false, CopWaitEmpty, false, "1 ms short of the empty wait"},
        {0, true, CopWaitEmpty, false, "a load starts the empty wait again"},
        {999, false, CopWaitEmpty, false, "999 ms since the load"},
        {1, false, CopEmpty, false, "1000 ms without load"},
        {600, false, CopEmpty, false, "an unload starts the loaded wait again"},
        {999, true, CopEmpty, false, "1 ms short of the loaded wait"},
        {1, true, CopLoaded, false, "1000 ms of load: reporting from the next block"},
        {0, true, CopLoaded, true, "a loaded block is kept"},
        {999, false, CopLoaded, false, "unloaded blocks are not kept"},
        {0, true, CopLoaded, true, "each kept block starts the unload wait again"},
        {999, false, CopLoaded, false, "1 ms short of the unload wait"},
        {1, false, CopWaitEmpty, false, "1000 ms without load"},
        {1000, false, CopEmpty, false, "and round again"},
        {1000, true, CopLoaded, false, "loaded for the whole wait"},
    };
    SteppedClock clock;
    CopStates states;
    states.Restart();
    EXPECT_EQ(states.State(), CopStarting);
    for (const Block& block : blocks) {
        SCOPED_TRACE(block.what);
        if (block.afterMs > 0)
            clock.Sleep(block.afterMs);
        EXPECT_EQ(states.Step(block.loaded), block.kept);
        EXPECT_EQ(states.State(), block.state);
    }

    // A restart begins with the start-up time again, whatever state it left.
    states.Restart();
    EXPECT_EQ(states.State(), CopStarting);
    clock.Sleep(1499);
    states.Step(true);
    EXPECT_EQ(states.State(), CopStarting);
    clock.Sleep(1);
    states.Step(true);
    EXPECT_EQ(states.State(), CopWaitEmpty);
}
