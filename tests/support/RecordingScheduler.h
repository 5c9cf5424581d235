#pragma once

#include "TimerScheduler.h"

#include <functional>
#include <vector>

// Records the timers armed through it; the test fires them.
class RecordingScheduler : public TimerScheduler
{
public:
    struct Armed {
        int milliseconds;
        QObject* context;
        std::function<void()> action;
    };

    void singleShot(int milliseconds, QObject* context, std::function<void()> action) override
    {
        armed.push_back({milliseconds, context, std::move(action)});
    }

    // Fires and forgets every timer armed so far.
    void fireAll()
    {
        std::vector<Armed> due;
        due.swap(armed);
        for (Armed& timer : due)
            timer.action();
    }

    std::vector<Armed> armed;
};
