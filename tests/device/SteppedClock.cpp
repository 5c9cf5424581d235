#include "SteppedClock.h"

#include <thread>

SteppedClock::SteppedClock(double speed, std::function<void(DWORD)> onStep)
    : speed(speed)
    , onStep(std::move(onStep))
{
    DeviceClock::Replace(this);
}

SteppedClock::~SteppedClock()
{
    DeviceClock::Replace(nullptr);
}

void SteppedClock::Step()
{
    if (speed > 0.0) {
        const auto due = realStart + std::chrono::duration<double, std::milli>((now - start) / speed);
        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
    }
    ++now;
    if (onStep)
        onStep(1);
}

void SteppedClock::Sleep(DWORD milliseconds)
{
    const DWORD until = now + milliseconds;
    while (static_cast<LONG>(until - now) > 0)
        Step();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
