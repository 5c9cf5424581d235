#include "ConnectionOutbox.h"

#include "QWsSocket.h"
#include "ResultsStream.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThreadPool>

namespace {

const QString packetNumKey = QStringLiteral("PacketNum");

} // namespace

ConnectionOutbox::ConnectionOutbox(QtWebsocket::QWsSocket& webSocket)
    : QObject(&webSocket)
    , socket(webSocket)
{
    stallTimer.setSingleShot(true);
    stallTimer.setInterval(defaultStallTimeoutMs);
    connect(&stallTimer, &QTimer::timeout, this, [this] {
        qDebug() << "Dropping a client that took nothing of its results for" << stallTimer.interval() << "ms";
        socket.abort();
    });
    connect(&socket, &QtWebsocket::QWsSocket::unsentBytesTaken, this, &ConnectionOutbox::socketTookBytes);
}

ConnectionOutbox::~ConnectionOutbox() = default;

void ConnectionOutbox::send(JsonObjectParts message)
{
    enqueue({std::move(message), nullptr});
}

void ConnectionOutbox::send(std::shared_ptr<ResultsStream> stream)
{
    enqueue({{}, std::move(stream)});
}

qint64 ConnectionOutbox::bytesOf(const Waiting& entry)
{
    return entry.stream ? entry.stream->waitingBytes() : entry.message.before.size() + entry.message.after.size();
}

void ConnectionOutbox::enqueue(Waiting entry)
{
    waitingBytes += bytesOf(entry);
    waiting.push_back(std::move(entry));
    // What waits behind a stream counts as unsent, streams included: a peer that never reads is
    // dropped by the socket's write limit, as if it had been written.
    if (activeStream && socket.unsentBytes() + waitingBytes > socket.writeBufferLimit()) {
        dropPeer();
        return;
    }
    sendWaiting();
}

void ConnectionOutbox::dropPeer()
{
    forgetWaiting();
    socket.abort();
}

void ConnectionOutbox::forgetWaiting()
{
    waiting.clear();
    waitingBytes = 0;
}

void ConnectionOutbox::sendWaiting()
{
    while (!activeStream && !waiting.empty()) {
        Waiting next = std::move(waiting.front());
        waiting.pop_front();
        waitingBytes -= bytesOf(next);
        if (next.stream) {
            startStream(std::move(next.stream));
        } else {
            ++packetCounter;
            socket.sendMessage(
                joinJsonObject(next.message, packetNumKey, QByteArray::number(static_cast<qint64>(packetCounter))),
                false);
        }
    }
}

void ConnectionOutbox::startStream(std::shared_ptr<ResultsStream> stream)
{
    activeStream = std::move(stream);
    activeStream->setPacketNumber(++packetCounter);
    streamOpened = false;
    requestPiece();
}

void ConnectionOutbox::requestPiece()
{
    pieceRequested = true;
    // Making the piece is our time, not the peer's.
    stallTimer.stop();
    // The piece comes back by the application object, which outlives this outbox: a connection
    // that has gone meanwhile never hears of it.
    QThreadPool::globalInstance()->start([stream = activeStream, outbox = QPointer<ConnectionOutbox>(this)] {
        const QByteArray piece = stream->nextPiece();
        const bool last = stream->atEnd();
        if (QCoreApplication* application = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                application,
                [outbox, piece, last] {
                    if (outbox)
                        outbox->takePiece(piece, last);
                },
                Qt::QueuedConnection);
        }
    });
}

void ConnectionOutbox::takePiece(const QByteArray& piece, bool last)
{
    pieceRequested = false;
    if (!activeStream)
        return;
    const bool first = !streamOpened;
    streamOpened = true;
    if (socket.sendMessagePart(piece, false, first, last) < 0) {
        // The connection is closing or was dropped by its write limit.
        activeStream.reset();
        forgetWaiting();
        stallTimer.stop();
        return;
    }
    if (last) {
        activeStream.reset();
        stallTimer.stop();
        sendWaiting();
    } else if (socket.unsentBytes() < lowWaterBytes) {
        requestPiece();
    } else {
        stallTimer.start();
    }
}

void ConnectionOutbox::socketTookBytes()
{
    if (!activeStream || pieceRequested)
        return;
    if (socket.unsentBytes() < lowWaterBytes)
        requestPiece();
    else
        stallTimer.start(); // the peer took something: the wait starts again
}
