// The WebSocket transport: the receive path in frames per second and the echo host's round
// trips on loopback.
#include "QWsSocket.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using QtWebsocket::QWsSocket;

namespace {

// Sockets need an application object; made once for the whole program.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "talvon_bench";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

int connectTo(quint16 port)
{
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return descriptor;
}

bool sendAll(int descriptor, const QByteArray& bytes)
{
    for (qsizetype sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(descriptor, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool receiveExactly(int descriptor, char* buffer, qsizetype size)
{
    for (qsizetype got = 0; got < size;) {
        const ssize_t n = ::recv(descriptor, buffer + got, static_cast<size_t>(size - got), 0);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

QByteArray maskedFrame(int opcode, qsizetype payloadSize)
{
    const QByteArray payload(payloadSize, 'p');
    return QWsSocket::splitIntoFrames(payload, opcode, QWsSocket::randomMaskKey(), static_cast<int>(payloadSize) + 1)
        .constFirst();
}

} // namespace

// Masked binary frames of one payload size, written by a peer thread in batches and parsed by a
// server-side socket.
void BM_ReceivePath(benchmark::State& state)
{
    ensureApplication();
    const qsizetype payloadSize = state.range(0);
    QTcpServer listener;
    listener.listen(QHostAddress::LocalHost, 0);
    const int peer = connectTo(listener.serverPort());
    listener.waitForNewConnection(5000);
    QTcpSocket* inner = listener.nextPendingConnection();
    QWsSocket socket(nullptr, inner, 13);
    socket.setRole(QWsSocket::RoleServer);
    qint64 delivered = 0;
    QObject::connect(&socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived),
        [&delivered](const QByteArray&, quint64) { ++delivered; });

    const qsizetype framesPerBatch = std::max<qsizetype>(64, (4 << 20) / (payloadSize + 14));
    const QByteArray frame = maskedFrame(2, payloadSize);
    QByteArray batch;
    batch.reserve(frame.size() * framesPerBatch);
    for (qsizetype i = 0; i < framesPerBatch; ++i)
        batch += frame;

    for (auto _ : state) {
        delivered = 0;
        std::thread writer([peer, &batch] { sendAll(peer, batch); });
        while (delivered < framesPerBatch && inner->waitForReadyRead(5000)) {
        }
        writer.join();
        if (delivered < framesPerBatch) {
            state.SkipWithError("frames went missing");
            break;
        }
    }
    const auto frames = static_cast<double>(state.iterations() * framesPerBatch);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(frames) * payloadSize);
    ::close(peer);
}
BENCHMARK(BM_ReceivePath)->Arg(64)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

// One text message out and its echo back, through the echo host program.
void BM_EchoRoundTrip(benchmark::State& state)
{
    ensureApplication();
    QProcess host;
    host.start(QStringLiteral(TALVON_BIN_DIR "/ws_echo_host"), QStringList());
    if (!host.waitForStarted(5000) || !host.waitForReadyRead(5000)) {
        state.SkipWithError("the echo host did not start (it is built with the tests)");
        return;
    }
    const quint16 port = static_cast<quint16>(host.readLine().trimmed().split(' ').value(1).toUShort());
    const int peer = connectTo(port);
    sendAll(peer,
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray reply;
    char byte;
    while (!reply.endsWith("\r\n\r\n") && ::recv(peer, &byte, 1, 0) == 1)
        reply.append(byte);

    const qsizetype payloadSize = state.range(0);
    const QByteArray frame = maskedFrame(1, payloadSize);
    const qsizetype echoSize = (payloadSize <= 125 ? 2 : 4) + payloadSize;
    QByteArray echo(echoSize, '\0');
    for (auto _ : state) {
        if (!sendAll(peer, frame) || !receiveExactly(peer, echo.data(), echoSize)) {
            state.SkipWithError("the echo host dropped the connection");
            break;
        }
    }
    state.counters["round trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    ::close(peer);
    host.closeWriteChannel();
    if (!host.waitForFinished(5000))
        host.kill();
}
BENCHMARK(BM_EchoRoundTrip)->Arg(64)->Arg(1024)->UseRealTime();
