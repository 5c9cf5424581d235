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
    // WaitForMultipleObjects on this clock's time: the time-out (INFINITE: none) is measured by it.
    virtual DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) = 0;

    // The clock in use: the system's unless a test replaced it.
    static DeviceClock& Current();
    // Puts clock in place of the current one (not owned); null brings back the system's.
    static void Replace(DeviceClock* clock);
};
