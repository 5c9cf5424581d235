#pragma once
// Win32 threads: creation (suspended if asked), resuming, priorities and the thread id. A thread
// handle is signalled when the thread has ended. Priorities are applied as the thread's nice
// value, as far as the process may; raising above normal usually needs privileges that a service
// here does not have, so the priority is then only recorded.

#include "Win32Types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

constexpr DWORD CREATE_SUSPENDED = 0x00000004u;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Starts routine(parameter) on a new thread, or holds it until ResumeThread when flags has
// CREATE_SUSPENDED. The stack size is the system's. Stores the new thread's id in threadId when
// that is not null. Null on failure.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
    void* parameter, DWORD flags, DWORD* threadId);

// Lowers the thread's suspend count; the thread runs when it reaches 0. Returns the previous count,
// or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE thread);

// One of the THREAD_PRIORITY_ values; others fail with ERROR_INVALID_PARAMETER.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

DWORD GetCurrentThreadId();
