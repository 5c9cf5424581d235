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
    QTimer::singleShot(milliseconds, context, std::move(action));
}

std::shared_ptr<WsClock> WsClock::system()
{
    static const std::shared_ptr<WsClock> clock = std::make_shared<WsClock>();
    return clock;
}

} // namespace QtWebsocket
