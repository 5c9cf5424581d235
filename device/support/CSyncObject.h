#pragma once
// The base of the library's locks and events. Callers always go through the virtual operations,
// so that one locker (CSingleLock) serves every kind.

#include "SyncApi.h"

class CSyncObject
{
public:
    virtual ~CSyncObject();
    CSyncObject(const CSyncObject&) = delete;
    CSyncObject& operator=(const CSyncObject&) = delete;

    // Waits for the object at most timeout milliseconds (INFINITE: no limit). True only when the
    // object was signalled; a time-out, an abandoned mutex or a failed wait give false.
    virtual bool Lock(DWORD timeout);
    virtual bool UnlockCount(LONG count, LONG* previousCount);
    virtual bool Unlock() = 0;

    // The kernel handle, for waits on several objects; null for a critical section.
    HANDLE GetHandle() const { return handle; }

protected:
    CSyncObject() = default;
    // Closes the handle of a constructor that is about to fail.
    void ReleaseHandle();

    HANDLE handle = nullptr;
};
