/*
 * Records what a client QWsSocket signals and offers bounded waits on those records, plus a helper
 * that makes a QWsServer echo every socket it hands over. The constructor connects each watched
 * signal to a counter or list before any connect call, so nothing emitted during connectToHost is
 * lost. The wait methods poll these records under QTest::qWaitFor, which keeps the event loop
 * turning so the socket can make progress while the test waits.
 */
#include "ClientProbe.h"

#include <QTest>

using QtWebsocket::QWsServer;
using QtWebsocket::QWsSocket;

namespace {
// Upper bound for every wait below; a wait that runs out returns false instead of blocking the
// test for good.
constexpr int WaitLimitMs = 10000;
}

ClientProbe::ClientProbe(int version)
    : socket(nullptr, nullptr, version)
{
    // The lambdas use no separate context object, but the socket is a member of this probe, so the
    // connections end with the probe.
    QObject::connect(&socket, &QAbstractSocket::connected, [this] { ++connects; });
    QObject::connect(&socket, &QAbstractSocket::disconnected, [this] { ++disconnects; });
    QObject::connect(&socket, &QAbstractSocket::stateChanged, [this] { ++stateChanges; });
    QObject::connect(&socket, &QAbstractSocket::errorOccurred,
        [this](QAbstractSocket::SocketError error) { errors.append(error); });
    // qOverload picks one of the two frameReceived signals: text frames go to texts and binary
    // frames to binaries.
    QObject::connect(&socket, qOverload<const QString&, quint64>(&QWsSocket::frameReceived),
        [this](const QString& text, quint64) { texts.append(text); });
    QObject::connect(&socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived),
        [this](const QByteArray& data, quint64) { binaries.append(data); });
}

bool ClientProbe::waitForConnected()
{
    // The counts are taken before waiting, so a probe that is reused for a second connection waits
    // for the next connect or error, not for the ones already recorded.
    const int connectsBefore = connects;
    const qsizetype errorsBefore = errors.size();
    static_cast<void>(QTest::qWaitFor(
        [&] { return connects > connectsBefore || errors.size() > errorsBefore; }, WaitLimitMs));
    return connects > connectsBefore && socket.state() == QAbstractSocket::ConnectedState;
}

bool ClientProbe::waitForMessages(qsizetype count)
{
    // Texts and binaries are counted together, so count is the total of both lists, including
    // entries kept from earlier messages.
    return QTest::qWaitFor([this, count] { return texts.size() + binaries.size() >= count; }, WaitLimitMs);
}

bool ClientProbe::waitForDisconnected()
{
    return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, WaitLimitMs);
}

void echoEveryConnection(QWsServer& server)
{
    // Each handed-over socket is the context of its own echo links, so the links go with the
    // socket, and deleteLater removes the socket once it disconnects.
    QObject::connect(&server, &QWsServer::newConnection, &server, [&server] {
        QWsSocket* socket = server.takePendingSocket();
        if (!socket)
            return;
        QObject::connect(socket, qOverload<const QString&, quint64>(&QWsSocket::frameReceived), socket,
            [socket](const QString& text, quint64) { socket->sendText(text); });
        QObject::connect(socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived), socket,
            [socket](const QByteArray& data, quint64) { socket->sendMessage(data, true); });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    });
}
