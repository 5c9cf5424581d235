/*
 * Supplies the system's clock and lets a test swap in another: Current hands out the clock set by
 * Replace, or else one SystemClock made on first use. The default WaitForObjects polls with zero
 * time-outs and times itself on the object's own TickCount and Sleep, so a replacement clock
 * decides when a wait ends.
 */
#include "DeviceClock.h"

#include "TimeApi.h"

#include <atomic>

namespace {

class SystemClock : public DeviceClock
{
public:
    DWORD TickCount() override { return GetTickCount(); }

    LONGLONG PerformanceCounter() override
    {
        LARGE_INTEGER value {};
        QueryPerformanceCounter(&value);
        return value.QuadPart;
    }

    LONGLONG PerformanceFrequency() override
    {
        LARGE_INTEGER value {};
        QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }

    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }

    DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) override
    {
        return WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, milliseconds);
    }
};

std::atomic<DeviceClock*> replacement {nullptr};

} // namespace

DWORD DeviceClock::WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds)
{
    if (milliseconds == INFINITE)
        return WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, INFINITE);
    const DWORD start = TickCount();
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, 0);
        // Unsigned subtraction survives the tick count wrapping: a start of 0xFFFFFFF0 and a now
        // of 0x10 give 32 ms elapsed.
        if (woke != WAIT_TIMEOUT || TickCount() - start >= milliseconds)
            return woke;
        Sleep(1);
    }
}

DeviceClock& DeviceClock::Current()
{
    static SystemClock systemClock;
    // Read once, so the null check and the return use the same pointer.
    DeviceClock* replaced = replacement;
    return replaced ? *replaced : systemClock;
}

void DeviceClock::Replace(DeviceClock* clock)
{
    replacement = clock;
}
