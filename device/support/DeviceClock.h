#pragma once
// The library's time: the tick count, the performance counter, sleeping and waits with a time-out.
// Every timing rule of the library reads this clock, so that tests can replace it and make rules
// fire without waiting.

#include "SyncApi.h"

class DeviceClock
{
public:
    virtual ~DeviceClock() = default;

    virtual DWORD TickCount() = 0;
    virtual LONGLONG PerformanceCounter() = 0;
    virtual LONGLONG PerformanceFrequency() = 0;
    virtual void Sleep(DWORD milliseconds) = 0;
    // WaitForMultipleObjects with the time-out (INFINITE: none) measured on this clock. Unless a
    // clock knows better, it looks at the objects once every millisecond that it sleeps.
    virtual DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);

    // The clock in use: the system's unless a test replaced it.
    static DeviceClock& Current();
    // Puts clock in place of the current one (not owned); null brings back the system's.
    static void Replace(DeviceClock* clock);
};
