#pragma once

#include "DeviceClock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// The library's clock for tests, in place while it lives. Its time moves only while the library
// waits on it: a sleep or a wait with a time-out steps the time on one millisecond at a time
// (until the wait's objects are signalled or its time has run out), and each step is passed on
// to `onStep` (the simulated plates follow it). Rules of many seconds thus fire at once, and the
// plates deliver exactly as much as the library has waited for. With a speed above 0 the time
// runs at most that many times faster than the machine's.
//
// Threads may take roles, each until it ends. While a thread drives the time, only its waits
// step it; the waits of other threads wait for the time to pass. A following thread's waits
// without a time-out count as idle once nothing they wait for is signalled, and the driver steps
// only while every follower is idle, so the work it hands a follower is done within the same
// millisecond. The run of the time then depends on no thread's scheduling.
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
    DWORD WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) override;

    // From now until a thread drives the time, waits do not step it (called before the thread
    // that will drive it is started, so that the waits of the thread starting it do not); false
    // takes that back when no such thread came.
    void AwaitDriver(bool await);
    void DriveFromThisThread();
    void FollowFromThisThread();

    struct Roles;

private:
    void Step();
    bool MayStep();
    // Waits a little for another thread to step the time.
    void WaitForStep();

    std::atomic<DWORD> now {1000};
    const DWORD start = now;
    const double speed;
    const std::function<void(DWORD)> onStep;
    const std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
    const std::shared_ptr<Roles> roles;
};
