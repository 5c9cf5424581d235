// The version-13 and version-0 receive paths on any bytes, arriving in pieces of any sizes. The
// first bytes choose the version, the role, the size limits and where the pieces end. Whatever
// the pieces, the socket delivers the same messages and writes the same bytes as when everything
// arrives at once; no message is larger than the limit; nothing comes after the connection ended;
// and the socket delivers exactly the messages that its codec reads from the bytes on its own.
#include "FuzzCheck.h"
#include "MemorySocket.h"
#include "QWsSocket.h"
#include "ReceiveTurns.h"
#include "WsClock.h"
#include "WsFrameCodec.h"

#include <QCoreApplication>
#include <QPointer>
#include <fuzzer/FuzzedDataProvider.h>
#include <vector>

using QtWebsocket::QWsSocket;
using QtWebsocket::ReceiveTurns;
using QtWebsocket::WsFrameCodec;

namespace {

// Time stands still while an input is read; afterwards every time-out fires, so that nothing the
// socket leaves behind (a closing connection still draining) outlives the input.
class StillClock : public QtWebsocket::WsClock
{
public:
    quint64 msecsSinceEpoch() const override { return 0; }
    int msecsSinceMidnight() const override { return 0; }
    void singleShot(int, QObject* context, std::function<void()> action) override
    {
        pending.emplace_back(context, std::move(action));
    }
    void fireAll()
    {
        while (!pending.empty()) {
            auto [context, action] = std::move(pending.front());
            pending.erase(pending.begin());
            if (context)
                action();
        }
    }

private:
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> pending;
};

struct Outcome {
    QList<QByteArray> messages; // text prefixed with 't', binary with 'b'
    QByteArray written;
    QAbstractSocket::SocketState state;
};

struct Setup {
    int version;
    QWsSocket::SocketRole role;
    qint64 maxFrame;
    qint64 maxMessage;
};

Outcome receive(const Setup& setup, const QByteArray& input, const std::vector<int>& pieces)
{
    Outcome outcome;
    auto* inner = new MemorySocket;
    const auto clock = std::make_shared<StillClock>();
    bool ended = false;
    {
        QWsSocket socket(nullptr, inner, setup.version);
        socket.setRole(setup.role);
        socket.setClock(clock);
        socket.setMaxFrameSize(setup.maxFrame);
        socket.setMaxMessageSize(setup.maxMessage);
        // A received byte gives at most one UTF-16 unit of text.
        const auto deliver = [&](char kind, const QByteArray& message, qsizetype receivedSize) {
            FUZZ_CHECK(!ended);
            FUZZ_CHECK(receivedSize <= setup.maxMessage);
            outcome.messages.append(kind + message);
        };
        QObject::connect(&socket, qOverload<const QString&, quint64>(&QWsSocket::frameReceived),
            [&](const QString& text, quint64) { deliver('t', text.toUtf8(), text.size()); });
        QObject::connect(&socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived),
            [&](const QByteArray& data, quint64) { deliver('b', data, data.size()); });
        QObject::connect(&socket, &QAbstractSocket::disconnected, [&] { ended = true; });

        qsizetype at = 0;
        for (const int piece : pieces) {
            if (at >= input.size())
                break;
            inner->arrive(input.mid(at, piece));
            at += piece;
        }
        if (at < input.size())
            inner->arrive(input.mid(at));
        // The socket reads in turns: what an arrival leaves waits for later turns of the event loop.
        const qsizetype turns =
            input.size() / (2 * ReceiveTurns::TurnFrames) + input.size() / ReceiveTurns::TurnBytes + 2;
        for (qsizetype turn = 0; turn < turns; ++turn)
            QCoreApplication::sendPostedEvents();
        outcome.written = inner->written();
        outcome.state = socket.state();
    }
    clock->fireAll();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return outcome;
}

// The codec alone, with the messages as the socket hands them on: text up to its first zero byte.
// Nothing is reported after a failure or a close frame.
class CodecMessages : public WsFrameCodec::Sink
{
public:
    explicit CodecMessages(int version)
        : version(version)
    {
    }
    bool receivedMessage(QByteArray message, bool binary) override
    {
        FUZZ_CHECK(!ended);
        if (binary) {
            messages.append('b' + message);
        } else {
            const qsizetype zero = message.indexOf('\0');
            messages.append('t' + QString::fromUtf8(message.constData(), zero < 0 ? message.size() : zero).toUtf8());
        }
        return true;
    }
    bool receivedPing(const QByteArray& payload) override { return control(payload); }
    bool receivedPong(const QByteArray& payload) override { return control(payload); }
    bool receivedClose(const QByteArray& payload) override
    {
        control(payload);
        ended = version != 0;
        return true;
    }
    void receiveFailed(WsFrameCodec::Failure) override
    {
        FUZZ_CHECK(!ended);
        ended = true;
    }

    QList<QByteArray> messages;

private:
    bool control(const QByteArray& payload)
    {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(payload.size() <= 125);
        return true;
    }

    int version;
    bool ended = false;
};

QList<QByteArray> codecMessages(const Setup& setup, const QByteArray& input)
{
    WsFrameCodec codec(setup.version, setup.role == QWsSocket::RoleClient);
    codec.setMaxFrameSize(setup.maxFrame);
    codec.setMaxMessageSize(setup.maxMessage);
    CodecMessages sink(setup.version);
    codec.consume(input.constData(), input.size(), sink);
    return sink.messages;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    Setup setup;
    setup.version = provider.ConsumeBool() ? 0 : 13;
    setup.role = provider.ConsumeBool() ? QWsSocket::RoleServer : QWsSocket::RoleClient;
    // Small limits reach the too-big paths; the largest are the defaults.
    setup.maxFrame = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<qint64>(0, 300) : QWsSocket::DefaultMaxFrameSize;
    setup.maxMessage = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<qint64>(0, 600) : QWsSocket::DefaultMaxMessageSize;
    std::vector<int> pieces(provider.ConsumeIntegralInRange<size_t>(0, 16));
    for (int& piece : pieces)
        piece = provider.ConsumeIntegralInRange<int>(1, 64);
    const std::string rest = provider.ConsumeRemainingBytesAsString();
    const QByteArray input(rest.data(), static_cast<qsizetype>(rest.size()));

    const Outcome whole = receive(setup, input, {});
    const Outcome inPieces = receive(setup, input, pieces);
    FUZZ_CHECK(whole.messages == inPieces.messages);
    FUZZ_CHECK(whole.messages == codecMessages(setup, input));
    // A client masks what it writes with fresh random keys: there only the sizes can agree.
    if (setup.role == QWsSocket::RoleServer)
        FUZZ_CHECK(whole.written == inPieces.written);
    else
        FUZZ_CHECK(whole.written.size() == inPieces.written.size());
    FUZZ_CHECK(whole.state == inPieces.state);
    // Answers are pongs (no larger than their ping) and one close frame.
    FUZZ_CHECK(whole.written.size() <= input.size() + 256);
    return 0;
}
