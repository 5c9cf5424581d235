#pragma once

#include "DeviceClock.h"

#include <atomic>
#include <chrono>
#include <functional>

// The library's clock for tests, in place while it lives. Its time moves only while the library
// waits on it: a sleep or a wait with a time-out steps the time on one millisecond at a time
// (until the wait's objects are signalled or its time has run out), and each step is passed on
// to `onStep` (the simulated plates follow it). Rules of many seconds thus fire at once, and the
// plates deliver exactly as much as the library has waited for. With a speed above 0 the time
// runs at most that many times faster than the machine's.
class SteppedClock : public DeviceClock
{
public:
    explicit SteppedClock(double speed = 0.0, std::function<void(DWORD milliseconds)> onStep = {});
    ~SteppedClock() override;
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

    DWORD TickCount() override { return now; }
    // Counts milliseconds.
    LONGLONG PerformanceCounter() override { return now; }
    LONGLONG PerformanceFrequency() override { return 1000; }
    void Sleep(DWORD milliseconds) override;

private:
    void Step();

    std::atomic<DWORD> now {1000};
    const DWORD start = now;
    const double speed;
    const std::function<void(DWORD)> onStep;
    const std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
};

// Polls done every millisecond of the machine's time until it holds, for at most limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
