#pragma once

#include "WsClock.h"

#include <QPointer>
#include <vector>

// A clock that stands still until the test moves it; time-outs fire when it does.
class FakeClock : public QtWebsocket::WsClock
{
public:
    quint64 msecsSinceEpoch() const override { return epochMs; }
    int msecsSinceMidnight() const override { return dayMs; }
    void singleShot(int milliseconds, QObject* context, std::function<void()> action) override;

    // Moves both clocks on and runs the time-outs that fall due, earliest first.
    void advance(int milliseconds);

    quint64 epochMs = 1700000000000;
    int dayMs = 0;

private:
    struct Timer {
        qint64 due;
        QPointer<QObject> context;
        std::function<void()> action;
    };
    std::vector<Timer> timers;
    qint64 elapsed = 0;
};
