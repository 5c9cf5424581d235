#pragma once
// A waitable object behind a HANDLE (event, mutex, thread). Its state and its list of waiting
// threads are read and changed only while the kernel object table's lock is held.

#include "Win32Types.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

// One thread's wait on one or several objects.
struct KernelWaiter {
    std::condition_variable wake;
};

class KernelObject
{
public:
    virtual ~KernelObject() = default;

    // True when a wait by the given thread would be satisfied now.
    virtual bool isSignalled(DWORD threadId) const = 0;

    // Takes the object for the given thread's satisfied wait (an auto-reset event resets, a mutex
    // gains its owner). Returns true when the object was abandoned by an owner that ended.
    virtual bool acquire(DWORD threadId) = 0;

    void addWaiter(KernelWaiter* waiter) { waiters.push_back(waiter); }
    void removeWaiter(KernelWaiter* waiter) { waiters.erase(std::find(waiters.begin(), waiters.end(), waiter)); }

    // Called after the object may have become signalled: every thread waiting on it looks again.
    void wakeWaiters() const
    {
        for (KernelWaiter* waiter : waiters)
            waiter->wake.notify_one();
    }

private:
    std::vector<KernelWaiter*> waiters;
};
