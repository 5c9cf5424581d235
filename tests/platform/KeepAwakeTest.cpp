#include "KeepAwake.h"

#include <thread>
#include <gtest/gtest.h>

TEST(KeepAwake, ContinuousRequestsLastAndReturnThePreviousState)
{
    const EXECUTION_STATE awake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED;
    EXPECT_EQ(SetThreadExecutionState(awake), ES_CONTINUOUS);
    // A one-time request leaves the lasting state alone.
    EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED), awake);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), awake);

    EXECUTION_STATE otherThread = 0;
    SetThreadExecutionState(awake);
    std::thread([&] { otherThread = SetThreadExecutionState(ES_CONTINUOUS); }).join();
    EXPECT_EQ(otherThread, ES_CONTINUOUS);
    // The state is the thread's: later tests on this thread start from none.
    SetThreadExecutionState(ES_CONTINUOUS);
}

TEST(KeepAwake, RefusedRequestsReturnZeroAndChangeNothing)
{
    EXPECT_EQ(SetThreadExecutionState(ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED), 0u);
    EXPECT_EQ(SetThreadExecutionState(0x100u), 0u);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS);
}
