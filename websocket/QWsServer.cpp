/*
 * Runs the server side of the opening handshake and hands finished connections on as QWsSocket
 * objects. A ConnectionAcceptor takes descriptors from the listening socket. Plain ones go
 * straight to beginHandshake, and TLS ones go there only after QTlsServer reports them encrypted.
 * Each connection then has a HandshakeRecord that dataReceived feeds until it is complete. After
 * that the connection is either refused with a 400 or upgraded: the reply for its version is
 * written, and a QWsSocket is made, given the shared clock and byte budgets, and queued for
 * takePendingSocket up to the pending limit. A time-out drops handshakes that never finish.
 */
#include "QWsServer.h"

#include "ByteBudget.h"
#include "ConnectionAcceptor.h"
#include "HandshakeRecord.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <unistd.h>

namespace QtWebsocket {

namespace {

std::shared_ptr<ByteBudget> unsentBudgetOf(qint64 bound)
{
    // One budget object is shared by every socket enrolled after it is made; a later
    // setUnsentBound gives the new bound only to sockets enrolled from then on.
    return std::make_shared<ByteBudget>(bound,
        [](QWsSocket& socket) { socket.abort(QStringLiteral("The server's bound on unsent data was reached.")); });
}

// Bounds what a connection can make the server buffer before its request is read.
constexpr qint64 HandshakeReadBufferSize = 64 * 1024;
const QLatin1String UpgradeStatusLine("HTTP/1.1 101 WebSocket Protocol Handshake\r\n");

// RFC 6455's and the drafts' reply: everything but the nonce line is shared.
QString upgradeReply(const QByteArray& accept, const QByteArray& nonce, const QString& protocol, const QString& extensions)
{
    QString reply = UpgradeStatusLine;
    reply += QStringLiteral("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    reply += QStringLiteral("Sec-WebSocket-Accept: %1\r\n").arg(QString::fromUtf8(accept));
    // Only the reply for versions 4 and 5 carries a nonce; an empty nonce leaves the line out.
    if (!nonce.isEmpty())
        reply += QStringLiteral("Sec-WebSocket-Nonce: %1\r\n").arg(QString::fromUtf8(nonce));
    if (!protocol.isEmpty())
        reply += QStringLiteral("Sec-WebSocket-Protocol: %1\r\n").arg(protocol);
    if (!extensions.isEmpty())
        reply += QStringLiteral("Sec-WebSocket-Extensions: %1\r\n").arg(extensions);
    return reply + QStringLiteral("\r\n");
}

// Version-0 key: its digits read as a number, divided by its number of spaces.
quint32 hixieKeyPart(const QByteArray& key)
{
    static const QRegularExpression nonDigits(QStringLiteral("[^\\d]"));
    bool isNumber = false;
    // Example: "1 2 3" has the digits 123 and two spaces, giving 61 by integer division. No
    // spaces, or digits that make no number (none at all, or more than fit in 32 bits), give 0.
    const quint32 number = QString::fromUtf8(key).remove(nonDigits).toUInt(&isNumber, 10);
    const auto spaces = static_cast<quint32>(key.count(' '));
    return isNumber && spaces > 0 ? number / spaces : 0;
}

// The handshake leaves the socket with a read and a write buffer that it keeps although empty,
// most of what an idle connection costs. When both are empty, the connection goes on in a fresh
// socket on the same descriptor, which has none until it needs them.
QTcpSocket* withoutBuffers(QTcpSocket* socket)
{
#ifdef Q_OS_UNIX
    // A TLS session lives in its socket: it cannot move to another.
    if (qobject_cast<QSslSocket*>(socket) || socket->bytesAvailable() > 0 || socket->bytesToWrite() > 0)
        return socket;
    // A second descriptor for the same connection, so that the old socket can be closed without
    // ending the connection.
    const int copy = ::dup(static_cast<int>(socket->socketDescriptor()));
    if (copy < 0)
        return socket;
    auto* fresh = new QTcpSocket(socket->parent());
    // On failure the copy is closed, and the original socket carries on unchanged.
    if (!fresh->setSocketDescriptor(copy, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(copy);
        delete fresh;
        return socket;
    }
    socket->abort(); // closes its descriptor only: the connection lives on in the copy
    socket->deleteLater();
    return fresh;
#else
    return socket;
#endif
}

} // namespace

// The TLS server is made in every case, but it is the active one only with TransportTls; otherwise
// a plain QTcpServer listens.
QWsServer::QWsServer(QObject* parent, TransportFlags flags)
    : QObject(parent)
    , tlsServer(new QTlsServer(this))
    , activeServer(flags & TransportTls ? tlsServer : new QTcpServer(this))
    , unsentBudget(unsentBudgetOf(DefaultUnsentBound))
{
    setUnfinishedBound(DefaultUnfinishedBound);
    if (flags & TransportTls)
        connect(tlsServer, &QTlsServer::newTlsConnection, this, &QWsServer::newTlsConnection);
}

void QWsServer::setClock(std::shared_ptr<WsClock> value)
{
    clock = std::move(value);
    // The clock is passed on so that TLS handshake time-outs and accept pauses run on the same
    // clock.
    tlsServer->setClock(clock);
    if (acceptor)
        acceptor->setClock(clock);
}

QWsServer::~QWsServer()
{
    // Before the listening socket goes.
    delete acceptor;
}

void QWsServer::setUnsentBound(qint64 bytes)
{
    unsentBudget = unsentBudgetOf(bytes);
}

void QWsServer::setUnfinishedBound(qint64 bytes)
{
    // Failed as a message beyond the size limit is: a close frame, then the connection ends.
    unfinishedBudget = std::make_shared<ByteBudget>(
        bytes, [](QWsSocket& socket) { socket.failConnection(QWsSocket::StatusPolicyViolation); });
}

void QWsServer::preferPollEventLoop()
{
    // A choice made in the environment stands.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
}

bool QWsServer::listen(const QHostAddress& address, quint16 port)
{
    if (!activeServer->listen(address, port))
        return false;
    // Qt's own accepting stays off: it spins at the descriptor limit.
    activeServer->pauseAccepting();
    delete acceptor;
    // A second listen replaces the acceptor of the earlier one.
    acceptor = new ConnectionAcceptor(activeServer->socketDescriptor(), clock, this);
    connect(acceptor, &ConnectionAcceptor::accepted, this, &QWsServer::takeDescriptor);
    connect(acceptor, &ConnectionAcceptor::limitReached, this, &QWsServer::descriptorLimitReached);
    return true;
}

void QWsServer::close()
{
    // Its notifier must not outlive the descriptor it watches.
    delete acceptor;
    acceptor = nullptr;
    activeServer->close();
}

QString QWsServer::errorText() const
{
    return activeServer->errorString();
}

int QWsServer::pendingLimit() const
{
    return activeServer->maxPendingConnections();
}

void QWsServer::setPendingLimit(int count)
{
    activeServer->setMaxPendingConnections(count);
}

quint16 QWsServer::serverPort() const
{
    return activeServer->serverPort();
}

QWsSocket* QWsServer::takePendingSocket()
{
    // An entry whose socket has been destroyed in the meantime is null and is skipped.
    while (!pendingSockets.isEmpty()) {
        if (QWsSocket* socket = pendingSockets.dequeue())
            return socket;
    }
    return nullptr;
}

QString QWsServer::selectProtocol(const QString&)
{
    return QString();
}

QString QWsServer::selectExtensions(const QString&)
{
    return QString();
}

QWsSocket* QWsServer::makeSocket(QTcpSocket* socket, QWsSocket::ProtocolVersion version)
{
    return new QWsSocket(this, socket, version);
}

void QWsServer::adoptDescriptor(qintptr descriptor)
{
    auto* socket = new QTcpSocket(activeServer);
    socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Version 13 is assumed, since no handshake is read for a descriptor adopted this way.
    QWsSocket* ws = makeSocket(socket, 13);
    enrol(ws);
    if (queuePendingSocket(ws))
        emit newConnection();
}

void QWsServer::takeDescriptor(qintptr descriptor)
{
    // TLS connections go through the TLS handshake first; newTlsConnection brings them back here
    // once they are encrypted.
    if (activeServer == tlsServer) {
        tlsServer->takeDescriptor(descriptor);
        return;
    }
    auto* socket = new QTcpSocket(activeServer);
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(static_cast<int>(descriptor));
        delete socket;
        return;
    }
    beginHandshake(socket);
}

void QWsServer::newTlsConnection(QSslSocket* socket)
{
    beginHandshake(socket);
}

void QWsServer::beginHandshake(QTcpSocket* socket)
{
    // Replies longer than a segment would otherwise wait for the peer's delayed acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Caps the unread buffer while the request is being read; upgrade lifts the cap again by
    // setting it to 0.
    socket->setReadBufferSize(HandshakeReadBufferSize);
    connect(socket, &QTcpSocket::readyRead, this, &QWsServer::dataReceived);
    connect(socket, &QTcpSocket::disconnected, this, &QWsServer::tcpSocketDisconnected);
    handshakes[socket] = std::make_unique<HandshakeRecord>();
    // handshakeTimedOut does nothing once the record is gone, so a handshake that has already
    // finished or been refused is left alone.
    clock->singleShot(HandshakeTimeoutMs, socket, [this, socket] { handshakeTimedOut(socket); });
}

void QWsServer::closeTcpConnection()
{
    if (auto* socket = qobject_cast<QTcpSocket*>(sender()))
        socket->close();
}

void QWsServer::dataReceived()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    const auto found = handshakes.find(socket);
    if (!socket || found == handshakes.end())
        return;
    HandshakeRecord& record = *found->second;
    // Malformed or oversized input is refused at once; an incomplete but sound request simply
    // waits for the next readyRead.
    if (!record.readLines(socket)) {
        refuseHandshake(socket);
        return;
    }
    if (!record.isComplete())
        return;
    if (!record.validate()) {
        refuseHandshake(socket);
        return;
    }
    // Below version 4 the keys are divided by their number of spaces.
    if (record.version < 4 && !(record.key1.contains(' ') && record.key2.contains(' '))) {
        refuseHandshake(socket);
        return;
    }
    // The record leaves the table before the upgrade, so the pending time-out finds nothing and
    // leaves the new socket alone.
    std::unique_ptr<HandshakeRecord> taken = std::move(found->second);
    handshakes.erase(found);
    upgrade(socket, std::move(taken));
}

void QWsServer::upgrade(QTcpSocket* socket, std::unique_ptr<HandshakeRecord> record)
{
    record->protocol = selectProtocol(record->protocol);
    record->extensions = selectExtensions(record->extensions);
    // From here on the QWsSocket reads the connection, so the server's handshake slots must not
    // react to it as well.
    disconnect(socket, nullptr, this, nullptr);
    // 0 removes the read-buffer bound that was set for the handshake.
    socket->setReadBufferSize(0);

    QByteArray reply;
    // Versions 6 and up get the RFC 6455 reply, and versions 4 and 5 get the same reply with a
    // nonce. Only version 0 reaches the last branch, because any lower numbered version was
    // already refused for keys without spaces.
    if (record->version >= 6) {
        reply = buildAcceptResponse(acceptKeyFor(record->key), record->protocol, record->extensions).toUtf8();
    } else if (record->version >= 4) {
        reply = buildNonceResponse(acceptKeyFor(record->key), randomNonce(), record->protocol, record->extensions)
                    .toUtf8();
    } else {
        reply = buildHixieResponse(hixieAnswer(record->key1, record->key2, record->key3), record->origin,
            record->hostName, record->hostPort, record->resourceName, record->protocol);
    }
    socket->write(reply);
    // Flushing first gives withoutBuffers the chance of finding an empty write buffer.
    socket->flush();
    socket = withoutBuffers(socket);

    QWsSocket* ws = makeSocket(socket, record->version);
    ws->storeResourceName(record->resourceName);
    ws->storeHost(record->hostHeader);
    ws->storeHostAddress(record->hostName);
    bool isNumber = false;
    const uint port = record->hostPort.toUInt(&isNumber, 10);
    // A missing or non-numeric port is stored as 0.
    ws->storePort(isNumber ? static_cast<quint16>(port) : 0);
    ws->storeOrigin(record->origin);
    ws->storeProtocol(record->protocol);
    ws->storeExtensions(record->extensions);
    enrol(ws);
    // Past the pending limit the socket is already closing and is not announced.
    if (!queuePendingSocket(ws))
        return;
    // A receiver of newConnection may delete the socket, in which case the guard turns null.
    const QPointer<QWsSocket> guard(ws);
    emit newConnection();
    // Frames sent right behind the request came in with it; no further read would announce them.
    if (guard)
        guard->processPendingData();
}

void QWsServer::enrol(QWsSocket* socket)
{
    socket->setRole(QWsSocket::RoleServer);
    socket->setClock(clock);
    socket->setUnsentBudget(unsentBudget);
    socket->setUnfinishedBudget(unfinishedBudget);
}

bool QWsServer::queuePendingSocket(QWsSocket* socket)
{
    // Destroyed sockets leave null entries, which would otherwise count toward the limit.
    pendingSockets.removeAll(QPointer<QWsSocket>());
    if (pendingSockets.size() < pendingLimit()) {
        pendingSockets.enqueue(socket);
        return true;
    }
    // The turned-away socket deletes itself once the close handshake ends the connection.
    connect(socket, &QWsSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWsSocket::StatusGoingAway);
    return false;
}

void QWsServer::refuseHandshake(QTcpSocket* socket)
{
    // With no record left, a later time-out for this socket does nothing; the socket itself is
    // deleted when it disconnects.
    handshakes.erase(socket);
    disconnect(socket, &QTcpSocket::readyRead, this, &QWsServer::dataReceived);
    // The 400 lists the accepted versions, so that a client can try again with one of them.
    socket->write(buildVersionRefusal({6, 7, 8, 13}).toUtf8());
    socket->flush();
    socket->close();
}

void QWsServer::handshakeTimedOut(QTcpSocket* socket)
{
    // Returns zero when the handshake has already completed or been refused.
    if (handshakes.erase(socket) == 0)
        return;
    socket->abort();
    socket->deleteLater();
}

void QWsServer::tcpSocketDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    // This also covers connections still in the handshake, whose record goes with them.
    handshakes.erase(socket);
    socket->deleteLater();
}

QString QWsServer::buildAcceptResponse(const QByteArray& accept, const QString& protocol, const QString& extensions)
{
    return upgradeReply(accept, QByteArray(), protocol, extensions);
}

QString QWsServer::buildNonceResponse(
    const QByteArray& accept, const QByteArray& nonce, const QString& protocol, const QString& extensions)
{
    return upgradeReply(accept, nonce, protocol, extensions);
}

QByteArray QWsServer::buildHixieResponse(const QByteArray& answer, const QString& origin, const QString& hostName,
    const QString& hostPort, const QString& resourceName, const QString& protocol)
{
    QString reply = UpgradeStatusLine;
    reply += QStringLiteral("Upgrade: Websocket\r\nConnection: Upgrade\r\n");
    reply += QStringLiteral("Sec-WebSocket-Origin: %1\r\n").arg(origin);
    reply += QStringLiteral("Sec-WebSocket-Location: %1%2%3\r\n")
                 .arg(QStringLiteral("ws://") + hostName,
                     hostPort.isEmpty() ? QString() : QStringLiteral(":") + hostPort, resourceName);
    if (!protocol.isEmpty())
        reply += QStringLiteral("Sec-WebSocket-Protocol: %1\r\n").arg(protocol);
    reply += QStringLiteral("\r\n");
    // The 16 answer bytes are binary and follow the blank line directly.
    return reply.toLatin1() + answer;
}

QString QWsServer::buildVersionRefusal(const QList<int>& versions)
{
    QString reply = QStringLiteral("HTTP/1.1 400 Bad Request\r\n");
    if (!versions.isEmpty()) {
        QStringList numbers;
        // Listed from last to first: {6, 7, 8, 13} gives "13, 8, 7, 6".
        for (auto it = versions.crbegin(); it != versions.crend(); ++it)
            numbers.append(QString::number(*it));
        reply += QStringLiteral("Sec-WebSocket-Version: %1\r\n").arg(numbers.join(QStringLiteral(", ")));
    }
    return reply + QStringLiteral("\r\n");
}

QByteArray QWsServer::acceptKeyFor(const QByteArray& key)
{
    // The RFC 6455 accept value: the SHA-1 of the client key with the fixed GUID appended, in
    // base64, which is 28 characters for 20 bytes.
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

QByteArray QWsServer::hixieAnswer(const QByteArray& key1, const QByteArray& key2, const QByteArray& key3)
{
    uchar parts[8];
    qToBigEndian(hixieKeyPart(key1), parts);
    qToBigEndian(hixieKeyPart(key2), parts + 4);
    // The two 32-bit big-endian key parts and the 8 bytes of key3 make a 16-byte challenge, whose
    // MD5 is the 16-byte answer.
    QByteArray challenge(reinterpret_cast<const char*>(parts), 8);
    return QCryptographicHash::hash(challenge + key3, QCryptographicHash::Md5);
}

QByteArray QWsServer::randomNonce()
{
    QByteArray bytes(16, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(QWsSocket::randomByte(0, 0));
    // 16 bytes encode to 24 base64 characters.
    return bytes.toBase64();
}

} // namespace QtWebsocket
