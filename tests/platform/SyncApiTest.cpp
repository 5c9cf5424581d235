/*
 * Exercises the event, mutex and wait functions against Windows behaviour: manual and automatic
 * events, waits with time-outs, wait-for-any and wait-for-all over sets, recursive and abandoned
 * mutexes, and the failures on bad handles and arguments. Handles collects each created handle so
 * that it is closed when a test returns, including through a failed ASSERT. Several tests start
 * threads and use atomics or events to order the steps the assertions depend on.
 */
#include "ProcessApi.h"
#include "SyncApi.h"

#include <atomic>
#include <thread>
#include <gtest/gtest.h>

namespace {

// Closes the handles of a test on the way out.
struct Handles {
    std::vector<HANDLE> list;
    // Returns the handle unchanged so creation and registration fit in one expression.
    HANDLE add(HANDLE handle)
    {
        list.push_back(handle);
        return handle;
    }
    ~Handles()
    {
        for (HANDLE handle : list)
            CloseHandle(handle);
    }
};

} // namespace

TEST(SyncApi, ManualEventStaysSignalledAutoEventReleasesOneWait)
{
    Handles h;
    const HANDLE manual = h.add(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const HANDLE automatic = h.add(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);

    // A zero time-out only polls. A manual event stays signalled through any number of waits until
    // it is reset, while the automatic one, created signalled, is taken by its first wait.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
}

TEST(SyncApi, WaitEndsWhenAnotherThreadSignalsOrAtTheTimeOut)
{
    Handles h;
    const HANDLE event = h.add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    std::thread signaller([event] { SetEvent(event); });
    // The long time-out only bounds a hang; the wait ends as soon as the other thread sets the
    // event.
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    signaller.join();

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    // The timed-out wait must have lasted at least its 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(30));
}

TEST(SyncApi, WaitForAnyReportsTheLowestSignalledIndexAndTakesOnlyThatObject)
{
    Handles h;
    const HANDLE events[3] = {h.add(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
        h.add(CreateEventA(nullptr, FALSE, TRUE, nullptr)), h.add(CreateEventA(nullptr, FALSE, TRUE, nullptr))};
    // events[0] is unsignalled and events[1] and [2] are signalled, so the first wait reports
    // index 1 and resets only that automatic event; the next reports 2, and the third finds none.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
}

TEST(SyncApi, WaitForAllTakesEveryObjectAtOnceOrNone)
{
    Handles h;
    const HANDLE event = h.add(CreateEventA(nullptr, FALSE, TRUE, nullptr));
    const HANDLE mutex = h.add(CreateMutexA(nullptr, FALSE, nullptr));
    const HANDLE both[2] = {event, mutex};

    std::atomic<bool> holding {false};
    const HANDLE release = h.add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    std::thread holder([&] {
        WaitForSingleObject(mutex, INFINITE);
        holding = true;
        WaitForSingleObject(release, 10000);
        ReleaseMutex(mutex);
    });
    // Spins until the holder owns the mutex, so the wait-all below cannot win it first.
    while (!holding)
        std::this_thread::yield();

    // The mutex is taken: the event must not be consumed by a wait that cannot have both.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
    // Taking the event here shows the failed wait-all left it signalled; it is then set again for
    // the wait-all that follows.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(event));

    SetEvent(release);
    // Once the holder releases the mutex, the wait-all takes both: the event is consumed and this
    // thread owns the mutex, as the last two checks confirm.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_OBJECT_0);
    holder.join();
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(SyncApi, WaitForAllNeverConsumesPartOfItsSetFromACompetingWaiter)
{
    Handles h;
    const HANDLE a = h.add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    const HANDLE neverSet = h.add(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    const HANDLE pair[2] = {a, neverSet};
    constexpr int rounds = 500;
    std::atomic<int> allWins {0};
    std::atomic<int> singleWins {0};
    std::atomic<bool> done {false};
    // This thread waits for a together with an event that is never set, so it can never succeed;
    // if it took a on the side, the single waiter would miss that round.
    std::thread all([&] {
        while (!done)
            if (WaitForMultipleObjects(2, pair, TRUE, 1) == WAIT_OBJECT_0)
                ++allWins;
    });
    std::thread single([&] {
        while (!done)
            if (WaitForSingleObject(a, 1) == WAIT_OBJECT_0)
                ++singleWins;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each round sets a once and waits until the single waiter has counted it, so at most one
    // signal is pending at a time. A stolen signal leaves singleWins short, the loop runs out at
    // the deadline, and the count below fails.
    for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline; ++i) {
        SetEvent(a);
        while (singleWins < i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    done = true;
    all.join();
    single.join();
    EXPECT_EQ(singleWins, rounds);
    EXPECT_EQ(allWins, 0);
}

TEST(SyncApi, MutexIsRecursiveAndOnlyItsOwnerMayReleaseIt)
{
    Handles h;
    // Created owned, the mutex's count is 1; the owner's wait below raises it to 2, so exactly two
    // releases succeed.
    const HANDLE mutex = h.add(CreateMutexA(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);

    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    // Another thread can neither take the held mutex nor release it, and the failed release
    // reports ERROR_NOT_OWNER.
    std::thread other([&] {
        otherWait = WaitForSingleObject(mutex, 0);
        otherRelease = ReleaseMutex(mutex);
        otherError = GetLastError();
    });
    other.join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(SyncApi, MutexOfAnEndedOwnerIsAbandonedOnce)
{
    Handles h;
    const HANDLE mutex = h.add(CreateMutexA(nullptr, FALSE, nullptr));
    // The thread takes the mutex and ends without releasing it.
    std::thread([mutex] { WaitForSingleObject(mutex, 0); }).join();
    // The next waiter gets WAIT_ABANDONED_0 and owns the mutex; after its release the mutex
    // behaves normally again.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST(SyncApi, BadHandlesAndArgumentsFail)
{
    Handles h;
    // Not added to Handles: the test closes it itself and then uses the dead handle.
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE mutex = h.add(CreateMutexA(nullptr, FALSE, nullptr));
    ASSERT_TRUE(CloseHandle(event));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_FALSE(SetEvent(event));
    // SetEvent on a mutex handle fails, so the object's kind is checked, not only the handle.
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_FALSE(ReleaseMutex(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    const HANDLE twice[2] = {mutex, mutex};
    // The same object twice in a wait-all is rejected with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
    // The array holds only two handles, so the count must be rejected before the array is read.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, 0), WAIT_FAILED);
    // Named objects are not supported, and creating one returns null.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "named"), nullptr);
}
