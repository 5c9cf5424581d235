#include "QWsSocket.h"

#include "ByteBudget.h"
#include "ClientHandshake.h"
#include "ClosingDrain.h"
#include "ProcessApi.h"
#include "ServerTarget.h"
#include "TlsFiles.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDebug>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <atomic>
#include <utility>

namespace QtWebsocket {

namespace {

constexpr int MillisecondsPerDay = 86400000;

// Text up to its first zero byte, as the application has always received it.
QString decodeUpToZero(const QByteArray& utf8)
{
    const qsizetype zero = utf8.indexOf('\0');
    return QString::fromUtf8(utf8.constData(), zero < 0 ? utf8.size() : zero);
}

// The allocator keeps what freed connections used, so without this a server would stay at the
// memory of its largest wave of clients for good. After many sockets have gone, and a moment of
// quiet, the free memory goes back to the system.
void noteSocketReleased()
{
    constexpr int ReleasesBeforeTrim = 256;
    constexpr int TrimDelayMs = 1000;
    static std::atomic<int> released {0};
    static std::atomic<bool> trimPending {false};
    QCoreApplication* application = QCoreApplication::instance();
    if (++released < ReleasesBeforeTrim || !application || trimPending.exchange(true))
        return;
    QTimer::singleShot(TrimDelayMs, application, [] {
        released = 0;
        trimPending = false;
        SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
    });
}

} // namespace

QWsSocket::QWsSocket(QObject* parent, QTcpSocket* socket, ProtocolVersion version)
    : QAbstractSocket(UnknownSocketType, parent)
    , innerSocket(socket ? socket : new QTcpSocket())
    , protocolVersion(version)
    , codec(version, role == RoleClient)
    , turns(this, [this] { processPendingData(); })
{
    attachTcpSocket();
}

QWsSocket::~QWsSocket()
{
    leaveBudgets();
    noteSocketReleased();
    if (state() != UnconnectedState) {
        close(StatusGoingAway, QStringLiteral("The server destroyed the socket."));
        dropConnection();
    }
}

void QWsSocket::attachTcpSocket()
{
    innerSocket->setParent(this);
    innerSocket->setReadBufferSize(ReceiveTurns::ReadAheadBytes);
    setSocketState(innerSocket->state());
    setPeerAddress(innerSocket->peerAddress());
    setPeerPort(innerSocket->peerPort());

    const auto unique = Qt::UniqueConnection;
    connect(innerSocket, &QTcpSocket::readyRead, this, &QWsSocket::processPendingData, unique);
    connect(innerSocket, &QAbstractSocket::errorOccurred, this, &QWsSocket::processTcpError, unique);
    connect(innerSocket, &QAbstractSocket::errorOccurred, this, &QAbstractSocket::errorOccurred, unique);
    connect(innerSocket, &QAbstractSocket::proxyAuthenticationRequired, this,
        &QAbstractSocket::proxyAuthenticationRequired, unique);
    connect(innerSocket, &QAbstractSocket::stateChanged, this, &QWsSocket::processTcpStateChanged, unique);
    connect(innerSocket, &QIODevice::readChannelFinished, this, &QIODevice::readChannelFinished, unique);
    connect(innerSocket, &QIODevice::bytesWritten, this, [this] {
        reportUnsent(true);
        if (!writingNow)
            emit unsentBytesTaken();
    });
    connect(innerSocket, &QAbstractSocket::hostFound, this, &QAbstractSocket::hostFound, unique);
}

qint64 QWsSocket::sendText(const QString& text)
{
    return sendMessage(text.toUtf8(), false);
}

qint64 QWsSocket::sendMessage(const QByteArray& data, bool binary)
{
    const qint64 written = writeMessageFrames(data, binary, true, true, FramePayloadSize);
    if (written == -1 || protocolVersion == 0)
        return written;
    emit bytesWritten(data.size());
    return data.size();
}

qint64 QWsSocket::sendMessagePart(const QByteArray& piece, bool binary, bool first, bool last)
{
    // One frame per piece: a message of any length stays within the number of fragments that
    // clients accept (npm ws takes at most 16,384).
    return writeMessageFrames(piece, binary, first, last, static_cast<int>(piece.size() + 1)) == -1 ? -1 : piece.size();
}

qint64 QWsSocket::writeMessageFrames(const QByteArray& data, bool binary, bool first, bool last, int maximum)
{
    // Nothing follows a close frame.
    if (state() != ConnectedState)
        return -1;
    const std::optional<QByteArray> frames = codec.encodeMessage(data, binary, first, last, maximum);
    return frames ? writeEncoded(*frames) : -1;
}

qint64 QWsSocket::writeEncoded(const QByteArray& bytes)
{
    if (innerSocket->bytesToWrite() + bytes.size() > maxWriteBuffer) {
        dropConnection();
        return -1;
    }
    return writeToTcp(bytes);
}

qint64 QWsSocket::unsentBytes() const
{
    return innerSocket->bytesToWrite();
}

qint64 QWsSocket::writeToTcp(const QByteArray& bytes)
{
    // Qt would wait for the next turn of the event loop to write; a socket with nothing queued
    // can take the bytes now, which saves a wake-up per message.
    const bool nothingQueued = innerSocket->bytesToWrite() == 0;
    const qint64 written = innerSocket->write(bytes);
    if (nothingQueued && !inTurn) {
        writingNow = true;
        flushNow();
        writingNow = false;
    }
    reportUnsent(false);
    return written;
}

void QWsSocket::flushNow()
{
    // Not a TLS socket: its flush also reads and announces what came in, which would re-enter the
    // receive path mid-frame.
    if (innerSocket->bytesToWrite() > 0 && !qobject_cast<QSslSocket*>(innerSocket))
        innerSocket->flush();
}

void QWsSocket::setUnsentBudget(std::shared_ptr<ByteBudget> budget)
{
    unsentShare.join(std::move(budget));
    reportUnsent(false);
}

void QWsSocket::setUnfinishedBudget(std::shared_ptr<ByteBudget> budget)
{
    unfinishedShare.join(std::move(budget));
    reportUnfinished();
}

void QWsSocket::reportUnsent(bool tookBytes)
{
    // A peer is judged by how long it has kept us waiting: since it last took bytes, or since
    // there was something for it to take.
    unsentShare.report(innerSocket->bytesToWrite(), tookBytes);
}

void QWsSocket::reportUnfinished()
{
    // A peer is judged by how long it has kept a message unfinished: what is held after a
    // delivery is of a new one.
    if (std::exchange(messageFinished, false))
        unfinishedShare.leave();
    const qint64 held = readsFrames() ? codec.heldBytes() : 0;
    if (held != unfinishedShare.reported())
        unfinishedShare.report(held, false);
}

void QWsSocket::leaveBudgets()
{
    unsentShare.leave();
    unfinishedShare.leave();
}

quint8 QWsSocket::randomByte(quint8 min, quint8 max)
{
    if (min == 0 && max == 0)
        max = 255;
    if (min > max)
        std::swap(min, max);
    return static_cast<quint8>(min + QRandomGenerator::global()->bounded(quint32(max - min) + 1));
}

quint32 QWsSocket::randomUInt32(quint32 min, quint32 max)
{
    if (min == 0 && max == 0)
        return QRandomGenerator::global()->generate();
    if (min > max)
        std::swap(min, max);
    return static_cast<quint32>(min + QRandomGenerator::global()->bounded(quint64(max - min) + 1));
}

void QWsSocket::setRole(SocketRole value)
{
    role = value;
    codec.setClient(value == RoleClient);
}

void QWsSocket::ping()
{
    if (state() != ConnectedState)
        return;
    pingClock = clock->msecsSinceMidnight();
    writeEncoded(codec.encodeControl(WsFrameCodec::OpPing, QByteArray()));
}

void QWsSocket::close(CloseStatusCode code, const QString& reason)
{
    if (state() == UnconnectedState)
        return;
    // A client still looking up, connecting or waiting for the handshake reply has no WebSocket
    // connection to close yet.
    if (state() == HostLookupState || state() == ConnectingState) {
        clientHandshake.reset();
        dropConnection();
        return;
    }
    if (!closeFrameSent) {
        closeFrameSent = true;
        // Within the write limit like any reply: a peer that does not read is dropped instead.
        if (writeEncoded(codec.encodeClose(code == StatusAbnormal ? StatusNone : code, reason)) == -1)
            return;
        if (protocolVersion != 0)
            innerSocket->flush();
    }
    if (state() == ConnectedState) {
        setSocketState(ClosingState);
        codec.discardData();
        reportUnfinished();
        armCloseTimeout();
        emit stateChanged(ClosingState);
        emit aboutToClose();
    }
    if (closeFrameSent && closeFrameReceived && state() == ClosingState)
        finishClose();
}

void QWsSocket::disconnectFromHost()
{
    close(StatusNone, QString());
}

void QWsSocket::abort(const QString& reason)
{
    close(StatusAbnormal, reason);
    dropConnection();
}

void QWsSocket::failConnection(CloseStatusCode code)
{
    close(code, QString());
    if (state() == UnconnectedState)
        return;
    // The connection ends here for the application; its socket goes on, without this object,
    // until the peer has had the close frame.
    QTcpSocket* failed = innerSocket;
    disconnect(failed, nullptr, this, nullptr);
    leaveBudgets();
    innerSocket = new QTcpSocket(this);
    auto* drain = new ClosingDrain(failed, clock, CloseTimeoutMs);
    drain->setParent(QCoreApplication::instance());
    ++closeGeneration;
    setSocketState(UnconnectedState);
    emit stateChanged(UnconnectedState);
    emit disconnected();
}

void QWsSocket::finishClose()
{
    setSocketState(UnconnectedState);
    emit stateChanged(UnconnectedState);
    emit disconnected();
    innerSocket->flush();
    innerSocket->disconnectFromHost();
}

void QWsSocket::dropConnection()
{
    leaveBudgets();
    if (state() != UnconnectedState) {
        setSocketState(UnconnectedState);
        emit stateChanged(UnconnectedState);
        emit disconnected();
    }
    innerSocket->abort();
}

void QWsSocket::armCloseTimeout()
{
    const quint32 generation = closeGeneration;
    clock->singleShot(CloseTimeoutMs, this, [this, generation] {
        if (generation != closeGeneration)
            return;
        // The peer never answered our close frame, or never took its last bytes.
        dropConnection();
    });
}

void QWsSocket::processTcpStateChanged(QAbstractSocket::SocketState innerState)
{
    switch (innerState) {
    case UnconnectedState:
        if (state() != UnconnectedState) {
            setSocketError(NetworkError);
            emit errorOccurred(NetworkError);
            setSocketState(UnconnectedState);
            emit stateChanged(UnconnectedState);
            emit disconnected();
        }
        closeFrameSent = false;
        closeFrameReceived = false;
        ++closeGeneration;
        leaveBudgets();
        break;
    case HostLookupState:
    case ConnectingState:
        setSocketState(innerState);
        emit stateChanged(innerState);
        break;
    case ConnectedState:
        // A client's connection is up: its opening handshake goes first (after TLS's when secure).
        if (!secure && state() == ConnectingState) {
            setLocalAddress(innerSocket->localAddress());
            setLocalPort(innerSocket->localPort());
            startHandshake();
        }
        break;
    case ClosingState:
        if (state() == ConnectedState) {
            // What the peer sent before it ended is still read.
            turns.takeRest(*innerSocket, codec, *this, [this] { return state() == ConnectedState; });
            close(StatusGoingAway, QString());
        }
        break;
    default:
        break;
    }
}

void QWsSocket::processTcpError(QAbstractSocket::SocketError code)
{
    setSocketError(innerSocket->error());
    setErrorString(innerSocket->errorString());
    emit errorOccurred(code);
}

void QWsSocket::processPendingData()
{
    if (state() == ConnectingState) {
        processHandshake();
        return;
    }
    if (!readsFrames())
        return;
    inTurn = true;
    turns.take(*innerSocket, codec, *this, [this] { return readsFrames(); });
    inTurn = false;
    reportUnfinished();
    // The turn's replies leave together. Outside any send, so that whoever waits for the network
    // to take bytes hears of it.
    flushNow();
}

bool QWsSocket::readsFrames() const
{
    return state() == ConnectedState || state() == ClosingState;
}

bool QWsSocket::receivedMessage(QByteArray message, bool binary)
{
    messageFinished = true;
    const quint64 receivedMs = clock->msecsSinceEpoch();
    if (binary)
        emit frameReceived(message, receivedMs);
    else
        emit frameReceived(decodeUpToZero(message), receivedMs);
    return readsFrames();
}

// While closing, the peer's pings and pongs go unanswered.
bool QWsSocket::receivedPing(const QByteArray& payload)
{
    if (state() == ConnectedState)
        writeEncoded(codec.encodeControl(WsFrameCodec::OpPong, payload));
    return readsFrames();
}

bool QWsSocket::receivedPong(const QByteArray&)
{
    if (state() == ConnectedState) {
        int elapsed = clock->msecsSinceMidnight() - pingClock;
        if (elapsed < 0)
            elapsed += MillisecondsPerDay;
        emit pong(static_cast<quint64>(elapsed));
    }
    return readsFrames();
}

bool QWsSocket::receivedClose(const QByteArray&)
{
    // Version 0 has no closing handshake to complete: the peer's request only starts ours.
    if (protocolVersion != 0)
        closeFrameReceived = true;
    close(StatusNone, QString());
    return readsFrames();
}

void QWsSocket::receiveFailed(WsFrameCodec::Failure failure)
{
    if (failure == WsFrameCodec::Failure::BrokenCloseFrame)
        closeFrameReceived = true;
    failConnection(failure == WsFrameCodec::Failure::TooBig ? StatusTooBig : StatusProtocolError);
}

// The client's side: connecting to a server and its opening handshake.

void QWsSocket::connectToHost(const QString& url, quint16 toPort, OpenMode mode, NetworkLayerProtocol)
{
    if (state() != UnconnectedState)
        dropConnection();
    targetUrl = url.trimmed();
    const std::optional<ServerTarget> target = ServerTarget::fromUrl(targetUrl);
    if (!target)
        return;
    secure = target->secure;
    host = target->host;
    if (!secure) {
        connectPlain(target->address, toPort, mode);
        return;
    }
    auto* tls = new QSslSocket();
    replaceInnerSocket(tls);
    connect(tls, &QSslSocket::sslErrors, this, &QWsSocket::sslErrors, Qt::UniqueConnection);
    QSslConfiguration configuration = tls->sslConfiguration();
    switch (TlsFiles(tlsFileFolder, ClientKeyFileName, ClientCertificateFileName).load(configuration, clientKeyPassPhrase)) {
    case TlsFiles::Loaded:
        break;
    case TlsFiles::KeyNotOpened:
    case TlsFiles::KeyNotRead:
        qDebug().noquote() << "cant load client key";
        return;
    case TlsFiles::CertificateNotRead:
        qDebug().noquote() << "cant load client certificate";
        return;
    case TlsFiles::CaNotRead:
        qDebug().noquote() << "cant open ca certificate";
        return;
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls->setSslConfiguration(configuration);
    connect(tls, &QSslSocket::encrypted, this, &QWsSocket::onEncrypted, Qt::UniqueConnection);
    hostAddress = target->address;
    port = toPort;
    setPeerAddress(hostAddress);
    setPeerPort(port);
    tls->connectToHostEncrypted(host, port, ReadWrite);
}

void QWsSocket::connectToHost(const QHostAddress& address, quint16 toPort, OpenMode mode)
{
    if (secure)
        return;
    if (state() != UnconnectedState)
        dropConnection();
    host = address.toString();
    connectPlain(address, toPort, mode);
}

void QWsSocket::connectPlain(const QHostAddress& address, quint16 toPort, OpenMode mode)
{
    replaceInnerSocket(new QTcpSocket());
    hostAddress = address;
    port = toPort;
    setPeerAddress(address);
    setPeerPort(toPort);
    setOpenMode(mode);
    innerSocket->connectToHost(address, toPort, mode);
}

void QWsSocket::replaceInnerSocket(QTcpSocket* socket)
{
    disconnect(innerSocket, nullptr, this, nullptr);
    leaveBudgets();
    innerSocket->abort();
    innerSocket->deleteLater();
    innerSocket = socket;
    codec.reset();
    turns.clear();
    closeFrameSent = false;
    closeFrameReceived = false;
    ++closeGeneration;
    clientHandshake.reset();
    serverAccept.clear();
    attachTcpSocket();
}

void QWsSocket::onEncrypted()
{
    if (role != RoleClient)
        return;
    setLocalAddress(innerSocket->localAddress());
    setLocalPort(innerSocket->localPort());
    startHandshake();
}

void QWsSocket::startHandshake()
{
    clientHandshake = std::make_unique<ClientHandshake>(protocolVersion);
    const QByteArray request = clientHandshake->request(host, origin, protocol, extensions);
    if (request.isEmpty()) {
        clientHandshake.reset();
        setErrorString(QStringLiteral("This protocol version in not implemented"));
        innerSocket->close();
        return;
    }
    innerSocket->write(request);
    const quint32 generation = closeGeneration;
    clock->singleShot(HandshakeTimeoutMs, this, [this, generation] {
        if (generation == closeGeneration && clientHandshake)
            failHandshake(SocketTimeoutError, QStringLiteral("The server did not answer the WebSocket handshake."));
    });
}

void QWsSocket::processHandshake()
{
    if (!clientHandshake)
        return;
    switch (clientHandshake->readReply(innerSocket)) {
    case ClientHandshake::Waiting:
        return;
    case ClientHandshake::Refused:
        failHandshake(ConnectionRefusedError, QStringLiteral("The server refused the WebSocket handshake."));
        return;
    case ClientHandshake::Accepted:
        break;
    }
    serverAccept = clientHandshake->serverAccept();
    protocol = clientHandshake->acceptedProtocol();
    extensions = clientHandshake->acceptedExtensions();
    clientHandshake.reset();
    setSocketState(ConnectedState);
    const QPointer<QWsSocket> guard(this);
    emit stateChanged(ConnectedState);
    if (guard)
        emit connected();
    // Frames that the server sent right behind its reply came with it; no further read would
    // announce them.
    if (guard && state() == ConnectedState)
        processPendingData();
}

void QWsSocket::failHandshake(SocketError error, const QString& text)
{
    clientHandshake.reset();
    setSocketError(error);
    setErrorString(text);
    setSocketState(UnconnectedState);
    innerSocket->abort();
    const QPointer<QWsSocket> guard(this);
    emit errorOccurred(error);
    if (guard)
        emit stateChanged(UnconnectedState);
}

} // namespace QtWebsocket
