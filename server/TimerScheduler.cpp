#include "TimerScheduler.h"

#include <QTimer>

void TimerScheduler::singleShot(int milliseconds, QObject* receiver, const char* slot)
{
    QTimer::singleShot(milliseconds, receiver, slot);
}
