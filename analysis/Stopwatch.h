#pragma once

#include "MonotonicClock.h"

// A millisecond stopwatch that is either running or null.
class Stopwatch
{
public:
    explicit Stopwatch(const MonotonicClock& clock);

    void start();
    void invalidate();
    bool isNull() const { return !running; }
    qint64 elapsedMs() const;

private:
    const MonotonicClock* clock;
    qint64 startedAt = 0;
    bool running = false;
};
