#pragma once

class QObject;

// Arms the server's single-shot timers. Tests replace it to see what was armed and to fire it
// without waiting.
class TimerScheduler
{
public:
    virtual ~TimerScheduler() = default;

    // Invokes the receiver's slot (by name, as SLOT() gives it) once after the given time.
    virtual void singleShot(int milliseconds, QObject* receiver, const char* slot);
};
