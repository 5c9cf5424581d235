#pragma once

#include "CSyncObject.h"

// Locks one synchronisation object (not owned) for the span of a block; unlocks it on the way out
// if it is still locked, swallowing any exception. Belongs to one thread.
class CSingleLock
{
public:
    // Locks at once, without limit, when initialLock is set.
    explicit CSingleLock(CSyncObject* object, bool initialLock = false);
    virtual ~CSingleLock();
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;

    virtual bool Lock(DWORD timeout);
    virtual bool UnlockCount(LONG count, LONG* previousCount);
    // True when the locker is unlocked afterwards.
    virtual bool Unlock();
    virtual bool IsLocked() const;

private:
    CSyncObject* object;
    bool locked = false;
};

// Unlocks the object that *holder points to, when there is one, swallowing any exception.
void UnlockSafely(CSyncObject** holder);
