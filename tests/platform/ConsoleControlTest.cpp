/*
 * Tests the layer that turns SIGINT, SIGQUIT, SIGHUP and SIGTERM into console control events for
 * handlers registered with SetConsoleCtrlHandler. Each handler records its call, the event type
 * and the calling thread in one shared list under a mutex. The test thread waits on a condition
 * variable until enough calls have arrived. Death tests then check what happens to the process
 * when no handler accepts an interrupt or a close.
 */
#include "ConsoleControl.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex seenMutex;
std::condition_variable seenChanged;
// Calls in arrival order, each as the handler's letter ('d' or 'a') and the event type; guarded by
// seenMutex.
std::vector<std::pair<char, DWORD>> seen;
std::thread::id handlerThread;

void record(char who, DWORD type)
{
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.emplace_back(who, type);
    handlerThread = std::this_thread::get_id();
    seenChanged.notify_all();
}

BOOL declining(DWORD type)
{
    record('d', type);
    return FALSE;
}

BOOL accepting(DWORD type)
{
    record('a', type);
    return TRUE;
}

// Returns false if the list has not reached count entries within ten seconds, so a lost signal
// fails the test instead of hanging it.
bool waitForCalls(std::size_t count)
{
    std::unique_lock<std::mutex> lock(seenMutex);
    return seenChanged.wait_for(lock, std::chrono::seconds(10), [count] { return seen.size() >= count; });
}

} // namespace

TEST(ConsoleControl, SignalsReachHandlersOnTheControlThreadNewestFirst)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(accepting, TRUE));
    // Registered last, declining is called first; its FALSE passes the event on to accepting, so
    // each signal yields a 'd' call and then an 'a' call.
    ASSERT_TRUE(SetConsoleCtrlHandler(declining, TRUE));
    const struct {
        int signalNumber;
        DWORD controlType;
    } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT},
        {SIGTERM, CTRL_SHUTDOWN_EVENT}};
    for (const auto& c : cases) {
        seen.clear();
        raise(c.signalNumber);
        ASSERT_TRUE(waitForCalls(2)) << c.signalNumber;
        std::lock_guard<std::mutex> lock(seenMutex);
        EXPECT_EQ(seen[0], std::make_pair('d', c.controlType));
        EXPECT_EQ(seen[1], std::make_pair('a', c.controlType));
        // Handlers must run on a thread other than the one that raised the signal.
        EXPECT_NE(handlerThread, std::this_thread::get_id());
    }
    EXPECT_TRUE(SetConsoleCtrlHandler(declining, FALSE));
    // Removing a handler that is no longer registered fails, and so does registering a null
    // handler.
    EXPECT_FALSE(SetConsoleCtrlHandler(declining, FALSE));
    EXPECT_TRUE(SetConsoleCtrlHandler(accepting, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(nullptr, TRUE));
}

using ConsoleControlDeathTest = ::testing::Test;

TEST_F(ConsoleControlDeathTest, InterruptWithoutAcceptingHandlerEndsTheProcessAtOnce)
{
    // The threadsafe style makes the child run the test anew instead of forking a process that
    // already has signal-handling threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetConsoleCtrlHandler(declining, TRUE);
            raise(SIGINT);
            pause();
        },
        ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(ConsoleControlDeathTest, CloseLetsTheProcessEndOnItsOwnWithinTheGracePeriod)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            talvon::setConsoleCloseGracePeriod(60000);
            SetConsoleCtrlHandler(declining, TRUE);
            raise(SIGHUP);
            waitForCalls(1);
            std::exit(3); // the program closes what is open and ends by itself
        },
        ::testing::ExitedWithCode(3), "");
}

// With a short grace period and a child that never ends, the SIGTERM shutdown event ends the child
// by that same signal.
TEST_F(ConsoleControlDeathTest, CloseEndsAProcessThatDoesNotEndAfterTheGracePeriod)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            talvon::setConsoleCloseGracePeriod(50);
            SetConsoleCtrlHandler(declining, TRUE);
            raise(SIGTERM);
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGTERM), "");
}
