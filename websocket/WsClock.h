#pragma once

#include <QtGlobal>
#include <functional>
#include <memory>

class QObject;

namespace QtWebsocket {

// The transport's clocks and time-outs. Tests replace it to set the time and to fire time-outs
// without waiting.
class WsClock
{
public:
    virtual ~WsClock() = default;

    // Milliseconds since 1970-01-01 00:00 UTC.
    virtual quint64 msecsSinceEpoch() const;
    // Milliseconds since local midnight.
    virtual int msecsSinceMidnight() const;
    // Runs the action once after the time, unless the context has been destroyed by then.
    virtual void singleShot(int milliseconds, QObject* context, std::function<void()> action);

    // The real clock, shared by everything that is given no other.
    static std::shared_ptr<WsClock> system();
};

} // namespace QtWebsocket
