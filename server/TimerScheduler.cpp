/*
 * Forwards each request unchanged to QTimer's single-shot with context.
 */
#include "TimerScheduler.h"

#include <QTimer>

void TimerScheduler::singleShot(int milliseconds, QObject* context, std::function<void()> action)
{
    QTimer::singleShot(milliseconds, context, std::move(action));
}
