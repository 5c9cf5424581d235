#pragma once

#include "WsFrameCodec.h"

#include <QByteArray>
#include <functional>

class QIODevice;
class QObject;

namespace QtWebsocket {

// Hands a connection's incoming bytes to its codec in bounded turns, so that a peer that sends
// faster than its frames are read cannot hold the event loop: a turn reads at most TurnBytes and
// TurnFrames, and what is left waits for a later turn of the event loop, after the other
// connections (and new ones) have had theirs.
class ReceiveTurns
{
public:
    static constexpr qint64 TurnBytes = 64 * 1024;
    static constexpr int TurnFrames = 512;
    // What a socket reads ahead of its turns; the kernel holds the rest, which slows the peer down.
    static constexpr qint64 ReadAheadBytes = TurnBytes;

    // nextTurn runs a later turn from the event loop, while context lives.
    ReceiveTurns(QObject* context, std::function<void()> nextTurn);

    // One turn, while reading holds: what is left from the last, then the source's bytes. When
    // bytes are left over, the next turn is queued: the source announces only new bytes.
    void take(QIODevice& source, WsFrameCodec& codec, WsFrameCodec::Sink& sink, const std::function<bool()>& reading);
    // The peer has ended its stream: what was read ahead of the turns is taken now, a bounded
    // amount, before the socket closes.
    void takeRest(QIODevice& source, WsFrameCodec& codec, WsFrameCodec::Sink& sink, const std::function<bool()>& reading);
    // A new connection's turns: nothing left from the old one's.
    void clear();

private:
    // True when bytes are left for another turn.
    bool takeOne(QIODevice& source, WsFrameCodec& codec, WsFrameCodec::Sink& sink, const std::function<bool()>& reading);
    void queueNextTurn();

    QObject* context;
    std::function<void()> nextTurn;
    // Read from the source and not yet taken by the codec, from taken on.
    QByteArray chunk;
    qsizetype taken = 0;
    bool turnQueued = false;
};

} // namespace QtWebsocket
