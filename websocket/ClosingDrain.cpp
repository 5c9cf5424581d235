#include "ClosingDrain.h"

#include "ReceiveTurns.h"

#include <QTcpSocket>
#include <sys/socket.h>

namespace QtWebsocket {

ClosingDrain::ClosingDrain(QTcpSocket* tcpSocket, const std::shared_ptr<WsClock>& clock, int timeoutMs)
    : socket(tcpSocket)
{
    socket->setParent(this);
    // A peer that keeps sending is read a bounded amount per turn of the event loop, like any.
    socket->setReadBufferSize(ReceiveTurns::ReadAheadBytes);
    connect(socket, &QTcpSocket::readyRead, this, &ClosingDrain::discardInput);
    connect(socket, &QTcpSocket::bytesWritten, this, &ClosingDrain::endSendingOnceWritten);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    clock->singleShot(timeoutMs, this, [this] {
        socket->abort();
        deleteLater();
    });
    discardInput();
    endSendingOnceWritten();
}

void ClosingDrain::discardInput()
{
    char dropped[16384];
    while (socket->read(dropped, sizeof dropped) > 0) {
    }
    // The peer closed: nothing is unread any more, so closing sends no reset.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}

void ClosingDrain::endSendingOnceWritten()
{
    if (sendingEnded || socket->bytesToWrite() > 0)
        return;
    sendingEnded = true;
    // The end of our stream tells the peer that nothing follows the close frame, so it closes.
    ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
}

} // namespace QtWebsocket
