#pragma once

#include "Peer.h"

#include <QByteArray>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

// A loopback TCP connection: a Peer on one end, the server's QTcpSocket on the other.
class WirePair
{
public:
    WirePair();

    QTcpSocket* serverSide() const { return server; }
    // Writes as the peer and lets the server side read all of it (its readyRead runs, and the
    // turns that its reader queues).
    void send(const QByteArray& bytes);
    // Writes as the peer and leaves the reading to the event loop.
    void write(const QByteArray& bytes) { peer->send(bytes); }
    // What the server side wrote since the last call: waits until at least minBytes have come,
    // the server closed the connection, or two seconds have passed.
    QByteArray receive(qsizetype minBytes = 0);
    // Waits up to two seconds for the server side to close; returns what came before.
    QByteArray receiveUntilClosed() { return receive(1 << 30); }
    bool closedByServer() const { return peer->closedByOtherSide(); }
    void shrinkPeerReceiveBuffer() { peer->shrinkReceiveBuffer(); }
    void closePeer() { peer->close(); }

private:
    QTcpServer listener;
    std::unique_ptr<Peer> peer;
    QPointer<QTcpSocket> server;
};
