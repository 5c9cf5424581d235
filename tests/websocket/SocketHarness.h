#pragma once

#include "FakeClock.h"
#include "QWsSocket.h"
#include "WirePair.h"

#include <QByteArray>
#include <QList>
#include <memory>

struct Received {
    bool binary = false;
    QByteArray data;
    quint64 receivedMs = 0;
    bool operator==(const Received& other) const { return binary == other.binary && data == other.data; }
};

// A QWsSocket on the server end of a loopback connection, with a fake clock and a record of
// what it signalled.
class SocketHarness
{
public:
    explicit SocketHarness(QtWebsocket::QWsSocket::SocketRole role = QtWebsocket::QWsSocket::RoleServer,
        int version = 13);

    WirePair pair;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    QList<Received> messages;
    QList<quint64> pongs;
    QList<QAbstractSocket::SocketError> errors;
    // Counters that outlive the socket.
    std::shared_ptr<int> disconnects = std::make_shared<int>(0);
    std::shared_ptr<qint64> bytesWritten = std::make_shared<qint64>(0);
    // Last, so that it goes first and its final signals find the records above.
    std::unique_ptr<QtWebsocket::QWsSocket> socket;
};
