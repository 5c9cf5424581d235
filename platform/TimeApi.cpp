/*
 * Backs the tick count and the performance counter with CLOCK_MONOTONIC, read in nanoseconds, so
 * the counter's frequency is always 10^9 counts per second.
 */
#include "TimeApi.h"

#include "ProcessApi.h"

#include <chrono>
#include <thread>
#include <time.h>

namespace {

constexpr LONGLONG nanosecondsPerSecond = 1000000000;

LONGLONG monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<LONGLONG>(now.tv_sec) * nanosecondsPerSecond + now.tv_nsec;
}

} // namespace

DWORD GetTickCount()
{
    // Truncated to 32 bits: 4,294,967,296 ms reads as 0, and 4,294,967,300 ms reads as 4.
    return static_cast<DWORD>(static_cast<std::uint64_t>(monotonicNanoseconds() / 1000000));
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = monotonicNanoseconds();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    frequency->QuadPart = nanosecondsPerSecond;
    return TRUE;
}

void Sleep(DWORD milliseconds)
{
    // The full count is passed on; Sleep(0) returns at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
