#include "WsClock.h"

#include <QDateTime>
#include <QTime>
#include <QTimer>

namespace QtWebsocket {

quint64 WsClock::msecsSinceEpoch() const
{
    return static_cast<quint64>(QDateTime::currentMSecsSinceEpoch());
}

int WsClock::msecsSinceMidnight() const
{
    return QTime::currentTime().msecsSinceStartOfDay();
}

void WsClock::singleShot(int milliseconds, QObject* context, std::function<void()> action)
{
    // A timer owned by its context goes with it. Qt's own single shots live on until they fire,
    // which after thousands of short connections holds their memory for the whole timeout.
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, context, [timer, action = std::move(action)] {
        timer->deleteLater();
        action();
    });
    timer->start(milliseconds);
}

std::shared_ptr<WsClock> WsClock::system()
{
    static const std::shared_ptr<WsClock> clock = std::make_shared<WsClock>();
    return clock;
}

} // namespace QtWebsocket
