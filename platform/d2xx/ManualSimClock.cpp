/*
 * Keeps plate time in one atomic that only moves forward. passTime jumps straight to the end of a
 * wait instead of blocking, and moveTo never sets an earlier time.
 */
#include "ManualSimClock.h"

namespace talvon::sim {

Nanos ManualSimClock::now() const
{
    return current.load();
}

void ManualSimClock::passTime(std::unique_lock<std::mutex>&, std::condition_variable&, Nanos until)
{
    // A wait with no end leaves the time as it is and returns at once; the lock and condition
    // variable are not used.
    if (until != kNever)
        moveTo(until);
}

bool ManualSimClock::moveTo(Nanos time)
{
    Nanos seen = current.load();
    // At 500, moveTo(300) changes nothing; concurrent moveTo(700) and moveTo(600) end at 700. The
    // result is true either way.
    while (time > seen && !current.compare_exchange_weak(seen, time)) {
    }
    return true;
}

} // namespace talvon::sim
