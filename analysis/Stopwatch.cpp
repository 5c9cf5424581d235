/*
 * Measures elapsed milliseconds on a borrowed clock, which must outlive the stopwatch.
 */
#include "Stopwatch.h"

Stopwatch::Stopwatch(const MonotonicClock& sourceClock)
    : clock(&sourceClock)
{
}

void Stopwatch::start()
{
    startedAt = clock->nowMs();
    running = true;
}

void Stopwatch::invalidate()
{
    running = false;
}

qint64 Stopwatch::elapsedMs() const
{
    // A null stopwatch reads 0.
    return running ? clock->nowMs() - startedAt : 0;
}
