/*
 * Tracks whether its object is held: Lock records the wait's result, and each unlock clears the
 * flag only when the object reports success.
 */
#include "CSingleLock.h"

CSingleLock::CSingleLock(CSyncObject* guarded, bool initialLock) : object(guarded)
{
    if (initialLock)
        Lock(INFINITE);
}

CSingleLock::~CSingleLock()
{
    // The destructor must not throw, so any exception from the unlock is swallowed.
    if (!locked)
        return;
    try {
        Unlock();
    } catch (...) {
    }
}

bool CSingleLock::Lock(DWORD timeout)
{
    locked = object->Lock(timeout);
    return locked;
}

bool CSingleLock::UnlockCount(LONG count, LONG* previousCount)
{
    if (locked && object->UnlockCount(count, previousCount))
        locked = false;
    return !locked;
}

bool CSingleLock::Unlock()
{
    if (locked && object->Unlock())
        locked = false;
    return !locked;
}

bool CSingleLock::IsLocked() const
{
    return locked;
}

void UnlockSafely(CSyncObject** holder)
{
    // A null holder or null object is ignored.
    if (holder == nullptr || *holder == nullptr)
        return;
    try {
        (*holder)->Unlock();
    } catch (...) {
    }
}
