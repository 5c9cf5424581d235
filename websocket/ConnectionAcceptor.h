#pragma once

#include "WsClock.h"

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace QtWebsocket {

// Accepts the connections of a listening socket in Qt's place: at the process's descriptor
// limit Qt retries the failing accept for as long as the limit holds, spinning a core while the
// clients wait. Here the connections that wait then are accepted with a descriptor kept in
// reserve and closed at once, and accepting pauses for PauseMs before it is tried again.
class ConnectionAcceptor : public QObject
{
    Q_OBJECT
public:
    static constexpr int PauseMs = 100;

    ConnectionAcceptor(qintptr listeningDescriptor, std::shared_ptr<WsClock> clock, QObject* parent = nullptr);
    ~ConnectionAcceptor() override;

    void setClock(std::shared_ptr<WsClock> value) { clock = std::move(value); }

signals:
    // A connected descriptor, now the receiver's.
    void accepted(qintptr descriptor);
    // Once per time at the limit: from the first accept that fails for want of descriptors to
    // the next connection taken.
    void limitReached();

private:
    void acceptWaiting();
    // Accepts and closes what waits, through the reserve's descriptor.
    void shedWaiting();
    void pause();
    void openReserve();

    qintptr listening;
    std::shared_ptr<WsClock> clock;
    QSocketNotifier notifier;
    int reserve = -1;
    bool atLimit = false;
};

} // namespace QtWebsocket
