#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace talvon::sim {

// Plate time: nanoseconds since the simulated world began.
using Nanos = std::int64_t;
constexpr Nanos kNanosPerMs = 1000000;
constexpr Nanos kNanosPerSecond = 1000000000;
constexpr Nanos kNever = std::numeric_limits<Nanos>::max();

inline Nanos secondsToNanos(double seconds)
{
    return static_cast<Nanos>(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5));
}

inline double nanosToSeconds(Nanos t)
{
    return static_cast<double>(t) * 1e-9;
}

// The simulated plates' clock. The real clock follows the machine's steady clock; a manual clock
// stands still until it is moved, and lets waits pass at once, so tests never sleep.
class SimClock
{
public:
    virtual ~SimClock() = default;

    virtual Nanos now() const = 0;

    // Lets time pass until `until`, or less when `wake` is notified first. Called with `lock` held.
    virtual void passTime(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Nanos until) = 0;

    // Moves a manual clock forward to `time` (never back); false for a clock that cannot be moved.
    virtual bool moveTo(Nanos time) = 0;
};

} // namespace talvon::sim
