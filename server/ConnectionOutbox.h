#pragma once

#include "JsonText.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <memory>

namespace QtWebsocket {
class QWsSocket;
}
class ResultsStream;

// Everything a connection sends, in order, each message numbered ("PacketNum") as it leaves. A
// streamed message goes out piece by piece as the socket drains, each piece made on the thread
// pool, so the main thread only moves bounded pieces; messages that come meanwhile wait behind it,
// as the frames of two messages may not interleave. A peer that leaves too much unsent, or takes
// nothing of a stream for stallTimeoutMs, is dropped, so that no client can hold memory.
class ConnectionOutbox : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionOutbox(QtWebsocket::QWsSocket& socket);
    ~ConnectionOutbox() override;

    // A JSON object without its "PacketNum", which is put in its place when it is sent.
    void send(JsonObjectParts message);
    void send(std::shared_ptr<ResultsStream> stream);

    // The next piece of a stream is made once less than this is unsent.
    static constexpr qint64 lowWaterBytes = 1024 * 1024;
    static constexpr int defaultStallTimeoutMs = 30000;
    void setStallTimeout(int milliseconds) { stallTimer.setInterval(milliseconds); }

private:
    struct Waiting {
        JsonObjectParts message;
        std::shared_ptr<ResultsStream> stream;
    };

    void enqueue(Waiting entry);
    void sendWaiting();
    // Drops everything that waits and the connection with it.
    void dropPeer();
    void forgetWaiting();
    void startStream(std::shared_ptr<ResultsStream> stream);
    void requestPiece();
    void takePiece(const QByteArray& piece, bool last);
    void socketTookBytes();
    static qint64 bytesOf(const Waiting& entry);

    QtWebsocket::QWsSocket& socket;
    std::deque<Waiting> waiting;
    // The bytes of what waits, kept as entries come and go, so that a message costs the same
    // however many wait ahead of it.
    qint64 waitingBytes = 0;
    std::shared_ptr<ResultsStream> activeStream;
    bool pieceRequested = false;
    bool streamOpened = false;
    quint64 packetCounter = 0;
    QTimer stallTimer;
};
