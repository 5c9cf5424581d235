#include "WirePair.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <sys/ioctl.h>

namespace {
constexpr int WaitLimitMs = 2000;
}

WirePair::WirePair()
{
    listener.listen(QHostAddress::LocalHost, 0);
    peer = std::make_unique<Peer>(listener.serverPort());
    listener.waitForNewConnection(WaitLimitMs);
    server = listener.nextPendingConnection();
}

void WirePair::send(const QByteArray& bytes)
{
    if (!peer->send(bytes))
        return;
    QElapsedTimer timer;
    timer.start();
    while (server && server->state() == QAbstractSocket::ConnectedState && timer.elapsed() < WaitLimitMs) {
        server->waitForReadyRead(WaitLimitMs);
        // Done once the kernel holds nothing more for the server side.
        int unread = 0;
        if (!server || server->socketDescriptor() < 0
            || ::ioctl(static_cast<int>(server->socketDescriptor()), FIONREAD, &unread) != 0 || unread == 0)
            return;
    }
}

QByteArray WirePair::receive(qsizetype minBytes)
{
    return peer->receiveUntil([minBytes](const QByteArray& received) { return received.size() >= minBytes; },
        [this] {
            if (server)
                server->flush();
            QCoreApplication::processEvents();
        });
}
