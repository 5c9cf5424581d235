/*
 * Tests the WebSocket client handshake: the requests it writes for versions 13 and 0, how it reads
 * a server reply that arrives in pieces, which replies it refuses, its random version-0 keys, and
 * how a ws or wss URL becomes a host and an address. Expected replies are built with the server's
 * own helpers, so client and server are checked against each other. ArrivingBytes appends to the
 * array behind a read-only QBuffer, so a test can feed bytes in steps and then see what the
 * handshake left unread.
 */
#include "ClientHandshake.h"
#include "QWsServer.h"
#include "ServerTarget.h"

#include <QBuffer>
#include <QRegularExpression>
#include <gtest/gtest.h>

using QtWebsocket::ClientHandshake;
using QtWebsocket::QWsServer;
using QtWebsocket::ServerTarget;

namespace {

// Bytes that arrive over time: the handshake reads what has come so far.
class ArrivingBytes
{
public:
    // The device reads the same array that arrive() appends to, so bytes added later become
    // readable from the current position.
    ArrivingBytes() { device.open(QIODevice::ReadOnly); }
    void arrive(const QByteArray& bytes) { data.append(bytes); }
    // Everything after the device's read position, i.e. what the handshake has not consumed.
    QByteArray unread() { return data.mid(device.pos()); }

    QByteArray data;
    QBuffer device {&data};
};

// Matches the name case-sensitively. chopped(1) drops the '\r' left by splitting on '\n', e.g.
// "Host: h\r" gives "h"; an absent header gives an empty array.
QByteArray headerValue(const QByteArray& request, const QByteArray& name)
{
    for (const QByteArray& line : request.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).chopped(1);
    }
    return QByteArray();
}

// The reply that RFC 6455 expects to the request, with lines changed or added.
QByteArray replyTo(const QByteArray& request, const QByteArray& statusLine = "HTTP/1.1 101 Switching Protocols",
    const QList<QByteArray>& extraLines = {})
{
    QByteArray reply = statusLine + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    // The accept value is derived from the request's own key by the server's function, so it
    // matches only this handshake.
    reply += "Sec-WebSocket-Accept: " + QWsServer::acceptKeyFor(headerValue(request, "Sec-WebSocket-Key")) + "\r\n";
    for (const QByteArray& line : extraLines)
        reply += line + "\r\n";
    return reply + "\r\n";
}

// A complete seven-byte frame, used to check that bytes after the reply stay unread.
const QByteArray FirstFrame("\x81\x05Hello", 7);

} // namespace

TEST(ClientHandshakeRequest, Version13AsksForTheRootWithAFreshKey)
{
    ClientHandshake handshake(13);
    const QByteArray request = handshake.request(QStringLiteral("localhost"), QString(), QString(), QString());
    EXPECT_EQ(request,
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
            + handshake.clientKey() + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // RFC 6455 4.1: the key is 16 random bytes in Base64.
    EXPECT_EQ(QByteArray::fromBase64(handshake.clientKey()).size(), 16);
    const QString host = QStringLiteral("h");
    // Each handshake draws its own key, so two requests for the same host differ.
    EXPECT_NE(ClientHandshake(13).request(host, {}, {}, {}), ClientHandshake(13).request(host, {}, {}, {}));
}

TEST(ClientHandshakeRequest, BuildersAddOnlyTheValuesGiven)
{
    // The path "/chat" comes out as "/chat/", and every optional value given adds its own header
    // line.
    EXPECT_EQ(ClientHandshake::buildUpgradeRequest(QStringLiteral("/chat"), QStringLiteral("example.com"), "a2V5",
                  QStringLiteral("http://example.com"), QStringLiteral("chat"), QStringLiteral("x-ext")),
        QStringLiteral("GET /chat/ HTTP/1.1\r\nHost: example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\nOrigin: http://example.com\r\n"
                       "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: x-ext\r\n\r\n"));
    // The eight key3 bytes follow the blank line as a body, and the empty origin and extensions
    // add no lines.
    EXPECT_EQ(ClientHandshake::buildHixieRequest(QStringLiteral("/"), QStringLiteral("h"), "1 2", "3 4", "abcdefgh",
                  QString(), QStringLiteral("p"), QString()),
        QStringLiteral("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key1: 1 2\r\nSec-WebSocket-Key2: 3 4\r\nSec-WebSocket-Protocol: p\r\n\r\nabcdefgh"));
}

TEST(ClientHandshakeReply, ReplySplitByteByByteIsAcceptedAndTheFramesBehindItStay)
{
    ClientHandshake handshake(13);
    const QByteArray reply = replyTo(handshake.request(QStringLiteral("h"), {}, {}, {}));
    ArrivingBytes bytes;
    // Feeds all but the last byte one at a time; every partial reply must leave the handshake
    // waiting.
    for (qsizetype i = 0; i + 1 < reply.size(); ++i) {
        bytes.arrive(reply.mid(i, 1));
        ASSERT_EQ(handshake.readReply(&bytes.device), ClientHandshake::Waiting) << "after byte " << i;
    }
    // The last byte arrives together with a frame, and the handshake must stop reading at the end
    // of the headers.
    bytes.arrive(reply.right(1) + FirstFrame);
    EXPECT_EQ(handshake.readReply(&bytes.device), ClientHandshake::Accepted);
    EXPECT_EQ(handshake.serverAccept(), QWsServer::acceptKeyFor(handshake.clientKey()));
    EXPECT_EQ(bytes.unread(), FirstFrame);
}

TEST(ClientHandshakeReply, RepliesThatFailTheConnection)
{
    struct ReplyCase {
        const char* name;
        std::function<QByteArray(const QByteArray& request)> reply;
    };
    const QList<ReplyCase> cases {
        {"wrong accept", [](const QByteArray&) {
             // A fixed accept value, not derived from this handshake's random key.
             return QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         }},
        // Sixteen bytes after the header block are the first frame, not an answer.
        {"no accept, frames behind", [](const QByteArray&) {
             // The reply has no Sec-WebSocket-Accept line, only frame bytes after the blank line.
             return QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
                               "\x81\x0e" "fourteen bytes");
         }},
        {"status 400", [](const QByteArray& request) { return replyTo(request, "HTTP/1.1 400 Bad Request"); }},
        {"HTTP/1.0", [](const QByteArray& request) { return replyTo(request, "HTTP/1.0 101 Switching Protocols"); }},
        {"no upgrade", [](const QByteArray& request) {
             // The reply lacks the Upgrade header entirely.
             return replyTo(request).replace("Upgrade: websocket\r\n", "");
         }},
        {"no connection upgrade", [](const QByteArray& request) {
             // The Connection header is present but carries another token.
             return replyTo(request).replace("Connection: Upgrade", "Connection: keep-alive");
         }},
        {"protocol not asked for", [](const QByteArray& request) {
             // The request asked for no protocol, so any protocol named in the reply fails it.
             return replyTo(request, "HTTP/1.1 101 Switching Protocols", {"Sec-WebSocket-Protocol: chat"});
         }},
        {"extension not asked for", [](const QByteArray& request) {
             // Likewise no extension was asked for.
             return replyTo(request, "HTTP/1.1 101 Switching Protocols", {"Sec-WebSocket-Extensions: permessage-deflate"});
         }},
        {"line over 1000 characters", [](const QByteArray& request) {
             // With "X-Long: " the line is 1008 characters long.
             return replyTo(request, "HTTP/1.1 101 Switching Protocols", {"X-Long: " + QByteArray(1000, 'a')});
         }},
        {"line without end", [](const QByteArray&) {
             // 2000 bytes with no line end, so the reader must refuse instead of waiting for more.
             return QByteArray("HTTP/1.1 101 Switching Protocols\r\nX: ") + QByteArray(2000, 'a');
         }},
        {"reply over 64 KiB", [](const QByteArray&) {
             // Each "X: y\r\n" is 6 bytes, so 11000 of them make 66000 bytes, past 65536.
             return QByteArray("HTTP/1.1 101 Switching Protocols\r\n") + QByteArray("X: y\r\n").repeated(11000);
         }},
    };
    for (const ReplyCase& replyCase : cases) {
        SCOPED_TRACE(replyCase.name);
        ClientHandshake handshake(13);
        ArrivingBytes bytes;
        // The whole reply arrives at once.
        bytes.arrive(replyCase.reply(handshake.request(QStringLiteral("h"), {}, {}, {})));
        EXPECT_EQ(handshake.readReply(&bytes.device), ClientHandshake::Refused);
    }
}

TEST(ClientHandshakeReply, AcceptedProtocolAndHeaderNamesInAnyCase)
{
    ClientHandshake handshake(13);
    // The request offers two protocols; the reply picks the second.
    const QByteArray request = handshake.request(QStringLiteral("h"), {}, QStringLiteral("chat, superchat"), {});
    // The header name is lower case here and upper case for the accept line, so names must match
    // in any case.
    QByteArray reply = replyTo(request, "HTTP/1.1 101 Switching Protocols", {"sec-websocket-protocol: superchat"});
    reply.replace("Sec-WebSocket-Accept", "SEC-WEBSOCKET-ACCEPT");
    ArrivingBytes bytes;
    bytes.arrive(reply);
    EXPECT_EQ(handshake.readReply(&bytes.device), ClientHandshake::Accepted);
    EXPECT_EQ(handshake.acceptedProtocol(), QStringLiteral("superchat"));
}

TEST(ClientHandshakeReply, Version0WaitsForItsAnswerAndLeavesTheFramesBehindIt)
{
    ClientHandshake handshake(0);
    const QByteArray request = handshake.request(QStringLiteral("h"), {}, {}, {});
    // The version-0 request ends with its eight key3 bytes after the blank line.
    const QByteArray key3 = request.right(8);
    const QByteArray answer = QWsServer::hixieAnswer(headerValue(request, "Sec-WebSocket-Key1"),
        headerValue(request, "Sec-WebSocket-Key2"), key3);
    const QByteArray reply = QWsServer::buildHixieResponse(answer, QString(), QStringLiteral("h"), QString(),
        QStringLiteral("/"), QString());
    ArrivingBytes bytes;
    // Without its last byte the reply is incomplete, so the handshake keeps waiting.
    bytes.arrive(reply.chopped(1));
    EXPECT_EQ(handshake.readReply(&bytes.device), ClientHandshake::Waiting);
    // The bytes that follow the reply must stay unread.
    bytes.arrive(reply.right(1) + QByteArray("\x00hi\xff", 4));
    EXPECT_EQ(handshake.readReply(&bytes.device), ClientHandshake::Accepted);
    EXPECT_EQ(handshake.serverAccept(), answer);
    EXPECT_EQ(bytes.unread(), QByteArray("\x00hi\xff", 4));

    // This handshake draws other keys, so the answer computed for the first one does not fit it.
    ClientHandshake wrong(0);
    wrong.request(QStringLiteral("h"), {}, {}, {});
    ArrivingBytes wrongBytes;
    wrongBytes.arrive(reply);
    EXPECT_EQ(wrong.readReply(&wrongBytes.device), ClientHandshake::Refused);
}

TEST(ClientHandshakeRequest, OtherVersionsHaveNoRequest)
{
    // Version 8 gets an empty request.
    EXPECT_TRUE(ClientHandshake(8).request(QStringLiteral("h"), {}, {}, {}).isEmpty());
}

// The version-0 key rules (draft-hixie-thewebsocketprotocol-76, 4.1), over many draws.
TEST(ClientHandshakeKeys, Version0KeysFollowTheKeyRules)
{
    // Printable characters other than digits and space.
    static const QRegularExpression filler(QStringLiteral("[\\x21-\\x2F\\x3A-\\x7E]"));
    // Keys are random, so many draws are checked.
    for (int draw = 0; draw < 5000; ++draw) {
        const QByteArray key = ClientHandshake::randomHixieKey();
        SCOPED_TRACE(key.constData());
        const qsizetype spaces = key.count(' ');
        ASSERT_GE(spaces, 2);
        ASSERT_LE(spaces, 10);
        ASSERT_NE(key.front(), ' ');
        ASSERT_NE(key.back(), ' ');
        QByteArray digits;
        qsizetype fillers = 0;
        for (char c : key) {
            if (c >= '0' && c <= '9')
                digits.append(c);
            else if (c != ' ')
                fillers += QString(QLatin1Char(c)).contains(filler) ? 1 : 1000;
        }
        ASSERT_GE(fillers, 10);
        ASSERT_LE(fillers, 20);
        bool isNumber = false;
        // The digits joined in order form the key number; it must fit in 32 bits and divide by the
        // space count, e.g. 12 with 3 spaces.
        const qulonglong number = digits.toULongLong(&isNumber);
        ASSERT_TRUE(isNumber);
        ASSERT_LE(number, 4294967295ULL);
        ASSERT_EQ(number % static_cast<qulonglong>(spaces), 0U);
    }
    // key3 must be eight printable bytes.
    for (int draw = 0; draw < 100; ++draw) {
        const QByteArray key3 = ClientHandshake::randomHixieKey3();
        ASSERT_EQ(key3.size(), 8);
        for (char c : key3)
            ASSERT_TRUE(c >= 32 && c <= 126);
    }
}

TEST(ServerTargets, SchemeHostAndAddressOfAUrl)
{
    struct UrlCase {
        const char* url;
        bool secure;
        const char* host;
        const char* address;
    };
    // The scheme is matched in any case, while the host keeps its own case; localhost resolves to
    // 127.0.0.1.
    const QList<UrlCase> cases {
        {"ws://localhost", false, "localhost", "127.0.0.1"},
        {"WSS://LocalHost", true, "LocalHost", "127.0.0.1"},
        {"ws://10.0.0.255", false, "10.0.0.255", "10.0.0.255"},
    };
    for (const UrlCase& urlCase : cases) {
        SCOPED_TRACE(urlCase.url);
        const std::optional<ServerTarget> target = ServerTarget::fromUrl(QString::fromLatin1(urlCase.url));
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(target->secure, urlCase.secure);
        EXPECT_EQ(target->host, QString::fromLatin1(urlCase.host));
        EXPECT_EQ(target->address, QHostAddress(QString::fromLatin1(urlCase.address)));
    }
    // Neither ws:// nor wss://, or a host text that is no host name: nothing is looked up.
    for (const char* url : {"ws://localhost:8080", "ws://127.0.0.1/chat", "http://localhost", "ws://", "ws://a b",
             "wss://[::1]", "ws://-x"}) {
        // A port, a path or a bracketed IPv6 literal after the scheme is refused as well.
        EXPECT_FALSE(ServerTarget::fromUrl(QString::fromLatin1(url)).has_value()) << url;
    }
}
