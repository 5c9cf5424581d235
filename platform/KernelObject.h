#pragma once
// A waitable object behind a HANDLE (event, mutex, thread). Its state is read and changed only
// while the kernel object table's lock is held.

#include "Win32Types.h"

class KernelObject
{
public:
    virtual ~KernelObject() = default;

    // True when a wait by the given thread would be satisfied now.
    virtual bool isSignalled(DWORD threadId) const = 0;

    // Takes the object for the given thread's satisfied wait (an auto-reset event resets, a mutex
    // gains its owner). Returns true when the object was abandoned by an owner that ended.
    virtual bool acquire(DWORD threadId) = 0;
};
