#include "WirePair.h"

#include "ReceiveTurns.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <sys/ioctl.h>

namespace {
constexpr int WaitLimitMs = 2000;
}

using QtWebsocket::ReceiveTurns;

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
        QCoreApplication::processEvents();
        // Done once neither the kernel nor the socket holds anything more for the server side.
        int unread = 0;
        if (!server || server->socketDescriptor() < 0
            || ::ioctl(static_cast<int>(server->socketDescriptor()), FIONREAD, &unread) != 0
            || (unread == 0 && server->bytesAvailable() == 0))
            break;
    }
    // The last bytes read may still wait for their turns: at most a turn's bytes, TurnFrames
    // frames of at least two bytes a turn.
    constexpr int LeftoverTurns = ReceiveTurns::TurnBytes / (2 * ReceiveTurns::TurnFrames) + 1;
    for (int turn = 0; turn < LeftoverTurns; ++turn)
        QCoreApplication::processEvents();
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
