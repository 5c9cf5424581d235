#pragma once
// Win32 events, mutexes, waits on one or several handles, and handle closing. Named objects are
// not supported: every name must be null.

#include "Win32Types.h"

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// An event, manual-reset or auto-reset, in the given initial state; null on failure.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A mutex, owned by the calling thread when initialOwner is set; null on failure. The owner may
// take it again; each take needs its own release.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

// Waits until the object is signalled, at most milliseconds (INFINITE: no limit).
// WAIT_OBJECT_0, WAIT_ABANDONED_0 (a mutex whose owner ended without releasing it, now owned by
// the caller), WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Waits for any (the lowest signalled index wins: WAIT_OBJECT_0 + index) or all of up to
// MAXIMUM_WAIT_OBJECTS objects. A wait for all takes every object at once when all are
// signalled together, or none of them.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

BOOL CloseHandle(HANDLE handle);
