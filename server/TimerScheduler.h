#pragma once

#include <functional>

class QObject;

// Arms the server's single-shot timers. Tests replace it to see what was armed and to fire it
// without waiting.
class TimerScheduler
{
public:
    virtual ~TimerScheduler() = default;

    // Runs the action once after the given time on the context's thread, unless the context is gone.
    virtual void singleShot(int milliseconds, QObject* context, std::function<void()> action);
};
