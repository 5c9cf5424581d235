// The client's reading of the server's reply, arriving in pieces of any sizes. "@ACCEPT@" in the
// input stands for the accept value that answers this request's key (version 0: the 16-byte
// answer), so that the fuzzer reaches the accepting paths. The reply never takes more than its
// bounds from the device, and after acceptance what follows the reply is left there untouched.
#include "ClientHandshake.h"
#include "FuzzCheck.h"
#include "QWsServer.h"

#include <QBuffer>
#include <fuzzer/FuzzedDataProvider.h>

using QtWebsocket::ClientHandshake;
using QtWebsocket::QWsServer;

namespace {

QByteArray headerValue(const QByteArray& request, const QByteArray& name)
{
    for (const QByteArray& line : request.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).chopped(1);
    }
    return QByteArray();
}

QByteArray expectedAccept(int version, const QByteArray& request)
{
    if (version == 0)
        return QWsServer::hixieAnswer(headerValue(request, "Sec-WebSocket-Key1"), headerValue(request, "Sec-WebSocket-Key2"),
            request.right(8));
    return QWsServer::acceptKeyFor(headerValue(request, "Sec-WebSocket-Key"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const int version = provider.ConsumeBool() ? 0 : 13;
    std::vector<int> pieces(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (int& piece : pieces)
        piece = provider.ConsumeIntegralInRange<int>(1, 200);
    const std::string rest = provider.ConsumeRemainingBytesAsString();

    ClientHandshake handshake(version);
    const QByteArray request = handshake.request(QStringLiteral("example.com"), QStringLiteral("http://example.com"),
        QStringLiteral("chat"), QString());
    QByteArray reply(rest.data(), static_cast<qsizetype>(rest.size()));
    reply.replace("@ACCEPT@", expectedAccept(version, request));

    QByteArray arrived;
    QBuffer device(&arrived);
    device.open(QIODevice::ReadOnly);
    qsizetype at = 0;
    ClientHandshake::Outcome outcome = ClientHandshake::Waiting;
    for (std::size_t i = 0; at < reply.size() && outcome == ClientHandshake::Waiting; ++i) {
        const qsizetype piece = i < pieces.size() ? pieces[i] : reply.size() - at;
        arrived.append(reply.mid(at, piece));
        at += piece;
        outcome = handshake.readReply(&device);
        FUZZ_CHECK(device.pos() <= ClientHandshake::MaxReplySize + ClientHandshake::HixieAnswerSize);
    }
    if (outcome != ClientHandshake::Accepted)
        return 0;
    // Taken: the lines up to the empty one, and for version 0 the answer after them.
    qsizetype lineEnd = arrived.indexOf('\n');
    while (lineEnd >= 0 && arrived.mid(lineEnd + 1, 2) != "\r\n")
        lineEnd = arrived.indexOf('\n', lineEnd + 1);
    FUZZ_CHECK(lineEnd >= 0);
    const qsizetype replyEnd = lineEnd + 3 + (version == 0 ? ClientHandshake::HixieAnswerSize : 0);
    FUZZ_CHECK(device.pos() == replyEnd);
    FUZZ_CHECK(handshake.serverAccept() == expectedAccept(version, request));
    return 0;
}
