#pragma once

#include "WsClock.h"

#include <QObject>
#include <memory>

class QTcpSocket;

namespace QtWebsocket {

// A connection that was failed while its peer may still be sending. Closing a socket that has
// unread data resets it, and the reset can destroy the close frame before the peer reads it; so
// the drain reads and drops what comes, ends its own sending once the close frame is out, and
// closes when the peer does, or after the time-out. It owns the socket and deletes itself.
class ClosingDrain : public QObject
{
    Q_OBJECT
public:
    ClosingDrain(QTcpSocket* socket, const std::shared_ptr<WsClock>& clock, int timeoutMs);

private:
    void discardInput();
    void endSendingOnceWritten();

    QTcpSocket* socket;
    bool sendingEnded = false;
};

} // namespace QtWebsocket
