/*
 * Emulates Win32 events and mutexes as kernel objects kept in a shared handle table, with every
 * state change and wait made under the table's single lock. An object reports whether a given
 * thread may take it (isSignalled) and then applies the take (acquire); for a mutex, acquire also
 * says whether the mutex had been abandoned. WaitForMultipleObjects registers a waiter on each
 * object, checks them, and sleeps on the waiter's condition variable until woken or timed out,
 * then checks again. Each thread keeps a list of the mutexes it owns, so that its exit abandons
 * them.
 */
#include "SyncApi.h"

#include "KernelObjectTable.h"
#include "ProcessApi.h"
#include "ThreadApi.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

namespace {

// A take clears an auto-reset event, so of several waiters woken by SetEvent only the first to
// recheck under the lock goes through. A manual-reset event stays set until ResetEvent. Taking an
// event never reports abandonment.
class EventObject : public KernelObject
{
public:
    EventObject(bool manual, bool initial) : manualReset(manual), signalled(initial) {}

    bool isSignalled(DWORD) const override { return signalled; }
    bool acquire(DWORD) override
    {
        if (!manualReset)
            signalled = false;
        return false;
    }

    const bool manualReset;
    bool signalled;
};

class MutexObject;

// The mutexes a thread owns, so that they become abandoned when the thread ends.
class OwnedMutexes
{
public:
    ~OwnedMutexes();
    void add(const std::shared_ptr<MutexObject>& mutex) { held.push_back(mutex); }
    void remove(const MutexObject* mutex);

private:
    // Weak references, so a mutex destroyed after its last handle closes is skipped at thread exit
    // rather than kept alive by this list.
    std::vector<std::weak_ptr<MutexObject>> held;
};

// Built on a thread's first use and destroyed at its exit; that destructor is what abandons the
// mutexes still owned.
thread_local OwnedMutexes ownedMutexes;
// Set once the thread's list is gone (the main thread's goes before the process's static objects
// that may still lock mutexes); trivially destructible, so it can be read at any time.
thread_local bool ownedListGone = false;

class MutexObject : public KernelObject, public std::enable_shared_from_this<MutexObject>
{
public:
    // The mutex counts as signalled when it is free or already owned by the asking thread, so an
    // owner can take it again without blocking.
    bool isSignalled(DWORD threadId) const override { return owner == 0 || owner == threadId; }

    bool acquire(DWORD threadId) override
    {
        // A repeat take by the owner only counts up, and each count needs its own ReleaseMutex.
        if (owner == threadId) {
            ++count;
            return false;
        }
        owner = threadId;
        count = 1;
        // Once the thread's list is gone, the mutex is still taken but will not be abandoned at
        // thread exit.
        if (!ownedListGone)
            ownedMutexes.add(shared_from_this());
        // The abandoned flag is reported once, to the next thread that takes ownership, and then
        // cleared.
        const bool wasAbandoned = abandoned;
        abandoned = false;
        return wasAbandoned;
    }

    bool release(DWORD threadId)
    {
        if (owner != threadId)
            return false;
        // Example: a mutex taken twice drops to count 1 on the first release and stays owned; the
        // second release frees it and wakes its waiters.
        if (--count == 0) {
            owner = 0;
            if (!ownedListGone)
                ownedMutexes.remove(this);
            wakeWaiters();
        }
        return true;
    }

    void abandon(DWORD threadId)
    {
        // Only a mutex the ending thread still owns is abandoned, and its count is dropped
        // whatever the recursion depth.
        if (owner != threadId)
            return;
        owner = 0;
        count = 0;
        abandoned = true;
        wakeWaiters();
    }

private:
    DWORD owner = 0;
    DWORD count = 0;
    bool abandoned = false;
};

OwnedMutexes::~OwnedMutexes()
{
    const DWORD self = GetCurrentThreadId();
    // The table lock guards every mutex's owner and count, and it is held while each one is
    // abandoned.
    std::lock_guard<std::mutex> guard(kernel::lock());
    for (const auto& entry : held) {
        if (const auto mutex = entry.lock())
            mutex->abandon(self);
    }
    // Set after the loop, so later acquire and release calls on this thread stop using the
    // destroyed list.
    ownedListGone = true;
}

void OwnedMutexes::remove(const MutexObject* mutex)
{
    // Entries whose mutex no longer exists are dropped in the same pass.
    held.erase(std::remove_if(held.begin(), held.end(),
                   [mutex](const auto& entry) { return entry.expired() || entry.lock().get() == mutex; }),
        held.end());
}

// Enters a waiter in the lists of the objects it waits on for the span of the wait.
class WaitRegistration
{
public:
    // Holds a reference to the caller's vector, which must outlive it. In WaitForMultipleObjects
    // it is declared after that vector and after the lock guard, so it unregisters first and still
    // under the lock.
    WaitRegistration(const std::vector<std::shared_ptr<KernelObject>>& waitedOn, KernelWaiter* waiter)
        : objects(waitedOn), self(waiter)
    {
        for (const auto& object : objects)
            object->addWaiter(self);
    }
    ~WaitRegistration()
    {
        for (const auto& object : objects)
            object->removeWaiter(self);
    }

private:
    const std::vector<std::shared_ptr<KernelObject>>& objects;
    KernelWaiter* const self;
};

HANDLE insertObject(std::shared_ptr<KernelObject> object)
{
    std::lock_guard<std::mutex> guard(kernel::lock());
    return kernel::insert(std::move(object));
}

// Only unnamed objects are created; any name fails with ERROR_INVALID_PARAMETER.
bool validName(LPCSTR name)
{
    if (name == nullptr)
        return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

BOOL setEventState(HANDLE handle, bool signalled)
{
    std::lock_guard<std::mutex> guard(kernel::lock());
    const auto event = kernel::findAs<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Setting wakes the waiters to recheck; resetting wakes none, since no wait can newly succeed
    // from it.
    event->signalled = signalled;
    if (signalled)
        event->wakeWaiters();
    return TRUE;
}

} // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    if (!validName(name))
        return nullptr;
    try {
        return insertObject(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL SetEvent(HANDLE event)
{
    return setEventState(event, true);
}

BOOL ResetEvent(HANDLE event)
{
    return setEventState(event, false);
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name)
{
    if (!validName(name))
        return nullptr;
    try {
        const auto mutex = std::make_shared<MutexObject>();
        std::lock_guard<std::mutex> guard(kernel::lock());
        // The mutex is taken under the lock and before its handle exists, so no other thread can
        // ever see it unowned.
        if (initialOwner)
            mutex->acquire(GetCurrentThreadId());
        return kernel::insert(mutex);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL ReleaseMutex(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(kernel::lock());
    const auto mutex = kernel::findAs<MutexObject>(handle);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A mutex owned by another thread, or by none, gives ERROR_NOT_OWNER.
    if (!mutex->release(GetCurrentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    const DWORD threadId = GetCurrentThreadId();
    std::unique_lock<std::mutex> guard(kernel::lock());
    // The vector keeps its own references, so a handle closed during the wait does not destroy the
    // object being waited on.
    std::vector<std::shared_ptr<KernelObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = kernel::find(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Taking one object twice in a wait for all has no meaning.
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }

    KernelWaiter self;
    const WaitRegistration registration(objects, &self);
    // For INFINITE the deadline is computed but never used. A timeout of 0 checks the objects once
    // and returns WAIT_TIMEOUT when none is ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (waitAll) {
            const bool allSignalled = std::all_of(
                objects.begin(), objects.end(), [threadId](const auto& object) { return object->isSignalled(threadId); });
            if (allSignalled) {
                DWORD result = WAIT_OBJECT_0;
                for (DWORD i = 0; i < count; ++i) {
                    // Every object is taken, but the result names only the lowest abandoned index:
                    // with mutexes 2 and 5 abandoned it is WAIT_ABANDONED_0 + 2, which is 0x82.
                    if (objects[i]->acquire(threadId) && result == WAIT_OBJECT_0)
                        result = WAIT_ABANDONED_0 + i;
                }
                return result;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                // Only the first signalled object in handle order is taken. For example, an
                // abandoned mutex at index 3 gives 0x83.
                if (objects[i]->isSignalled(threadId))
                    return (objects[i]->acquire(threadId) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
            }
        }
        // Both waits release the lock while asleep and retake it before the loop rechecks every
        // object, so a spurious or shared wake-up just loops again.
        if (milliseconds == INFINITE)
            self.wake.wait(guard);
        else if (std::chrono::steady_clock::now() >= deadline)
            return WAIT_TIMEOUT;
        else
            self.wake.wait_until(guard, deadline);
    }
}

BOOL CloseHandle(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(kernel::lock());
    // Only the handle's table entry goes; a wait already holding the object keeps it.
    if (!kernel::erase(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
