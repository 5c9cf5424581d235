/*
 * Wraps a Windows critical section, created by the constructor, deleted by the destructor, entered
 * and left by Lock and Unlock.
 */
#include "CCriticalSection.h"

CCriticalSection::CCriticalSection()
{
    InitializeCriticalSection(&section);
}

CCriticalSection::~CCriticalSection()
{
    DeleteCriticalSection(&section);
}

bool CCriticalSection::Lock(DWORD)
{
    EnterCriticalSection(&section);
    return true;
}

bool CCriticalSection::Unlock()
{
    LeaveCriticalSection(&section);
    return true;
}
