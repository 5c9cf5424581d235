// The WebSocket transport: the frame codec alone and the socket's receive path in frames per
// second, and the echo host's round trips on loopback.
#include "ByteBudget.h"
#include "Peer.h"
#include "QWsServer.h"
#include "QWsSocket.h"
#include "WsFrameCodec.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <thread>

using QtWebsocket::QWsSocket;
using QtWebsocket::WsFrameCodec;

namespace {

QByteArray maskedFrame(int opcode, qsizetype payloadSize)
{
    const QByteArray payload(payloadSize, 'p');
    return QWsSocket::splitIntoFrames(payload, opcode, QWsSocket::randomMaskKey(), static_cast<int>(payloadSize) + 1)
        .constFirst();
}

// Enough frames of a payload size for about 4 MiB, and at least 64.
qsizetype framesPerBatch(qsizetype payloadSize)
{
    return std::max<qsizetype>(64, (4 << 20) / (payloadSize + 14));
}

// A peer's masked binary frames one after another.
QByteArray frameBatch(qsizetype payloadSize, qsizetype count)
{
    const QByteArray frame = maskedFrame(2, payloadSize);
    QByteArray batch;
    batch.reserve(frame.size() * count);
    for (qsizetype i = 0; i < count; ++i)
        batch += frame;
    return batch;
}

} // namespace

// Masked binary frames of one payload size read by a server's codec from memory, in pieces as a
// socket hands them over: the parsing and unmasking without the network.
void BM_CodecReceive(benchmark::State& state)
{
    class Counting : public WsFrameCodec::Sink
    {
    public:
        bool receivedMessage(QByteArray message, bool) override
        {
            benchmark::DoNotOptimize(message.constData());
            ++messages;
            return true;
        }
        bool receivedPing(const QByteArray&) override { return true; }
        bool receivedPong(const QByteArray&) override { return true; }
        bool receivedClose(const QByteArray&) override { return true; }
        void receiveFailed(WsFrameCodec::Failure) override { failed = true; }
        qint64 messages = 0;
        bool failed = false;
    } sink;

    const qsizetype payloadSize = state.range(0);
    const qsizetype batchFrames = framesPerBatch(payloadSize);
    const QByteArray batch = frameBatch(payloadSize, batchFrames);
    constexpr qsizetype PieceBytes = 64 * 1024;

    WsFrameCodec codec;
    for (auto _ : state) {
        for (qsizetype at = 0; at < batch.size(); at += PieceBytes)
            codec.consume(batch.constData() + at, std::min(PieceBytes, batch.size() - at), sink);
    }
    if (sink.failed || sink.messages != state.iterations() * batchFrames)
        state.SkipWithError("frames went missing");
    const auto frames = static_cast<double>(state.iterations() * batchFrames);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(frames) * payloadSize);
}
BENCHMARK(BM_CodecReceive)->Arg(64)->Arg(1024)->Arg(64 * 1024);

// Masked binary frames of one payload size, written by a peer thread in batches and parsed by a
// server-side socket; with the second argument 1, the socket reports what it holds of unfinished
// messages to a budget, as a server's sockets do.
void BM_ReceivePath(benchmark::State& state)
{
    const qsizetype payloadSize = state.range(0);
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost, 0);
    Peer peer(listener.serverPort());
    listener.waitForNewConnection(5000);
    QTcpSocket* inner = listener.nextPendingConnection();
    QWsSocket socket(nullptr, inner, 13);
    socket.setRole(QWsSocket::RoleServer);
    if (state.range(1) != 0) {
        socket.setUnfinishedBudget(std::make_shared<QtWebsocket::ByteBudget>(
            QtWebsocket::QWsServer::DefaultUnfinishedBound, [](QWsSocket&) {}));
    }
    qint64 delivered = 0;
    QObject::connect(&socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived),
        [&delivered](const QByteArray&, quint64) { ++delivered; });

    const qsizetype batchFrames = framesPerBatch(payloadSize);
    const QByteArray batch = frameBatch(payloadSize, batchFrames);

    for (auto _ : state) {
        delivered = 0;
        std::thread writer([&peer, &batch] { peer.send(batch); });
        while (delivered < batchFrames && inner->waitForReadyRead(5000)) {
        }
        writer.join();
        if (delivered < batchFrames) {
            state.SkipWithError("frames went missing");
            break;
        }
    }
    const auto frames = static_cast<double>(state.iterations() * batchFrames);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(frames) * payloadSize);
}
BENCHMARK(BM_ReceivePath)
    ->ArgsProduct({{64, 1024, 64 * 1024}, {0, 1}})
    ->ArgNames({"payload", "budget"})
    ->UseRealTime();

// One text message out and its echo back, through the echo host program.
void BM_EchoRoundTrip(benchmark::State& state)
{
    QProcess host;
    host.start(QStringLiteral(TALVON_BIN_DIR "/ws_echo_host"), QStringList());
    if (!host.waitForStarted(5000) || !host.waitForReadyRead(5000)) {
        state.SkipWithError("the echo host did not start (it is built with the tests)");
        return;
    }
    const quint16 port = static_cast<quint16>(host.readLine().trimmed().split(' ').value(1).toUShort());
    Peer peer(port);
    peer.send(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    peer.receiveUntil([](const QByteArray& reply) { return reply.contains("\r\n\r\n"); }, [] {});

    const qsizetype payloadSize = state.range(0);
    const QByteArray frame = maskedFrame(1, payloadSize);
    const qsizetype echoSize = (payloadSize <= 125 ? 2 : 4) + payloadSize;
    QByteArray echo(echoSize, '\0');
    for (auto _ : state) {
        if (!peer.send(frame) || !peer.receiveExactly(echo.data(), echoSize)) {
            state.SkipWithError("the echo host dropped the connection");
            break;
        }
    }
    state.counters["round trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    peer.close();
    host.closeWriteChannel();
    if (!host.waitForFinished(5000))
        host.kill();
}
BENCHMARK(BM_EchoRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
