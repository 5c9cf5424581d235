/*
 * Gives plate time as nanoseconds on the steady clock since construction, and sleeps on a
 * condition variable until a given plate time.
 */
#include "RealSimClock.h"

namespace talvon::sim {

RealSimClock::RealSimClock()
    : origin(std::chrono::steady_clock::now())
{
}

Nanos RealSimClock::now() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin).count();
}

void RealSimClock::passTime(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Nanos until)
{
    if (until == kNever)
        wake.wait(lock);
    else
        wake.wait_until(lock, origin + std::chrono::nanoseconds(until));
}

bool RealSimClock::moveTo(Nanos)
{
    // Real time cannot be set, so a move is refused.
    return false;
}

} // namespace talvon::sim
