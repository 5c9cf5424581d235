/*
 * Holds the kernel handle that events and mutexes share; the base Lock waits on it, and the
 * destructor closes it.
 */
#include "CSyncObject.h"

CSyncObject::~CSyncObject()
{
    ReleaseHandle();
}

bool CSyncObject::Lock(DWORD timeout)
{
    return WaitForSingleObject(handle, timeout) == WAIT_OBJECT_0;
}

bool CSyncObject::UnlockCount(LONG, LONG*)
{
    return true;
}

void CSyncObject::ReleaseHandle()
{
    if (handle) {
        CloseHandle(handle);
        handle = nullptr;
    }
}
