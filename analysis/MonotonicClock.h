#pragma once

#include <QtGlobal>

// Milliseconds on a clock that never jumps. Tests replace it to make time pass at will.
class MonotonicClock
{
public:
    virtual ~MonotonicClock() = default;
    virtual qint64 nowMs() const;
};
