#pragma once

#include "MonotonicClock.h"

#include <atomic>

// A clock that moves only when the test says so.
class ManualClock : public MonotonicClock
{
public:
    qint64 nowMs() const override { return now; }
    void advance(qint64 milliseconds) { now += milliseconds; }

private:
    std::atomic<qint64> now {1000000};
};
