/*
 * Drives QWsServer's handshake with raw requests from a Peer and compares the exact reply bytes:
 * the version-13 and version-0 sample handshakes, answers by version, header variants that must be
 * upgraded or refused, requests split over reads or larger than a read buffer, the time-out, the
 * pending-socket limit and an adopted descriptor. The server and the peer share one thread, so
 * every wait pumps the event loop to let the server read and answer. The fixture's newConnection
 * handler takes each upgraded socket and records the texts it receives, so a test can check both
 * the reply and what the socket delivered.
 */
#include "FakeClock.h"
#include "HandshakeRecord.h"
#include "Peer.h"
#include "QWsServer.h"
#include "TestFrames.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

using QtWebsocket::QWsServer;
using QtWebsocket::QWsSocket;

namespace {

// The 400 reply that each refused request in these tests has to match byte for byte.
const QByteArray RefusalReply("HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13, 8, 7, 6\r\n\r\n");

// The request of RFC 6455 section 1.3.
const QByteArray RfcRequest("GET /chat HTTP/1.1\r\n"
                            "Host: server.example.com\r\n"
                            "Upgrade: websocket\r\n"
                            "Connection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Origin: http://example.com\r\n"
                            "Sec-WebSocket-Protocol: chat, superchat\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "\r\n");

const QByteArray RfcReply("HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                          "\r\n");

// The sample handshake of the version-0 draft (draft-hixie-thewebsocketprotocol-76, 1.3).
const QByteArray HixieRequest("GET /demo HTTP/1.1\r\n"
                              "Host: example.com\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
                              "Sec-WebSocket-Protocol: sample\r\n"
                              "Upgrade: WebSocket\r\n"
                              "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                              "Origin: http://example.com\r\n"
                              "\r\n");
const QByteArray HixieKey3("^n:ds[4U");
const QByteArray HixieAnswer("8jKS'y:G*Co,Wxa-");

// Builds a request from its request line and headers, each ended by CRLF, then the blank line.
QByteArray request(const QByteArray& requestLine, const QList<QByteArray>& headers)
{
    QByteArray text = requestLine + "\r\n";
    for (const QByteArray& header : headers)
        text += header + "\r\n";
    return text + "\r\n";
}

// The RFC sample headers without Origin or Protocol, with the header named replaced swapped for
// replacement. An empty replacement removes the header, a replacement under another name is
// appended, and ("", "") leaves the set as it is. For example ("Upgrade", "Upgrade: WebSocket")
// swaps the header in place and appends nothing.
QList<QByteArray> rfcHeadersWith(const QByteArray& replaced, const QByteArray& replacement)
{
    QList<QByteArray> headers {"Host: server.example.com", "Upgrade: websocket", "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"};
    for (QByteArray& header : headers) {
        if (header.startsWith(replaced + ":"))
            header = replacement;
    }
    if (!replacement.isEmpty() && !replacement.startsWith(replaced + ":"))
        headers.append(replacement);
    headers.removeAll(QByteArray());
    return headers;
}

// A reply is complete once the blank line and trailingBytes more bytes are in; version-0 replies
// carry 16 answer bytes after the headers.
bool replyComplete(const QByteArray& received, int trailingBytes)
{
    const qsizetype end = received.indexOf("\r\n\r\n");
    return end >= 0 && received.size() >= end + 4 + trailingBytes;
}

// A listening server with a fake clock that records the sockets it hands over.
class HandshakeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The server gets the fake clock, so its handshake time-out fires only through
        // clock->advance.
        server.setClock(clock);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        // With takeSockets false the sockets stay queued in the server, which the pending-limit
        // test needs.
        QObject::connect(&server, &QWsServer::newConnection, [this] {
            ++newConnections;
            if (takeSockets) {
                QWsSocket* socket = server.takePendingSocket();
                taken.append(socket);
                QObject::connect(socket, qOverload<const QString&, quint64>(&QWsSocket::frameReceived),
                    [this](const QString& text, quint64) { texts.append(text); });
            }
        });
    }

    // Sends the bytes and returns the reply: the header block and trailingBytes after it.
    QByteArray exchange(Peer& peer, const QByteArray& bytes, int trailingBytes = 0)
    {
        peer.send(bytes);
        return receive(peer, trailingBytes);
    }

    QByteArray receive(Peer& peer, int trailingBytes = 0)
    {
        // processEvents is the pump run while the peer waits; without it the server, in the same
        // thread, would never read the request or answer it.
        return peer.receiveUntil([trailingBytes](const QByteArray& received) { return replyComplete(received, trailingBytes); },
            [] { QCoreApplication::processEvents(); });
    }

    bool waitForTexts(qsizetype count)
    {
        return QTest::qWaitFor([&] { return texts.size() >= count; }, 2000);
    }

    // What has come once the server has handled what was sent, without waiting for more.
    QByteArray pending(Peer& peer)
    {
        // Five passes of the event loop let the server handle what was sent; the predicate that is
        // always true then returns whatever has arrived, without waiting.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return peer.receiveUntil([](const QByteArray&) { return true; }, [] { QCoreApplication::processEvents(); });
    }

    QByteArray exchange(const QByteArray& bytes, int trailingBytes = 0)
    {
        // Each call opens a new connection, which closes when the peer goes out of scope on
        // return.
        Peer peer(server.serverPort());
        return exchange(peer, bytes, trailingBytes);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    QWsServer server;
    bool takeSockets = true;
    int newConnections = 0;
    QList<QWsSocket*> taken;
    QStringList texts;
};

} // namespace

TEST(HandshakeValues, AcceptKeyAndVersion0AnswerMatchTheSamples)
{
    // The version-13 accept key and two version-0 key sets are checked against their expected
    // answers.
    EXPECT_EQ(QWsServer::acceptKeyFor("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    EXPECT_EQ(QWsServer::hixieAnswer("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "^n:ds[4U"), HixieAnswer);
    EXPECT_EQ(QWsServer::hixieAnswer("18x 6]8vM;54 *(5:  {   U1]8  z [  8", "1_ tx7X d  <  nw  334J702) 7]o}` 0",
                  "Tm[K T2u"),
        QByteArray("fQJ,fN/4F4!~K~MH"));
    // The nonce is 24 characters long, and a refusal with no versions carries no version header.
    EXPECT_EQ(QWsServer::randomNonce().size(), 24);
    EXPECT_EQ(QWsServer::buildVersionRefusal({}), QStringLiteral("HTTP/1.1 400 Bad Request\r\n\r\n"));
}

TEST_F(HandshakeTest, RfcSampleRequestIsUpgraded)
{
    Peer peer(server.serverPort());
    // The reply omits Sec-WebSocket-Protocol although the request offers two protocols, and
    // chosenProtocol stays empty.
    EXPECT_EQ(exchange(peer, RfcRequest), RfcReply);
    ASSERT_EQ(taken.size(), 1);
    QWsSocket* socket = taken.at(0);
    EXPECT_EQ(socket->parent(), &server);
    EXPECT_EQ(socket->socketRole(), QWsSocket::RoleServer);
    EXPECT_EQ(socket->version(), 13);
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(socket->requestResource(), QStringLiteral("/chat"));
    EXPECT_EQ(socket->requestHost(), QStringLiteral("server.example.com"));
    // The host is a name without a port, so the address is null and the port 0.
    EXPECT_TRUE(socket->requestHostAddress().isNull());
    EXPECT_EQ(socket->requestPort(), 0);
    EXPECT_EQ(socket->requestOrigin(), QStringLiteral("http://example.com"));
    EXPECT_TRUE(socket->chosenProtocol().isEmpty());
    // The handler already took the only socket, so the queue is empty.
    EXPECT_EQ(server.takePendingSocket(), nullptr);

    peer.send(peerFrame(0x81, "Hello"));
    EXPECT_TRUE(waitForTexts(1));
    EXPECT_EQ(texts, QStringList {QStringLiteral("Hello")});
}

TEST_F(HandshakeTest, RepliesByVersion)
{
    struct VersionCase {
        QByteArray version;
        bool upgraded;
        bool nonce;
    };
    // 13, 8, 7, 6 and the unknown 99 are upgraded with the accept header; 4 and 5 also get a
    // 24-character Sec-WebSocket-Nonce; 1, 0 and a non-number are refused.
    const QList<VersionCase> cases {
        {"13", true, false}, {"8", true, false}, {"99", true, false}, {"7", true, false}, {"6", true, false},
        {"4", true, true}, {"5", true, true}, {"1", false, false}, {"0", false, false}, {"abc", false, false},
    };
    for (const VersionCase& versionCase : cases) {
        SCOPED_TRACE(versionCase.version.constData());
        const QByteArray reply = exchange(request("GET / HTTP/1.1",
            rfcHeadersWith("Sec-WebSocket-Version", "Sec-WebSocket-Version: " + versionCase.version)));
        if (!versionCase.upgraded) {
            EXPECT_EQ(reply, RefusalReply);
            continue;
        }
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 101 WebSocket Protocol Handshake\r\n"));
        EXPECT_TRUE(reply.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
        const qsizetype nonce = reply.indexOf("\r\nSec-WebSocket-Nonce: ");
        EXPECT_EQ(nonce >= 0, versionCase.nonce);
        if (versionCase.nonce) {
            // nonce points at the CRLF before the header: its value starts after 2 + 21 characters
            // of "\r\nSec-WebSocket-Nonce: ", and the search for the closing CRLF starts past the
            // leading one.
            EXPECT_EQ(reply.indexOf("\r\n", nonce + 2) - (nonce + 23), 24);
        }
    }
}

TEST_F(HandshakeTest, AcceptsOrRefusesRequestVariants)
{
    struct Variant {
        const char* name;
        QByteArray request;
        bool upgraded;
    };
    // Letter case of names and values, Connection token lists and padding are tolerated. HTTP/2.0
    // is upgraded while HTTP/1.0, a lower-case method, POST, a missing Host or key, an IPv6
    // literal with a port and a line over 1,000 characters are refused.
    const QList<Variant> variants {
        {"Upgrade in another letter case", request("GET / HTTP/1.1", rfcHeadersWith("Upgrade", "Upgrade: WebSocket")),
            true},
        {"Connection list", request("GET / HTTP/1.1", rfcHeadersWith("Connection", "Connection: keep-alive, Upgrade")),
            true},
        {"Connection list without space",
            request("GET / HTTP/1.1", rfcHeadersWith("Connection", "Connection: keep-alive,Upgrade")), true},
        {"header names in lower case, values padded",
            request("GET / HTTP/1.1",
                {"host:  server.example.com", "upgrade:websocket  ", "connection: Upgrade",
                    "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==", "SEC-WEBSOCKET-VERSION:\t13"}),
            true},
        {"HTTP/2.0", request("GET / HTTP/2.0", rfcHeadersWith("", "")), true},
        {"Connection without Upgrade", request("GET / HTTP/1.1", rfcHeadersWith("Connection", "Connection: keep-alive")),
            false},
        {"no Upgrade header", request("GET / HTTP/1.1", rfcHeadersWith("Upgrade", "")), false},
        {"HTTP/1.0", request("GET / HTTP/1.0", rfcHeadersWith("", "")), false},
        {"lower-case method", request("get / HTTP/1.1", rfcHeadersWith("", "")), false},
        {"POST", request("POST / HTTP/1.1", rfcHeadersWith("", "")), false},
        {"no Host", request("GET / HTTP/1.1", rfcHeadersWith("Host", "")), false},
        {"IPv6 literal with port", request("GET / HTTP/1.1", rfcHeadersWith("Host", "Host: [::1]:8080")), false},
        {"version without key", request("GET / HTTP/1.1", rfcHeadersWith("Sec-WebSocket-Key", "")), false},
        {"neither key form", request("GET / HTTP/1.1",
                                 {"Host: a", "Upgrade: websocket", "Connection: Upgrade"}),
            false},
        {"a line over 1,000 characters",
            request("GET / HTTP/1.1", rfcHeadersWith("", "X-Long: " + QByteArray(1000, 'x'))), false},
    };
    for (const Variant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const QByteArray reply = exchange(variant.request);
        if (variant.upgraded) {
            EXPECT_TRUE(reply.startsWith("HTTP/1.1 101 ")) << reply.constData();
        } else {
            EXPECT_EQ(reply, RefusalReply);
        }
    }
}

TEST_F(HandshakeTest, HostPortResourceAndTheLaterOriginReachTheSocket)
{
    // The resource keeps its query string, and the host is split into address and port.
    exchange(request("GET /chat?room=1 HTTP/1.1",
        {"Host: 127.0.0.1:8080", "Upgrade: websocket", "Connection: Upgrade", "Origin: http://first",
            "Origin: http://second", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"}));
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.at(0)->requestResource(), QStringLiteral("/chat?room=1"));
    EXPECT_EQ(taken.at(0)->requestHost(), QStringLiteral("127.0.0.1:8080"));
    EXPECT_EQ(taken.at(0)->requestHostAddress(), QHostAddress(QStringLiteral("127.0.0.1")));
    EXPECT_EQ(taken.at(0)->requestPort(), 8080);
    // Of two Origin headers the later one is kept.
    EXPECT_EQ(taken.at(0)->requestOrigin(), QStringLiteral("http://second"));
}

TEST_F(HandshakeTest, RequestSplitOverReadsIsAnsweredOnceAfterTheEmptyLine)
{
    Peer peer(server.serverPort());
    // Splitting on '\n' leaves each line with its '\r', and adding '\n' back sends the same bytes
    // one line per write. The last piece, "\r", is the blank line; the empty piece after the final
    // '\n' is skipped.
    for (const QByteArray& line : RfcRequest.split('\n')) {
        if (line.isEmpty())
            continue;
        // Nothing may be answered before the blank line arrives.
        EXPECT_TRUE(pending(peer).isEmpty());
        peer.send(line + "\n");
    }
    EXPECT_EQ(receive(peer), RfcReply);
    EXPECT_EQ(newConnections, 1);
}

TEST_F(HandshakeTest, RequestLargerThanTheHandshakeReadBufferIsAnswered)
{
    QList<QByteArray> headers = rfcHeadersWith("", "");
    // Each filler line is at most 914 characters plus CRLF, under the 1,000-character limit, so
    // only the total of about 137 KB is large.
    for (int i = 0; i < 150; ++i)
        headers.append("X-Filler-" + QByteArray::number(i) + ": " + QByteArray(900, 'f'));
    EXPECT_EQ(exchange(request("GET /chat HTTP/1.1", headers)), RfcReply);
}

TEST_F(HandshakeTest, Version0SampleIsUpgradedWithTheMd5Answer)
{
    const QByteArray expected = "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                                "Upgrade: Websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Origin: http://example.com\r\n"
                                "Sec-WebSocket-Location: ws://example.com/demo\r\n"
                                "\r\n"
        + HixieAnswer;
    // The key bytes with the request, then after it, as TCP may split them.
    EXPECT_EQ(exchange(HixieRequest + HixieKey3, 16), expected);
    Peer peer(server.serverPort());
    peer.send(HixieRequest);
    // The key bytes are still missing, so the server must not answer yet.
    EXPECT_TRUE(pending(peer).isEmpty());
    EXPECT_EQ(exchange(peer, HixieKey3, 16), expected);
    ASSERT_EQ(taken.size(), 2);
    EXPECT_EQ(taken.at(1)->version(), 0);

    // Host with a port: the location names it.
    const QByteArray withPort = QByteArray(HixieRequest).replace("Host: example.com", "Host: example.com:8080");
    // A port in Host is kept in the location.
    EXPECT_TRUE(exchange(withPort + HixieKey3, 16).contains("Sec-WebSocket-Location: ws://example.com:8080/demo\r\n"));
}

TEST_F(HandshakeTest, Version0KeyWithoutSpacesIsRefusedAndTheServerGoesOn)
{
    // Only the spaces are removed from Key1; the request is refused, and the next connection is
    // still upgraded as usual.
    const QByteArray noSpaces = QByteArray(HixieRequest).replace("4 @1  46546xW%0l 1 5", "4@146546xW%0l15");
    EXPECT_EQ(exchange(noSpaces + HixieKey3), RefusalReply);
    EXPECT_EQ(exchange(RfcRequest), RfcReply);
}

TEST_F(HandshakeTest, FramesSentWithTheRequestAreReadAtOnce)
{
    Peer peer(server.serverPort());
    // Frames sent in the same write as the request are handled before the reply is read, so texts
    // is already filled when exchange returns.
    exchange(peer, RfcRequest + peerFrame(0x81, "first") + peerFrame(0x81, "second"));
    EXPECT_EQ(texts, (QStringList {QStringLiteral("first"), QStringLiteral("second")}));

    Peer hixie(server.serverPort());
    // The length 7 is needed because the version-0 text frame begins with a zero byte, where a
    // plain C string would end.
    exchange(hixie, HixieRequest + HixieKey3 + QByteArray("\x00hixie\xFF", 7), 16);
    EXPECT_EQ(texts.size(), 3);
    EXPECT_EQ(texts.value(2), QStringLiteral("hixie"));
}

TEST_F(HandshakeTest, LineWithoutAnEndIsRefusedAfterAFewKilobytes)
{
    Peer peer(server.serverPort());
    // A line that never ends is refused once it grows past MaxUnterminatedBytes, well before the 2
    // * MaxUnterminatedBytes that are sent.
    peer.send("GET /" + QByteArray(2 * QtWebsocket::HandshakeRecord::MaxUnterminatedBytes, 'a'));
    EXPECT_EQ(receive(peer), RefusalReply);
}

TEST_F(HandshakeTest, UnfinishedHandshakeIsDroppedAfterTheTimeout)
{
    Peer peer(server.serverPort());
    // The request has no blank line, so the server waits and neither answers nor closes.
    peer.send("GET / HTTP/1.1\r\nHost: a\r\n");
    EXPECT_TRUE(pending(peer).isEmpty());
    EXPECT_FALSE(peer.closedByOtherSide());
    // Reaching HandshakeTimeoutMs closes the connection without any reply bytes and without
    // announcing a connection.
    clock->advance(QWsServer::HandshakeTimeoutMs);
    EXPECT_TRUE(receive(peer).isEmpty());
    EXPECT_TRUE(peer.closedByOtherSide());
    EXPECT_EQ(newConnections, 0);
    // An upgraded connection outlives the time-out.
    Peer upgraded(server.serverPort());
    exchange(upgraded, RfcRequest);
    // taken holds only this socket, because the timed-out connection was never upgraded.
    clock->advance(QWsServer::HandshakeTimeoutMs);
    EXPECT_EQ(taken.at(0)->state(), QAbstractSocket::ConnectedState);
}

TEST_F(HandshakeTest, SocketsBeyondThePendingLimitAreClosed)
{
    takeSockets = false;
    // takeSockets is false, so the first upgraded socket stays queued and fills the limit of 1.
    server.setPendingLimit(1);
    Peer first(server.serverPort());
    EXPECT_EQ(exchange(first, RfcRequest), RfcReply);
    // The second connection gets the full upgrade and then a 4-byte close frame, is not announced,
    // and is not queued.
    Peer second(server.serverPort());
    // The upgrade, then a close frame with Going Away.
    EXPECT_EQ(exchange(second, RfcRequest, 4), RfcReply + QByteArray("\x88\x02\x03\xE9", 4));
    EXPECT_EQ(newConnections, 1);
    QWsSocket* queued = server.takePendingSocket();
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(server.takePendingSocket(), nullptr);
}

TEST_F(HandshakeTest, AdoptedDescriptorIsAVersion13SocketWithoutHandshake)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    Peer peer(listener.serverPort());
    ASSERT_TRUE(listener.waitForNewConnection(2000));
    QTcpSocket* accepted = listener.nextPendingConnection();
    // dup gives the server its own descriptor, so deleting the accepted QTcpSocket, which closes
    // the original, leaves the connection open.
    const qintptr descriptor = ::dup(static_cast<int>(accepted->socketDescriptor()));
    delete accepted;

    // The socket is handed over within the call, with no handshake, so taken can be checked at
    // once and frames are read right away.
    server.adoptDescriptor(descriptor);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(taken.at(0)->version(), 13);
    EXPECT_EQ(taken.at(0)->socketRole(), QWsSocket::RoleServer);
    peer.send(peerFrame(0x81, "adopted"));
    EXPECT_TRUE(waitForTexts(1));
    EXPECT_EQ(texts, QStringList {QStringLiteral("adopted")});
}
