/*
 * Checks edge cases of the synchronisation wrappers: events, mutexes, a critical section,
 * CSingleLock and UnlockSafely. Each helper builds its own objects and returns true only when its
 * rule holds. Helpers that depend on thread ownership or on waiting start a second thread and join
 * it before reading what that thread wrote. One TEST runs every helper from a table, and each
 * rule's text is attached to any failure.
 */
#include "CCriticalSection.h"
#include "CEvent.h"
#include "CMutex.h"
#include "CSingleLock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

// A lock whose Unlock throws, as a client's object might.
class ThrowingLock : public CSyncObject
{
public:
    // Lock always succeeds, so a CSingleLock built with true marks itself locked and its
    // destructor goes on to call Unlock, which throws an int.
    bool Lock(DWORD) override { return true; }
    bool Unlock() override { throw 42; }
};

bool eventLockZeroFailsAtOnce()
{
    CEvent event(true);
    // The event is never signalled, so Lock(0) must fail, and the one-second bound separates an
    // immediate return from a real wait.
    const auto before = Clock::now();
    return !event.Lock(0) && Clock::now() - before < std::chrono::seconds(1);
}

bool freeMutexLockZeroSucceeds()
{
    CMutex mutex;
    const bool locked = mutex.Lock(0);
    mutex.Unlock();
    return locked;
}

bool criticalSectionIgnoresItsTimeout()
{
    CCriticalSection section;
    section.Lock(INFINITE);
    std::atomic<bool> trying {false};
    std::atomic<bool> acquired {false};
    bool result = false;
    // The other thread sets trying before it calls Lock, and it sets acquired only after Lock has
    // returned, so acquired shows whether that thread is still blocked.
    std::thread other([&] {
        trying = true;
        result = section.Lock(10);
        acquired = true;
        section.Unlock();
    });
    // This only proves the thread has started; the 60 ms sleep below covers the gap before it is
    // inside Lock.
    while (!trying)
        std::this_thread::yield();
    // Well past the other thread's 10 ms it must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // If the 10 ms timeout were honoured, Lock would already have returned false and set acquired,
    // so this snapshot must be taken while the section is still held here.
    const bool waited = !acquired;
    section.Unlock();
    // Join before reading result and acquired, so the other thread's writes are complete.
    other.join();
    return waited && acquired && result;
}

bool consumedAutoResetEventStaysFlaggedUntilReset()
{
    CEvent event(false);
    // Signal, then the first Lock(0) consumes the signal and the second fails, but IsSignalled
    // still reports true; only Reset clears it.
    event.Signal();
    const bool consumed = event.Lock(0) && !event.Lock(0);
    const bool flagged = event.IsSignalled();
    event.Reset();
    return consumed && flagged && !event.IsSignalled();
}

bool singleLockDestructorSwallowsThrowingUnlock()
{
    ThrowingLock object;
    try {
        // Built with true, the guard locks at once; leaving the try block runs its destructor, and
        // a throw from the object's Unlock must not reach the catch.
        CSingleLock guard(&object, true);
        if (!guard.IsLocked())
            return false;
    } catch (...) {
        return false;
    }
    return true;
}

bool eventUnlockChangesNothing()
{
    CEvent set(true);
    CEvent clear(true);
    set.Signal();
    // Unlock succeeds on both events and changes neither: set stays signalled both by its flag and
    // by its handle, where a zero-timeout wait returns WAIT_OBJECT_0, while clear still times out.
    return set.Unlock() && clear.Unlock() && set.IsSignalled() && !clear.IsSignalled()
        && WaitForSingleObject(set.GetHandle(), 0) == WAIT_OBJECT_0
        && WaitForSingleObject(clear.GetHandle(), 0) == WAIT_TIMEOUT;
}

bool mutexUnlockByNonOwnerFails()
{
    CMutex mutex;
    mutex.Lock(INFINITE);
    bool otherUnlocked = true;
    // A thread that never locked the mutex tries to release it; join so otherUnlocked is read only
    // after it finished.
    std::thread([&] { otherUnlocked = mutex.Unlock(); }).join();
    const bool ownerUnlocked = mutex.Unlock();
    // After the owner's single Unlock the mutex is free, so one more Unlock also fails.
    return !otherUnlocked && ownerUnlocked && !mutex.Unlock();
}

bool mutexHolderLocksAgainAndUnlocksEachTime()
{
    CMutex mutex;
    // The same thread locks twice; the one Unlock below leaves one count held, so the other
    // thread's Lock(0) fails until the second Unlock.
    if (!mutex.Lock(INFINITE) || !mutex.Lock(0))
        return false;
    bool otherLocked = true;
    mutex.Unlock();
    std::thread([&] { otherLocked = mutex.Lock(0); }).join();
    mutex.Unlock();
    bool freeForOthers = false;
    // This thread locks and unlocks, leaving the mutex free before it is destroyed.
    std::thread([&] {
        freeForOthers = mutex.Lock(0);
        mutex.Unlock();
    }).join();
    return !otherLocked && freeForOthers;
}

bool abandonedMutexLockFails()
{
    CMutex mutex;
    // The thread ends while it still holds the lock, which abandons the mutex.
    std::thread([&] { mutex.Lock(INFINITE); }).join();
    const bool locked = mutex.Lock(0);
    // The failed lock still made this thread the owner, as Windows does.
    mutex.Unlock();
    // With that ownership released, the mutex is free again: Lock(0) succeeds and Unlock releases
    // it.
    return !locked && mutex.Lock(0) && mutex.Unlock();
}

bool singleLockTracksItsObject()
{
    CMutex mutex;
    // Built without the lock flag, the guard starts unlocked, and Unlock on an unlocked guard
    // still returns true.
    CSingleLock guard(&mutex);
    if (guard.IsLocked() || !guard.Unlock())
        return false;
    if (!guard.Lock(0) || !guard.IsLocked())
        return false;
    if (!guard.Unlock() || guard.IsLocked())
        return false;
    // UnlockCount(1, nullptr) clears the guard's flag while the mutex stays held; the line below
    // checks this.
    if (!guard.Lock(INFINITE) || !guard.UnlockCount(1, nullptr) || guard.IsLocked())
        return false;
    // UnlockCount did not release the mutex itself.
    return mutex.Unlock() && !mutex.Unlock();
}

bool singleLockOnATimedOutEventStaysUnlocked()
{
    CEvent event(true);
    CSingleLock guard(&event);
    // The event is never signalled, so the guard's Lock(0) times out and the guard must not count
    // itself locked.
    return !guard.Lock(0) && !guard.IsLocked();
}

bool unlockSafelyIgnoresNullAndSwallowsThrows()
{
    CSyncObject* none = nullptr;
    // Both a null holder and a holder of a null pointer must be ignored.
    UnlockSafely(&none);
    UnlockSafely(nullptr);
    ThrowingLock object;
    CSyncObject* held = &object;
    try {
        UnlockSafely(&held);
    } catch (...) {
        return false;
    }
    CMutex mutex;
    mutex.Lock(INFINITE);
    // UnlockSafely on a locked mutex must release it, so the further Unlock fails because this
    // thread no longer owns it.
    held = &mutex;
    UnlockSafely(&held);
    return !mutex.Unlock();
}

} // namespace

TEST(SyncObjects, EdgeCases)
{
    // Each case pairs a rule's text with the helper that checks it, so the loop can name the
    // failing rule.
    const struct {
        const char* rule;
        std::function<bool()> holds;
    } cases[] = {
        {"Lock(0) on an unsignalled event returns false at once", eventLockZeroFailsAtOnce},
        {"Lock(0) on a free mutex returns true", freeMutexLockZeroSucceeds},
        {"a critical section locked with Lock(10) while held elsewhere waits until it is free",
            criticalSectionIgnoresItsTimeout},
        {"an auto-reset event consumed by a wait keeps its signalled flag until Reset",
            consumedAutoResetEventStaysFlaggedUntilReset},
        {"destroying a CSingleLock whose object's Unlock throws does not propagate",
            singleLockDestructorSwallowsThrowingUnlock},
        {"CEvent::Unlock returns true and leaves the event and its flag unchanged", eventUnlockChangesNothing},
        {"a mutex unlocked by a thread that does not hold it fails", mutexUnlockByNonOwnerFails},
        {"a mutex holder may lock again and needs one unlock per lock", mutexHolderLocksAgainAndUnlocksEachTime},
        {"Lock on a mutex abandoned by its ended owner returns false", abandonedMutexLockFails},
        {"CSingleLock unlocks only what it locked and reports being unlocked", singleLockTracksItsObject},
        {"CSingleLock on a timed-out wait is not locked", singleLockOnATimedOutEventStaysUnlocked},
        {"UnlockSafely ignores a null holder and swallows a throwing Unlock", unlockSafelyIgnoresNullAndSwallowsThrows},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the rule to any failure message, and EXPECT_TRUE lets the other cases
        // still run after one fails.
        SCOPED_TRACE(c.rule);
        EXPECT_TRUE(c.holds());
    }
}
