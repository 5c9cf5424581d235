/*
 * Steady-clock time since its epoch, truncated to whole milliseconds.
 */
#include "MonotonicClock.h"

#include <chrono>

qint64 MonotonicClock::nowMs() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
