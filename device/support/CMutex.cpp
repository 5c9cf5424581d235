/*
 * Creates an unowned Windows mutex; Unlock releases one level of ownership.
 */
#include "CMutex.h"

CMutex::CMutex()
{
    handle = CreateMutexA(nullptr, FALSE, nullptr);
    if (!handle)
        throw 0;
}

bool CMutex::Unlock()
{
    return ReleaseMutex(handle) != FALSE;
}
