/*
 * Feeds a device's bytes to a WsFrameCodec in turns. takeOne reads at most TurnBytes into chunk
 * and lets the codec consume them until the byte or frame allowance runs out, keeping what the
 * codec has not taken for the next turn. take posts a later turn to the context's event loop when
 * bytes remain, while takeRest runs turns back to back.
 */
#include "ReceiveTurns.h"

#include <QIODevice>
#include <QMetaObject>
#include <QObject>
#include <utility>

namespace QtWebsocket {

ReceiveTurns::ReceiveTurns(QObject* owner, std::function<void()> turn)
    : context(owner)
    , nextTurn(std::move(turn))
{
}

void ReceiveTurns::take(
    QIODevice& source, WsFrameCodec& codec, WsFrameCodec::Sink& sink, const std::function<bool()>& reading)
{
    if (takeOne(source, codec, sink, reading))
        queueNextTurn();
}

void ReceiveTurns::takeRest(
    QIODevice& source, WsFrameCodec& codec, WsFrameCodec::Sink& sink, const std::function<bool()>& reading)
{
    while (takeOne(source, codec, sink, reading)) {
    }
}

bool ReceiveTurns::takeOne(
    QIODevice& source, WsFrameCodec& codec, WsFrameCodec::Sink& sink, const std::function<bool()>& reading)
{
    qint64 bytesLeft = TurnBytes;
    int framesLeft = TurnFrames;
    for (;;) {
        if (!reading()) {
            clear();
            return false;
        }
        // The allowance is spent: bytes still in chunk, or still waiting in the device, mean
        // another turn is due.
        if (bytesLeft <= 0 || framesLeft <= 0)
            return taken < chunk.size() || source.bytesAvailable() > 0;
        // Only when chunk is used up is the device read again, and then for no more than the bytes
        // this turn still allows.
        if (taken == chunk.size()) {
            // Read whole, Qt hands over its own buffer.
            chunk = source.read(qMin(source.bytesAvailable(), bytesLeft));
            taken = 0;
            if (chunk.isEmpty())
                return false;
        }
        const WsFrameCodec::Progress progress =
            codec.consume(chunk.constData() + taken, qMin<qint64>(chunk.size() - taken, bytesLeft), sink, framesLeft);
        taken += progress.bytes;
        bytesLeft -= progress.bytes;
        framesLeft -= progress.frames;
        if (progress.bytes == 0) {
            // The stream has ended: nothing more is for the codec.
            clear();
            return false;
        }
    }
}

void ReceiveTurns::clear()
{
    chunk.clear();
    taken = 0;
}

void ReceiveTurns::queueNextTurn()
{
    // Only one turn is queued at a time. The flag is cleared before nextTurn runs, so that turn
    // can queue the following one.
    if (std::exchange(turnQueued, true))
        return;
    QMetaObject::invokeMethod(
        context,
        [this] {
            turnQueued = false;
            nextTurn();
        },
        Qt::QueuedConnection);
}

} // namespace QtWebsocket
