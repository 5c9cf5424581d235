/*
 * Builds a QWsSocket on the server end of the loopback WirePair with the chosen role, protocol
 * version and shared fake clock, and records each of its signals in the harness lists. The header
 * declares pair before socket, so pair exists when socket is built from it. The two frameReceived
 * overloads are told apart with qOverload, and texts are stored as UTF-8 with binary false.
 */
#include "SocketHarness.h"

using QtWebsocket::QWsSocket;

SocketHarness::SocketHarness(QWsSocket::SocketRole role, int version)
    : socket(std::make_unique<QWsSocket>(nullptr, pair.serverSide(), version))
{
    socket->setRole(role);
    socket->setClock(clock);
    QObject::connect(socket.get(), qOverload<const QString&, quint64>(&QWsSocket::frameReceived),
        [this](const QString& text, quint64 time) { messages.append({false, text.toUtf8(), time}); });
    QObject::connect(socket.get(), qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived),
        [this](const QByteArray& data, quint64 time) { messages.append({true, data, time}); });
    QObject::connect(socket.get(), &QWsSocket::pong, [this](quint64 elapsed) { pongs.append(elapsed); });
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred,
        [this](QAbstractSocket::SocketError error) { errors.append(error); });
    // These lambdas hold their own shared_ptr copies, so the counts can still be read after the
    // socket is reset.
    QObject::connect(socket.get(), &QAbstractSocket::disconnected, [counter = disconnects] { ++*counter; });
    QObject::connect(socket.get(), &QIODevice::bytesWritten, [total = bytesWritten](qint64 n) { *total += n; });
}
