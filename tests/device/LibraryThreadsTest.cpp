// The manager's threads as handles: a stop that they obey, and a stop that gives up on threads
// that do not end, after which a new start must wait until they have.
#include "CEvent.h"
#include "DeviceLogCapture.h"
#include "LibraryThreads.h"
#include "ScopedDeviceSettings.h"
#include "SteppedClock.h"

#include <chrono>
#include <thread>
#include <gtest/gtest.h>

namespace {

constexpr DWORD testBoundMs = 30000;

// What the test's thread bodies wait for.
struct Waits
{
    CEvent stop {true};
    CEvent release {true};
};

DWORD untilStopped(void* waits)
{
    WaitForSingleObject(static_cast<Waits*>(waits)->stop.GetHandle(), testBoundMs);
    return 0;
}

// Does not look at the stop event.
DWORD untilReleased(void* waits)
{
    WaitForSingleObject(static_cast<Waits*>(waits)->release.GetHandle(), testBoundMs);
    return 0;
}

// Bounded: the handles of ended threads signal soon after the thread body returns.
bool earlierEndWithin(LibraryThreads& threads, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!threads.EarlierEnded()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace

TEST(LibraryThreads, AStopEndsThreadsThatObeyIt)
{
    Waits waits;
    LibraryThreads threads {LibraryContext(), waits.stop};
    ASSERT_TRUE(threads.Start(untilStopped, untilStopped, &waits));
    EXPECT_TRUE(threads.Started());
    EXPECT_FALSE(threads.PollingEnded());
    threads.Stop();
    EXPECT_FALSE(threads.Started());
    EXPECT_TRUE(threads.EarlierEnded());
}

TEST(LibraryThreads, ThreadsThatOutlastTheStopAreGivenUpOnAndWaitedOutBeforeANewStart)
{
    DeviceLogCapture log;
    SteppedClock clock;
    Waits waits;
    LibraryThreads threads {LibraryContext(), waits.stop};
    ASSERT_TRUE(threads.Start(untilReleased, untilStopped, &waits));
    threads.Stop();
    EXPECT_FALSE(threads.Started());
    EXPECT_TRUE(log.contains("ERROR: the library's threads did not end within 35000 ms, leaving them"));
    EXPECT_FALSE(threads.EarlierEnded());
    EXPECT_FALSE(threads.EarlierEnded()) << "asking again changes nothing";

    waits.release.Signal();
    EXPECT_TRUE(earlierEndWithin(threads, std::chrono::milliseconds(testBoundMs)));
}
