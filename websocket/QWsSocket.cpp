#include "QWsSocket.h"

#include "ClientHandshake.h"
#include "ClosingDrain.h"
#include "FrameMask.h"
#include "IncomingFrame.h"
#include "ProcessApi.h"
#include "ServerTarget.h"
#include "TlsFiles.h"
#include "UnsentBudget.h"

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
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace QtWebsocket {

namespace {

constexpr int OpContinuation = 0;
constexpr int OpText = 1;
constexpr int OpBinary = 2;
constexpr int OpClose = 8;
constexpr int OpPing = 9;
constexpr int OpPong = 10;
constexpr int MillisecondsPerDay = 86400000;
// Room for the status code in a control frame's 125 bytes.
constexpr qsizetype MaxCloseReasonBytes = 123;
// A version-0 length needs at most this many 7-bit groups below the frame limit.
constexpr int MaxV0LengthBytes = 9;
// Version-0 text is taken from the socket's buffer this many bytes at a time.
constexpr qint64 V0TextChunk = 4096;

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

// Cut at a character boundary so the peer still sees valid UTF-8.
QByteArray truncatedReason(const QString& reason)
{
    QByteArray bytes = reason.toUtf8();
    if (bytes.size() <= MaxCloseReasonBytes)
        return bytes;
    qsizetype cut = MaxCloseReasonBytes;
    while (cut > 0 && (static_cast<uchar>(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    bytes.truncate(cut);
    return bytes;
}

} // namespace

QWsSocket::QWsSocket(QObject* parent, QTcpSocket* socket, ProtocolVersion version)
    : QAbstractSocket(UnknownSocketType, parent)
    , innerSocket(socket ? socket : new QTcpSocket())
    , incoming(std::make_unique<IncomingFrame>())
    , protocolVersion(version)
{
    attachTcpSocket();
}

QWsSocket::~QWsSocket()
{
    leaveBudget();
    noteSocketReleased();
    if (state() != UnconnectedState) {
        close(StatusGoingAway, QStringLiteral("The server destroyed the socket."));
        dropConnection();
    }
}

void QWsSocket::attachTcpSocket()
{
    innerSocket->setParent(this);
    setSocketState(innerSocket->state());
    setPeerAddress(innerSocket->peerAddress());
    setPeerPort(innerSocket->peerPort());

    const auto unique = Qt::UniqueConnection;
    connect(innerSocket, &QTcpSocket::readyRead, this,
        protocolVersion == 0 ? &QWsSocket::processDataV0 : &QWsSocket::processDataV4, unique);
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
    if (protocolVersion == 0) {
        // Version-0 frames end at the first 0xFF, so they cannot carry binary data.
        if (binary)
            return -1;
        QByteArray frame;
        frame.reserve(data.size() + 2);
        if (first)
            frame.append('\x00');
        frame.append(data);
        if (last)
            frame.append('\xFF');
        return writeEncoded(frame);
    }
    // Only the last frame of the last piece ends the message.
    return writeEncoded(
        encodeFrames(data, first ? (binary ? OpBinary : OpText) : OpContinuation, maskKeyForRole(), maximum, last));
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
    // can take the bytes now, which saves a wake-up per message. Not a TLS socket: its flush also
    // reads and announces what came in, which would re-enter the receive path mid-frame.
    const bool nothingQueued = innerSocket->bytesToWrite() == 0;
    const qint64 written = innerSocket->write(bytes);
    if (nothingQueued && !qobject_cast<QSslSocket*>(innerSocket)) {
        writingNow = true;
        innerSocket->flush();
        writingNow = false;
    }
    reportUnsent(false);
    return written;
}

void QWsSocket::setUnsentBudget(std::shared_ptr<UnsentBudget> budget)
{
    leaveBudget();
    unsentBudget = std::move(budget);
    reportUnsent(false);
}

void QWsSocket::reportUnsent(bool tookBytes)
{
    if (!unsentBudget)
        return;
    // A peer is judged by how long it has kept us waiting: since it last took bytes, or since
    // there was something for it to take.
    if (tookBytes || reportedUnsent == 0)
        lastTakenMs = static_cast<qint64>(clock->msecsSinceEpoch());
    reportedUnsent = innerSocket->bytesToWrite();
    unsentBudget->report(this, reportedUnsent, lastTakenMs);
}

void QWsSocket::leaveBudget()
{
    if (unsentBudget)
        unsentBudget->leave(this);
    reportedUnsent = 0;
}

qint64 QWsSocket::writeFrameList(const QList<QByteArray>& frames)
{
    qint64 total = 0;
    for (const QByteArray& frame : frames)
        total += frame.size();
    if (innerSocket->bytesToWrite() + total > maxWriteBuffer) {
        dropConnection();
        return -1;
    }
    qint64 written = 0;
    for (const QByteArray& frame : frames) {
        const qint64 result = writeToTcp(frame);
        if (result < 0)
            return -1;
        written += result;
    }
    return written;
}

void QWsSocket::appendFrame(QByteArray& out, const char* payload, qsizetype size, int opcode, bool fin,
    const QByteArray& key, const uchar* keyBytes)
{
    appendFrameHeader(out, fin, opcode, static_cast<quint64>(size), key);
    const qsizetype start = out.size();
    out.append(payload, size);
    if (!key.isEmpty())
        maskBytes(out.data() + start, size, keyBytes);
}

QList<QByteArray> QWsSocket::splitIntoFrames(const QByteArray& data, int opcode, const QByteArray& key, int maximum)
{
    if (maximum <= 0)
        maximum = FramePayloadSize;
    uchar keyBytes[4] {};
    std::memcpy(keyBytes, key.constData(), static_cast<size_t>(qMin<qsizetype>(key.size(), 4)));

    const qsizetype count = data.size() / maximum + 1;
    QList<QByteArray> frames;
    frames.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const bool last = i == count - 1;
        const qsizetype offset = i * maximum;
        const qsizetype size = last ? data.size() - offset : maximum;
        QByteArray frame;
        appendFrame(frame, data.constData() + offset, size, i == 0 ? opcode : OpContinuation, last, key, keyBytes);
        frames.append(frame);
    }
    return frames;
}

QByteArray QWsSocket::encodeFrames(const QByteArray& data, int opcode, const QByteArray& key, int maximum, bool fin)
{
    if (maximum <= 0)
        maximum = FramePayloadSize;
    uchar keyBytes[4] {};
    std::memcpy(keyBytes, key.constData(), static_cast<size_t>(qMin<qsizetype>(key.size(), 4)));

    const qsizetype count = data.size() / maximum + 1;
    QByteArray frames;
    frames.reserve(data.size() + count * (4 + key.size()) + 10);
    for (qsizetype i = 0; i < count; ++i) {
        const bool last = i == count - 1;
        const qsizetype offset = i * maximum;
        const qsizetype size = last ? data.size() - offset : maximum;
        appendFrame(frames, data.constData() + offset, size, i == 0 ? opcode : OpContinuation, last && fin, key, keyBytes);
    }
    return frames;
}

QByteArray QWsSocket::buildFrameHeader(bool fin, int opcode, quint64 payloadLength, const QByteArray& key)
{
    QByteArray header;
    header.reserve(14);
    appendFrameHeader(header, fin, opcode, payloadLength, key);
    return header;
}

void QWsSocket::appendFrameHeader(QByteArray& header, bool fin, int opcode, quint64 payloadLength, const QByteArray& key)
{
    const bool masked = key.size() == 4;
    const uchar maskBit = masked ? 0x80 : 0x00;
    header.append(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    if (payloadLength <= 125) {
        header.append(static_cast<char>(maskBit | payloadLength));
    } else if (payloadLength <= 0xFFFF) {
        header.append(static_cast<char>(maskBit | 126));
        uchar length[2];
        qToBigEndian(static_cast<quint16>(payloadLength), length);
        header.append(reinterpret_cast<const char*>(length), 2);
    } else {
        header.append(static_cast<char>(maskBit | 127));
        uchar length[8];
        qToBigEndian(payloadLength & 0x7FFFFFFFFFFFFFFFULL, length);
        header.append(reinterpret_cast<const char*>(length), 8);
    }
    if (masked)
        header.append(key);
}

QByteArray QWsSocket::applyMask(const QByteArray& data, const QByteArray& key)
{
    if (key.isEmpty())
        return data;
    uchar keyBytes[4] {};
    std::memcpy(keyBytes, key.constData(), static_cast<size_t>(qMin<qsizetype>(key.size(), 4)));
    QByteArray result = data;
    maskBytes(result.data(), result.size(), keyBytes);
    return result;
}

QByteArray QWsSocket::randomMaskKey()
{
    const quint32 value = QRandomGenerator::system()->generate();
    return QByteArray(reinterpret_cast<const char*>(&value), 4);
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

QByteArray QWsSocket::maskKeyForRole() const
{
    return role == RoleClient ? randomMaskKey() : QByteArray();
}

void QWsSocket::ping()
{
    if (state() != ConnectedState)
        return;
    pingClock = clock->msecsSinceMidnight();
    writeFrameList(splitIntoFrames(QByteArray(), OpPing, maskKeyForRole(), 0));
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
        if (protocolVersion == 0) {
            writeToTcp(QByteArray("\xFF\x00", 2));
        } else {
            QByteArray payload;
            if (code != StatusNone && code != StatusAbnormal) {
                uchar status[2];
                qToBigEndian(static_cast<quint16>(code), status);
                payload.append(reinterpret_cast<const char*>(status), 2);
                payload.append(truncatedReason(reason));
            }
            writeToTcp(splitIntoFrames(payload, OpClose, maskKeyForRole(), 0).constFirst());
            innerSocket->flush();
        }
    }
    if (state() == ConnectedState) {
        setSocketState(ClosingState);
        messageData.clear();
        textBuffer.clear();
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
    leaveBudget();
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
    leaveBudget();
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
        leaveBudget();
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
        if (state() == ConnectedState)
            close(StatusGoingAway, QString());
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

void QWsSocket::processDataV4()
{
    if (state() == ConnectingState) {
        processHandshake();
        return;
    }
    IncomingFrame& frame = *incoming;
    while (state() == ConnectedState || state() == ClosingState) {
        switch (frame.parseStage) {
        case IncomingFrame::StageHeader: {
            if (innerSocket->bytesAvailable() < 2)
                return;
            uchar header[2];
            innerSocket->read(reinterpret_cast<char*>(header), 2);
            frame.fin = header[0] & 0x80;
            frame.rsv = header[0] & 0x70;
            frame.opcode = header[0] & 0x0F;
            frame.masked = header[1] & 0x80;
            frame.payloadLength = header[1] & 0x7F;
            frame.parseStage = frame.payloadLength == 126 ? IncomingFrame::StageLength16
                : frame.payloadLength == 127             ? IncomingFrame::StageLength64
                                                         : IncomingFrame::StageMaskKey;
            if (!acceptHeader())
                return;
            break;
        }
        case IncomingFrame::StageLength16:
        case IncomingFrame::StageLength64: {
            const qint64 size = frame.parseStage == IncomingFrame::StageLength16 ? 2 : 8;
            if (innerSocket->bytesAvailable() < size)
                return;
            uchar length[8];
            innerSocket->read(reinterpret_cast<char*>(length), size);
            frame.payloadLength = size == 2 ? qFromBigEndian<quint16>(length) : qFromBigEndian<qint64>(length);
            frame.parseStage = IncomingFrame::StageMaskKey;
            if (!acceptHeader())
                return;
            break;
        }
        case IncomingFrame::StageMaskKey:
            if (frame.masked) {
                if (innerSocket->bytesAvailable() < 4)
                    return;
                innerSocket->read(reinterpret_cast<char*>(frame.maskKey), 4);
            }
            frame.parseStage = IncomingFrame::StagePayload;
            break;
        case IncomingFrame::StagePayload:
            if (innerSocket->bytesAvailable() < frame.payloadLength)
                return;
            frame.payload = innerSocket->read(frame.payloadLength);
            frameOpcode = frame.opcode;
            handleFrame();
            frame.reset();
            break;
        }
    }
}

// Checked as soon as each part of the header is in, so that no declared length is waited for
// (and buffered) unless the frame will be taken.
bool QWsSocket::acceptHeader()
{
    const IncomingFrame& frame = *incoming;
    if (!frame.isValid()) {
        if (frame.opcode == OpClose)
            closeFrameReceived = true;
        failConnection(StatusProtocolError);
        return false;
    }
    if (frame.isControl())
        return true;
    const bool continuation = frame.opcode == OpContinuation;
    if (continuation != inFragmentedMessage) {
        failConnection(StatusProtocolError);
        return false;
    }
    if (frame.parseStage == IncomingFrame::StageMaskKey
        && (frame.payloadLength > maxFrameSize || messageData.size() + frame.payloadLength > maxMessageSize)) {
        failConnection(StatusTooBig);
        return false;
    }
    return true;
}

void QWsSocket::handleFrame()
{
    IncomingFrame& frame = *incoming;
    if (frame.isControl()) {
        dispatchControlFrame();
        return;
    }
    if (frame.opcode != OpContinuation)
        messageOpcode = frame.opcode;
    inFragmentedMessage = !frame.fin;
    // After our close frame, data is read only to reach the peer's close, and then discarded.
    if (state() == ClosingState)
        return;
    const qsizetype start = messageData.size();
    if (start == 0)
        messageData = std::move(frame.payload);
    else
        messageData.append(frame.payload);
    if (frame.masked)
        maskBytes(messageData.data() + start, messageData.size() - start, frame.maskKey);
    if (frame.fin)
        deliverMessage();
}

void QWsSocket::dispatchControlFrame()
{
    if (frameOpcode == OpClose) {
        closeFrameReceived = true;
        close(StatusNone, QString());
        return;
    }
    if (state() == ClosingState)
        return;
    if (frameOpcode == OpPing) {
        answerPing(incoming->unmaskedPayload());
    } else if (frameOpcode == OpPong) {
        int elapsed = clock->msecsSinceMidnight() - pingClock;
        if (elapsed < 0)
            elapsed += MillisecondsPerDay;
        emit pong(static_cast<quint64>(elapsed));
    }
}

void QWsSocket::answerPing(const QByteArray& payload)
{
    writeFrameList(splitIntoFrames(payload, OpPong, maskKeyForRole(), 0));
}

void QWsSocket::deliverMessage()
{
    const quint64 receivedMs = clock->msecsSinceEpoch();
    const QByteArray message = std::exchange(messageData, QByteArray());
    if (messageOpcode == OpBinary)
        emit frameReceived(message, receivedMs);
    else
        deliverText(message, receivedMs);
}

void QWsSocket::deliverText(const QByteArray& utf8, quint64 receivedMs)
{
    emit frameReceived(decodeUpToZero(utf8), receivedMs);
}

// Version 0: 0x00 text 0xFF frames, and frames with a 7-bit-group length after a type with its
// high bit set. Each part is consumed as it arrives, within the frame and message limits.
void QWsSocket::processDataV0()
{
    if (state() == ConnectingState) {
        processHandshake();
        return;
    }
    while ((state() == ConnectedState || state() == ClosingState) && innerSocket->bytesAvailable() > 0) {
        switch (v0Stage) {
        case V0FrameType: {
            char type;
            innerSocket->getChar(&type);
            const uchar code = static_cast<uchar>(type);
            if (code == 0x00) {
                v0Stage = V0Text;
            } else if (code < 0x80) {
                // Its end is the 0xFF, wherever the bytes were split on the way.
                v0Stage = V0UnknownText;
            } else if (code < 0xFF) {
                // What follows is read now as it would be on the next arrival: the peer's
                // closing frame may already be buffered.
                close(StatusNone, QString());
            } else {
                v0Stage = V0Length;
                v0Remaining = 0;
                v0LengthBytes = 0;
            }
            break;
        }
        case V0Text:
            if (!readV0Text())
                return;
            break;
        case V0UnknownText:
            skipV0UnknownText();
            break;
        case V0Length:
            if (!readV0Length())
                return;
            break;
        case V0Skip: {
            const qint64 skipped = innerSocket->skip(qMin<quint64>(v0Remaining, innerSocket->bytesAvailable()));
            v0Remaining -= static_cast<quint64>(qMax<qint64>(skipped, 0));
            if (v0Remaining == 0)
                v0Stage = V0FrameType;
            break;
        }
        }
    }
}

void QWsSocket::processPendingData()
{
    if (protocolVersion == 0)
        processDataV0();
    else
        processDataV4();
}

bool QWsSocket::readV0Text()
{
    // Read in pieces: frames that follow this one in the buffer are not copied with it.
    const qint64 available = qMin<qint64>(innerSocket->bytesAvailable(), V0TextChunk);
    const qsizetype start = textBuffer.size();
    textBuffer.resize(start + available);
    innerSocket->peek(textBuffer.data() + start, available);
    const char* end = static_cast<const char*>(std::memchr(textBuffer.constData() + start, '\xFF', available));
    if (!end) {
        innerSocket->skip(available);
        if (textBuffer.size() > maxMessageSize) {
            textBuffer.clear();
            failConnection(StatusTooBig);
            return false;
        }
        return true;
    }
    const qsizetype textEnd = end - textBuffer.constData();
    innerSocket->skip(textEnd - start + 1);
    textBuffer.truncate(textEnd);
    v0Stage = V0FrameType;
    const QByteArray text = std::exchange(textBuffer, QByteArray());
    if (text.size() > maxMessageSize) {
        failConnection(StatusTooBig);
        return false;
    }
    // An empty frame delivers nothing; after our close, text is discarded.
    if (!text.isEmpty() && state() == ConnectedState)
        deliverText(text, clock->msecsSinceEpoch());
    return true;
}

void QWsSocket::skipV0UnknownText()
{
    char chunk[V0TextChunk];
    const qint64 available = innerSocket->peek(chunk, qMin<qint64>(innerSocket->bytesAvailable(), V0TextChunk));
    const void* end = std::memchr(chunk, '\xFF', static_cast<size_t>(qMax<qint64>(available, 0)));
    if (!end) {
        innerSocket->skip(available);
        return;
    }
    innerSocket->skip(static_cast<const char*>(end) - chunk + 1);
    v0Stage = V0FrameType;
}

bool QWsSocket::readV0Length()
{
    char byte;
    while (innerSocket->getChar(&byte)) {
        const uchar value = static_cast<uchar>(byte);
        v0Remaining = v0Remaining * 128 + (value & 0x7F);
        ++v0LengthBytes;
        if (v0LengthBytes > MaxV0LengthBytes || v0Remaining > static_cast<quint64>(maxFrameSize)) {
            failConnection(StatusTooBig);
            return false;
        }
        if (!(value & 0x80)) {
            v0Stage = v0Remaining == 0 ? V0FrameType : V0Skip;
            return true;
        }
    }
    return true;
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
    leaveBudget();
    innerSocket->abort();
    innerSocket->deleteLater();
    innerSocket = socket;
    incoming->reset();
    messageData.clear();
    inFragmentedMessage = false;
    textBuffer.clear();
    v0Stage = V0FrameType;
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
