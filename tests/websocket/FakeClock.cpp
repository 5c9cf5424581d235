/*
 * Holds time-outs until the test calls advance, then runs each one that has fallen due, earliest
 * first, and skips those whose context object is gone.
 */
#include "FakeClock.h"

#include <algorithm>

void FakeClock::singleShot(int milliseconds, QObject* context, std::function<void()> action)
{
    timers.push_back({elapsed + milliseconds, context, std::move(action)});
}

void FakeClock::advance(int milliseconds)
{
    elapsed += milliseconds;
    epochMs += static_cast<quint64>(milliseconds);
    // The time of day wraps after 86,400,000 ms; for example 86,399,000 advanced by 2,000 gives
    // 1,000.
    dayMs = (dayMs + milliseconds) % 86400000;
    // The list is searched again after each run, so a timer that an action adds and that is
    // already due also runs in this call.
    for (;;) {
        const auto due = std::min_element(timers.begin(), timers.end(),
            [](const Timer& a, const Timer& b) { return a.due < b.due; });
        if (due == timers.end() || due->due > elapsed)
            return;
        Timer timer = std::move(*due);
        timers.erase(due);
        if (timer.context)
            timer.action();
    }
}
