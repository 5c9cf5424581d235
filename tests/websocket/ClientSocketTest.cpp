/*
 * Tests the client side of QWsSocket in two ways: against a QWsServer that echoes each connection,
 * and against RawServer, a bare QTcpServer through which the test writes the handshake reply and
 * frames itself and reads exactly what the client sends. ClientProbe records the client's signals,
 * so each test waits on those records and then compares them. The time-out test gives the socket a
 * FakeClock, so the handshake timer fires only when the test advances that clock.
 */
#include "ClientProbe.h"
#include "FakeClock.h"
#include "QWsServer.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

using QtWebsocket::QWsServer;
using QtWebsocket::QWsSocket;

namespace {

// The RawServer waits ignore qWaitFor's result, so a wait that runs out shows up as short or empty
// data, which the assertions after it catch.
constexpr int WaitLimitMs = 5000;

// A server that the test speaks for byte by byte.
class RawServer
{
public:
    // Port 0 lets the system pick a free port; port() reads back the one it chose.
    RawServer() { listener.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return listener.serverPort(); }

    // The client's request, once its header block (and minTrailing bytes after it) are in.
    QByteArray takeRequest(int minTrailing = 0)
    {
        // The peer is accepted inside the wait loop because the client's connection may arrive
        // only after the call. With the blank line found at index 100, the wait needs at least 104
        // + minTrailing bytes. std::exchange hands back the buffer and leaves it empty, so the
        // next read starts fresh.
        static_cast<void>(QTest::qWaitFor([&] {
            if (!peer)
                peer = listener.nextPendingConnection();
            if (peer)
                received += peer->readAll();
            const qsizetype end = received.indexOf("\r\n\r\n");
            return end >= 0 && received.size() >= end + 4 + minTrailing;
        }, WaitLimitMs));
        return std::exchange(received, QByteArray());
    }
    // The peer has to be accepted already, through takeRequest. Everything buffered is returned,
    // which can be more than count.
    QByteArray receive(qsizetype count)
    {
        static_cast<void>(QTest::qWaitFor([&] {
            received += peer->readAll();
            return received.size() >= count;
        }, WaitLimitMs));
        return std::exchange(received, QByteArray());
    }
    // What has come, without waiting for more.
    QByteArray pending()
    {
        if (peer)
            received += peer->readAll();
        return std::exchange(received, QByteArray());
    }
    void send(const QByteArray& bytes)
    {
        peer->write(bytes);
        peer->flush();
    }
    bool waitForClientToClose()
    {
        // A QPointer that has become null counts as closed, and so does a peer that was never
        // accepted.
        return QTest::qWaitFor([&] { return !peer || peer->state() == QAbstractSocket::UnconnectedState; }, WaitLimitMs);
    }

private:
    QTcpServer listener;
    QPointer<QTcpSocket> peer;
    QByteArray received;
};

QByteArray keyOf(const QByteArray& request)
{
    // 19 is the length of "Sec-WebSocket-Key: ", so start points at the value, and the value runs
    // to the next CRLF.
    const qsizetype start = request.indexOf("Sec-WebSocket-Key: ") + 19;
    return request.mid(start, request.indexOf("\r\n", start) - start);
}

QByteArray acceptingReply(const QByteArray& request)
{
    // The accept value is computed from the request's own key with the server's routine, so the
    // client's check of it passes.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        + QWsServer::acceptKeyFor(keyOf(request)) + "\r\n\r\n";
}

class ClientAgainstOwnServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        echoEveryConnection(server);
    }

    QWsServer server;
};

} // namespace

TEST_F(ClientAgainstOwnServer, Version13ConnectsEchoesAndCloses)
{
    ClientProbe client;
    client.socket.connectToHost(QStringLiteral("ws://localhost"), server.serverPort());
    ASSERT_TRUE(client.waitForConnected());
    EXPECT_EQ(client.connects, 1);
    EXPECT_EQ(client.socket.peerAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(client.socket.peerPort(), server.serverPort());
    // The version-13 accept value is base64 of a 20-byte SHA-1 digest: 20 bytes make ceil(20 / 3)
    // * 4 = 28 characters.
    EXPECT_EQ(client.socket.acceptValue().size(), 28);

    // The sizes sit on both sides of the 125/126 and 65535/65536 boundaries where the header
    // changes length form, and 300000 needs many frames.
    const QList<qsizetype> sizes {0, 125, 126, 1400, 65536, 300000};
    for (qsizetype size : sizes) {
        client.socket.sendText(QString(size, QLatin1Char('t')));
        client.socket.sendMessage(QByteArray(size, '\xA5'), true);
    }
    // One text and one binary per size: 2 * 6 = 12 messages. Order is compared separately within
    // each list.
    ASSERT_TRUE(client.waitForMessages(2 * sizes.size()));
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(client.texts.at(i), QString(sizes.at(i), QLatin1Char('t')));
        EXPECT_EQ(client.binaries.at(i), QByteArray(sizes.at(i), '\xA5'));
    }

    client.socket.disconnectFromHost();
    EXPECT_TRUE(client.waitForDisconnected());
    EXPECT_EQ(client.disconnects, 1);
    EXPECT_TRUE(client.errors.isEmpty());

    // The same socket connects again, with a fresh connection.
    client.texts.clear();
    client.socket.connectToHost(QStringLiteral("ws://127.0.0.1"), server.serverPort());
    ASSERT_TRUE(client.waitForConnected());
    EXPECT_EQ(client.connects, 2);
    client.socket.sendText(QStringLiteral("again"));
    // Only texts was cleared, so the 6 binaries from the first round still count: 6 + 1 new text =
    // sizes.size() + 1.
    ASSERT_TRUE(client.waitForMessages(sizes.size() + 1));
    EXPECT_EQ(client.texts, QStringList {QStringLiteral("again")});
}

TEST_F(ClientAgainstOwnServer, Version0ConnectsAndEchoesText)
{
    ClientProbe client(0);
    client.socket.connectToHost(QStringLiteral("ws://127.0.0.1"), server.serverPort());
    ASSERT_TRUE(client.waitForConnected());
    // Version 0 answers with the 16-byte MD5 value instead of the 28-character accept key.
    EXPECT_EQ(client.socket.acceptValue().size(), 16);
    client.socket.sendText(QStringLiteral("old draft"));
    ASSERT_TRUE(client.waitForMessages(1));
    EXPECT_EQ(client.texts, QStringList {QStringLiteral("old draft")});
}

TEST_F(ClientAgainstOwnServer, UrlInUpperCaseConnects)
{
    ClientProbe client;
    // Surrounding spaces are dropped and the scheme and host are accepted in upper case; url()
    // keeps the trimmed text in its original case.
    client.socket.connectToHost(QStringLiteral("  WS://LOCALHOST "), server.serverPort());
    EXPECT_TRUE(client.waitForConnected());
    EXPECT_EQ(client.socket.url(), QStringLiteral("WS://LOCALHOST"));
}

TEST(ClientUrls, UrlsWithoutAUsableHostDoNothing)
{
    // Each of these is ignored without any state change or error: a port or path in the URL,
    // another scheme, no host, no scheme, a malformed host, or a space in the host.
    for (const char* url : {"ws://localhost:8080", "ws://127.0.0.1/chat", "http://localhost", "ws://", "localhost",
             "ws://256.1.1.1x/", "wss://local host"}) {
        SCOPED_TRACE(url);
        ClientProbe client;
        client.socket.connectToHost(QString::fromLatin1(url), 8080);
        // One pass of the event loop lets any queued signal arrive before the counters are
        // checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(client.socket.state(), QAbstractSocket::UnconnectedState);
        EXPECT_EQ(client.stateChanges, 0);
        EXPECT_TRUE(client.errors.isEmpty());
    }
}

TEST(ClientHandshakeOnTheWire, FramesRightBehindTheReplyAreDeliveredAndClientFramesAreMasked)
{
    RawServer server;
    ClientProbe client;
    client.socket.connectToHost(QStringLiteral("ws://localhost"), server.port());
    const QByteArray request = server.takeRequest();
    EXPECT_TRUE(request.startsWith("GET / HTTP/1.1\r\nHost: localhost\r\n"));
    // The two server frames arrive in the same write as the reply, so the client has to read
    // frames left over after the headers. They are unmasked (no 0x80 bit in the length byte): a
    // final text frame of 5 bytes and a final binary frame of 1 byte, 10 bytes in all.
    server.send(acceptingReply(request) + QByteArray("\x81\x05Hello\x82\x01\x07", 10));
    ASSERT_TRUE(client.waitForConnected());
    ASSERT_TRUE(client.waitForMessages(2));
    EXPECT_EQ(client.texts, QStringList {QStringLiteral("Hello")});
    EXPECT_EQ(client.binaries, QList<QByteArray> {QByteArray("\x07")});

    client.socket.sendText(QStringLiteral("abc"));
    // A masked client frame of "abc" is 2 header bytes + 4 key bytes + 3 payload bytes = 9. The
    // second byte carries the mask bit with the length, 0x80 | 3.
    const QByteArray frame = server.receive(9);
    ASSERT_EQ(frame.size(), 9);
    EXPECT_EQ(static_cast<uchar>(frame.at(0)), 0x81);
    EXPECT_EQ(static_cast<uchar>(frame.at(1)), 0x80 | 3);
    EXPECT_EQ(QWsSocket::applyMask(frame.mid(6), frame.mid(2, 4)), QByteArray("abc"));

    // The close frame is masked too, and the connection ends when the server answers it.
    client.socket.disconnectFromHost();
    // An empty close frame from the client: 0x88 is a final close, and 0x80 is the mask bit with
    // length 0, followed by the 4 key bytes, 6 bytes in all.
    const QByteArray close = server.receive(6);
    ASSERT_EQ(close.size(), 6);
    EXPECT_EQ(static_cast<uchar>(close.at(0)), 0x88);
    EXPECT_EQ(static_cast<uchar>(close.at(1)), 0x80);
    // The server's unmasked empty close answers the client's close, and only then does the
    // connection end.
    server.send(QByteArray("\x88\x00", 2));
    EXPECT_TRUE(client.waitForDisconnected());
    EXPECT_TRUE(server.waitForClientToClose());
}

TEST(ClientHandshakeOnTheWire, RefusedRepliesFailTheConnection)
{
    struct RefusalCase {
        const char* name;
        std::function<QByteArray(const QByteArray& request)> reply;
    };
    const QList<RefusalCase> cases {
        {"wrong accept", [](const QByteArray& request) {
             // The accept value is replaced with one that was not derived from this request's
             // random key, so the client has to reject it.
             return acceptingReply(request).replace(QWsServer::acceptKeyFor(keyOf(request)), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
         }},
        {"400", [](const QByteArray&) { return QWsServer::buildVersionRefusal({6, 7, 8, 13}).toUtf8(); }},
    };
    for (const RefusalCase& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        RawServer server;
        ClientProbe client;
        client.socket.connectToHost(QStringLiteral("ws://127.0.0.1"), server.port());
        server.send(refusal.reply(server.takeRequest()));
        EXPECT_FALSE(client.waitForConnected());
        // Exactly one error, ConnectionRefusedError, for both a wrong accept value and a 400
        // reply.
        EXPECT_EQ(client.errors, QList {QAbstractSocket::ConnectionRefusedError});
        EXPECT_EQ(client.connects, 0);
        EXPECT_EQ(client.socket.state(), QAbstractSocket::UnconnectedState);
        EXPECT_TRUE(server.waitForClientToClose());
    }
}

TEST(ClientHandshakeOnTheWire, ServerThatNeverAnswersIsGivenUp)
{
    RawServer server;
    ClientProbe client;
    auto clock = std::make_shared<FakeClock>();
    // The socket's time-outs now run on the fake clock, so real time spent in the test does not
    // count.
    client.socket.setClock(clock);
    client.socket.connectToHost(QStringLiteral("ws://127.0.0.1"), server.port());
    // Waiting for the request puts the client in the middle of the handshake before the clock
    // moves.
    server.takeRequest();
    // One millisecond short of HandshakeTimeoutMs nothing happens; the final millisecond runs the
    // timer inside advance, so the error can be checked at once, without waiting.
    clock->advance(QWsSocket::HandshakeTimeoutMs - 1);
    EXPECT_EQ(client.socket.state(), QAbstractSocket::ConnectingState);
    clock->advance(1);
    EXPECT_EQ(client.errors, QList {QAbstractSocket::SocketTimeoutError});
    EXPECT_EQ(client.socket.state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(server.waitForClientToClose());
}

TEST(ClientHandshakeOnTheWire, OtherVersionsAreNotImplemented)
{
    RawServer server;
    // Version 8 has no client handshake here: the socket goes back to unconnected without ever
    // signalling connected.
    ClientProbe client(8);
    client.socket.connectToHost(QStringLiteral("ws://127.0.0.1"), server.port());
    EXPECT_TRUE(client.waitForDisconnected());
    EXPECT_EQ(client.socket.errorString(), QStringLiteral("This protocol version in not implemented"));
    EXPECT_EQ(client.connects, 0);
}

TEST(ClientHandshakeOnTheWire, ClosingBeforeTheReplyDropsTheConnectionWithoutAFrame)
{
    RawServer server;
    ClientProbe client;
    client.socket.connectToHost(QStringLiteral("ws://127.0.0.1"), server.port());
    server.takeRequest();
    client.socket.disconnectFromHost();
    // Closing during the handshake is synchronous: the state is unconnected right after the call.
    EXPECT_EQ(client.socket.state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(server.waitForClientToClose());
    // No close frame is sent before the reply; the server sees only the TCP close.
    EXPECT_TRUE(server.pending().isEmpty());
    EXPECT_EQ(client.connects, 0);
}
