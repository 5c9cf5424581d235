/*
 * Checks QWsSocket's sending and closing against the bytes a loopback peer reads, and checks the
 * shared ByteBudget. Each case builds a SocketHarness and drives the socket through its public
 * calls. It then reads the wire through WirePair and splits it with readFrames, checking headers,
 * masking keys and payloads against RFC 6455, or the 0x00…0xFF framing of version 0. Closing cases
 * also check the state, the disconnect count and which side closed the TCP connection. Timeouts
 * move only when the fake clock is advanced.
 */
#include "SocketHarness.h"
#include "TestFrames.h"
#include "ByteBudget.h"

#include <QTest>
#include <gtest/gtest.h>

using QtWebsocket::QWsSocket;

namespace {

// Reason sent with the going-away status; it is 32 UTF-8 bytes, so with the two code bytes the
// close payload is 34 (0x22).
const QString DestroyedReason = QStringLiteral("The server destroyed the socket.");

// The header bytes RFC 6455 gives a frame of this payload size.
QByteArray expectedHeader(quint8 firstByte, qsizetype size, const QByteArray& key)
{
    // Only the 7-bit and 16-bit length forms are built, which is enough for the 1,400-byte frames
    // checked here. A non-empty key means a masked frame, so the mask bit is set and the key
    // follows the length. E.g. a 1,400-byte payload gives firstByte, 0x80|126, 0x05, 0x78, then
    // the key.
    const int maskBit = key.isEmpty() ? 0 : 0x80;
    QByteArray header = size <= 125
        ? bytes({firstByte, maskBit | static_cast<int>(size)})
        : bytes({firstByte, maskBit | 126, static_cast<int>(size >> 8), static_cast<int>(size & 0xFF)});
    return header + key;
}

} // namespace

// Messages of each size leave as frames of 1,400 payload bytes, masked only by a client.
TEST(SocketSend, MessagesOfEachSizeInBothRoles)
{
    for (QWsSocket::SocketRole role : {QWsSocket::RoleServer, QWsSocket::RoleClient}) {
        SocketHarness harness(role);
        QList<QByteArray> keys;
        // The sizes sit on both sides of the 125/126 length boundary and of the 1,400-byte frame
        // size, and at and just past the 16-bit limit.
        for (int size : {0, 125, 126, 1400, 65535, 65536}) {
            for (bool isBinary : {false, true}) {
                SCOPED_TRACE(testing::Message() << "role " << role << ", size " << size << ", binary " << isBinary);
                const QByteArray data = utf8Text(size);
                const qint64 result = isBinary ? harness.socket->sendMessage(data, true)
                                               : harness.socket->sendText(QString::fromUtf8(data));
                EXPECT_EQ(result, size);

                // One frame for each full 1,400 bytes, plus a last frame for the rest, which is
                // empty when the size is a multiple. So 1,400 gives two frames (1,400 and 0),
                // 65,536 gives 47 (46 of 1,400 and one of 1,136), and 0 gives one empty frame.
                const qsizetype frameCount = size / 1400 + 1;
                const qsizetype keyBytes = role == QWsSocket::RoleClient ? 4 : 0;
                qsizetype wireSize = size;
                for (qsizetype i = 0; i < frameCount; ++i) {
                    const qsizetype payload = i < frameCount - 1 ? 1400 : size % 1400;
                    // A header is 2 bytes for payloads up to 125, else 4 with the 16-bit length; a
                    // client adds its 4-byte key to every frame.
                    wireSize += (payload <= 125 ? 2 : 4) + keyBytes;
                }
                // Reads exactly the computed number of bytes from the peer end, then splits them
                // into frames.
                const QList<WireFrame> frames = readFrames(harness.pair.receive(wireSize));
                ASSERT_EQ(frames.size(), frameCount);
                QByteArray payloads;
                for (qsizetype i = 0; i < frameCount; ++i) {
                    const WireFrame& frame = frames.at(i);
                    const int fin = i == frameCount - 1 ? 0x80 : 0x00;
                    // Only the first frame carries the opcode (1 text, 2 binary); the rest are
                    // continuations (0), and only the last has the FIN bit.
                    const int opcode = i == 0 ? (isBinary ? 2 : 1) : 0;
                    EXPECT_EQ(frame.header, expectedHeader(fin | opcode, frame.payload.size(), frame.key));
                    // Every frame of one message reuses the first frame's key; for the server, all
                    // keys are empty.
                    EXPECT_EQ(frame.key, frames.at(0).key) << "one key for the whole message";
                    payloads += frame.payload;
                }
                EXPECT_EQ(payloads, data);
                EXPECT_EQ(frames.at(0).masked, role == QWsSocket::RoleClient);
                keys.append(frames.at(0).key);
            }
        }
        if (role == QWsSocket::RoleClient) {
            // Across the twelve client messages (six sizes, text and binary), more than one
            // distinct key must appear. Server keys are all empty, so only the client is checked.
            EXPECT_GT(QSet<QByteArray>(keys.begin(), keys.end()).size(), 1) << "a fresh key per message";
        }
        // bytesWritten counts payload bytes only, not headers or keys. Each size is sent once as
        // text and once as binary, hence twice the sum.
        EXPECT_EQ(*harness.bytesWritten, 2 * (0 + 125 + 126 + 1400 + 65535 + 65536));
    }
}

TEST(SocketSend, PingAndEmptyTextBytes)
{
    SocketHarness server;
    // An empty text returns 0 but still puts a frame on the wire: a final text frame of length
    // zero (0x81 0x00), followed by the server's unmasked empty ping (0x89 0x00).
    EXPECT_EQ(server.socket->sendText(QString()), 0);
    server.socket->ping();
    EXPECT_EQ(server.pair.receive(4), bytes({0x81, 0x00, 0x89, 0x00}));

    SocketHarness client(QWsSocket::RoleClient);
    client.socket->ping();
    // A client's empty ping is 6 bytes: two header bytes with the mask bit set, a 4-byte key and
    // no payload.
    const QList<WireFrame> frames = readFrames(client.pair.receive(6));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames.at(0).header.left(2), bytes({0x89, 0x80}));
    EXPECT_EQ(frames.at(0).key.size(), 4);
}

TEST(SocketSend, Version0FramesTextAndRefusesBinary)
{
    SocketHarness harness(QWsSocket::RoleServer, 0);
    // Version 0 returns the framed size, which is 5 for 3 text bytes between the 0x00 start and
    // 0xFF end. It refuses binary with -1 and writes nothing for it.
    EXPECT_EQ(harness.socket->sendText(QStringLiteral("abc")), 5);
    EXPECT_EQ(harness.socket->sendMessage(bytes({0x01, 0xFF, 0x02}), true), -1);
    EXPECT_EQ(harness.pair.receive(5), bytes({0x00, 'a', 'b', 'c', 0xFF}));
}

TEST(SocketSend, FailedFrameWritesAreAFailure)
{
    // A connection whose every write fails.
    class RefusingSocket : public QTcpSocket
    {
    public:
        RefusingSocket()
        {
            // The connected state and read/write open mode let QWsSocket use this object without a
            // real connection, and writeData returning -1 makes every write fail.
            setSocketState(ConnectedState);
            setOpenMode(ReadWrite | Unbuffered);
        }

    protected:
        qint64 writeData(const char*, qint64) override { return -1; }
    };
    // Both a whole message and a first message part must report -1 when their frame cannot be
    // written.
    QWsSocket socket(nullptr, new RefusingSocket, 13);
    socket.setRole(QWsSocket::RoleServer);
    EXPECT_EQ(socket.sendMessage("abcd", true), -1);
    EXPECT_EQ(socket.sendMessagePart("ab", false, true, false), -1);
}

TEST(SocketSend, NothingIsSentAfterTheCloseFrame)
{
    SocketHarness harness;
    harness.socket->disconnectFromHost();
    // Once disconnectFromHost has written the close frame, texts return -1 and ping writes
    // nothing, so the wire holds only the 2-byte empty close frame.
    EXPECT_EQ(harness.socket->sendText(QStringLiteral("late")), -1);
    harness.socket->ping();
    EXPECT_EQ(harness.pair.receive(2), bytes({0x88, 0x00}));
    EXPECT_TRUE(harness.pair.receive().isEmpty());
}

// A peer that never reads is dropped once the unsent bytes pass the limit.
TEST(SocketSend, PeerThatNeverReadsIsDroppedAtTheWriteLimit)
{
    SocketHarness harness;
    // A small peer receive buffer, with the peer never reading, makes the server's unsent bytes
    // grow with each message.
    harness.pair.shrinkPeerReceiveBuffer();
    harness.socket->setMaxWriteBuffer(1024 * 1024);
    const QByteArray message(256 * 1024, 'w');
    qint64 result = 0;
    // The loop stops at the first -1 or after 1,000 sends; flush moves whatever the connection
    // accepts out of the socket between sends.
    for (int i = 0; i < 1000 && result != -1; ++i) {
        result = harness.socket->sendMessage(message, true);
        harness.pair.serverSide()->flush();
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::UnconnectedState);
    // Being dropped for the write limit leaves the socket unconnected and emits disconnected
    // exactly once.
    EXPECT_EQ(*harness.disconnects, 1);
}

TEST(SocketClose, DisconnectWritesCloseAndEndsWhenThePeerAnswers)
{
    SocketHarness harness;
    QList<QAbstractSocket::SocketState> states;
    QObject::connect(harness.socket.get(), &QAbstractSocket::stateChanged,
        [&states](QAbstractSocket::SocketState state) { states.append(state); });
    // disconnectFromHost writes an empty close frame and then waits in ClosingState; disconnected
    // is not emitted yet.
    harness.socket->disconnectFromHost();
    EXPECT_EQ(harness.pair.receive(2), bytes({0x88, 0x00}));
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::ClosingState);
    EXPECT_EQ(*harness.disconnects, 0);

    // The peer's answering close, masked as a client's would be, completes the handshake. The
    // socket goes unconnected and signals once, and the server side closes the TCP connection with
    // nothing more written.
    harness.pair.send(peerFrame(0x88, ""));
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(*harness.disconnects, 1);
    EXPECT_TRUE(harness.pair.receiveUntilClosed().isEmpty());
    EXPECT_TRUE(harness.pair.closedByServer());
    // The state goes straight from closing to unconnected, with no other state in between.
    EXPECT_EQ(states, (QList<QAbstractSocket::SocketState> {QAbstractSocket::ClosingState,
                          QAbstractSocket::UnconnectedState}));
}

TEST(SocketClose, CloseWithCodeAndReasonIsSentOnce)
{
    SocketHarness harness;
    // Only the first close is written. The later close with another code and the
    // disconnectFromHost call add no bytes.
    harness.socket->close(QWsSocket::StatusGoingAway, DestroyedReason);
    harness.socket->close(QWsSocket::StatusProtocolError, QStringLiteral("again"));
    harness.socket->disconnectFromHost();
    // 36 bytes: 2 header bytes, then a 34-byte payload made of the going-away code (0x03E9) and
    // the 32-byte reason.
    EXPECT_EQ(harness.pair.receive(36), bytes({0x88, 0x22, 0x03, 0xE9}) + DestroyedReason.toUtf8());
    EXPECT_TRUE(harness.pair.receive().isEmpty());
}

TEST(SocketClose, ClientCloseFrameIsMaskedAndAnOverlongReasonIsCutAtACharacter)
{
    SocketHarness harness(QWsSocket::RoleClient);
    // 100 two-byte characters make a 200-byte reason. A control frame carries at most 125 payload
    // bytes, so 123 remain after the 2 code bytes, and the cut falls at 61 characters (122 bytes)
    // rather than inside a character.
    harness.socket->close(QWsSocket::StatusProtocolError, QString(100, QChar(0x00E9)));
    // 2 header bytes, 4 key bytes, 2 code bytes and 122 reason bytes.
    const QList<WireFrame> frames = readFrames(harness.pair.receive(2 + 4 + 2 + 122));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_TRUE(frames.at(0).masked);
    EXPECT_EQ(frames.at(0).payload, bytes({0x03, 0xEA}) + QString(61, QChar(0x00E9)).toUtf8());
}

TEST(SocketClose, PeerCloseIsAnsweredAndEndsTheConnection)
{
    SocketHarness harness;
    // The peer closes with a status code, and the server answers with an empty close frame before
    // closing the TCP connection itself.
    harness.pair.send(peerFrame(0x88, bytes({0x03, 0xE8})));
    EXPECT_EQ(harness.pair.receiveUntilClosed(), bytes({0x88, 0x00}));
    EXPECT_TRUE(harness.pair.closedByServer());
    EXPECT_EQ(*harness.disconnects, 1);
}

TEST(SocketClose, DestroyingAConnectedSocketSendsGoingAway)
{
    SocketHarness harness;
    // Destroying a still-connected socket sends the going-away close with DestroyedReason, closes
    // the connection and emits disconnected once.
    harness.socket.reset();
    EXPECT_EQ(harness.pair.receiveUntilClosed(), bytes({0x88, 0x22, 0x03, 0xE9}) + DestroyedReason.toUtf8());
    EXPECT_EQ(*harness.disconnects, 1);
}

TEST(SocketClose, DestroyingAClosingSocketSendsNoSecondClose)
{
    SocketHarness harness;
    harness.socket->disconnectFromHost();
    EXPECT_EQ(harness.pair.receive(2), bytes({0x88, 0x00}));
    // Once a close frame has gone out, destruction writes nothing more but still closes the
    // connection and counts one disconnect.
    harness.socket.reset();
    EXPECT_TRUE(harness.pair.receiveUntilClosed().isEmpty());
    EXPECT_TRUE(harness.pair.closedByServer());
    EXPECT_EQ(*harness.disconnects, 1);
}

TEST(SocketClose, UnansweredCloseIsDroppedAfterTheTimeout)
{
    SocketHarness harness;
    harness.socket->disconnectFromHost();
    // The close timeout runs on the fake clock. One millisecond short of CloseTimeoutMs the socket
    // is still closing. Reaching it drops the socket, and the close frame stays the only bytes
    // sent.
    harness.clock->advance(QWsSocket::CloseTimeoutMs - 1);
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::ClosingState);
    harness.clock->advance(1);
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(harness.pair.receiveUntilClosed(), bytes({0x88, 0x00}));
    EXPECT_TRUE(harness.pair.closedByServer());
    EXPECT_EQ(*harness.disconnects, 1);
}

TEST(SocketClose, AbortNeverSendsTheReservedCode1006)
{
    SocketHarness harness;
    // abort goes unconnected at once. The close frame it writes has an empty payload rather than
    // status 1006, which RFC 6455 reserves and forbids on the wire.
    harness.socket->abort(QStringLiteral("gone"));
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(*harness.disconnects, 1);
    EXPECT_EQ(harness.pair.receiveUntilClosed(), bytes({0x88, 0x00}));
    EXPECT_TRUE(harness.pair.closedByServer());
}

TEST(SocketClose, PeerDroppingTheConnectionIsANetworkErrorAndOneDisconnect)
{
    SocketHarness harness;
    harness.pair.closePeer();
    // The peer's drop is seen only through the event loop, so this waits up to 2 seconds of real
    // time. Destroying the socket afterwards must not count a second disconnect.
    EXPECT_TRUE(QTest::qWaitFor([&] { return harness.socket->state() == QAbstractSocket::UnconnectedState; }, 2000));
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::UnconnectedState);
    EXPECT_TRUE(harness.errors.contains(QAbstractSocket::NetworkError));
    EXPECT_EQ(*harness.disconnects, 1);
    harness.socket.reset();
    EXPECT_EQ(*harness.disconnects, 1);
}

TEST(SocketClose, Version0CloseWritesTheClosingPair)
{
    SocketHarness harness(QWsSocket::RoleServer, 0);
    harness.socket->disconnectFromHost();
    EXPECT_EQ(harness.pair.receive(2), bytes({0xFF, 0x00}));
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::ClosingState);
}

// A message sent in pieces is one fragmented message, a frame per piece: the first frame has the
// message's opcode, every other is a continuation, and only the last piece's frame ends it.
TEST(SocketSend, MessageInPiecesIsOneFragmentedMessage)
{
    for (QWsSocket::SocketRole role : {QWsSocket::RoleServer, QWsSocket::RoleClient}) {
        SCOPED_TRACE(role);
        SocketHarness harness(role);
        // The first piece needs the 64-bit length form, the second the 7-bit form, and the empty
        // last piece only ends the message.
        const QList<QByteArray> pieces {utf8Text(70000), utf8Text(10), QByteArray()};
        QByteArray whole;
        qsizetype wireSize = 0;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            // Each call returns the piece's size, and each piece leaves as a single frame, even
            // above 1,400 bytes; the flags mark text, the first piece and the last piece.
            EXPECT_EQ(harness.socket->sendMessagePart(pieces[i], false, i == 0, i == pieces.size() - 1),
                pieces[i].size());
            whole += pieces[i];
            const qsizetype size = pieces[i].size();
            // Header bytes by size are 2 up to 125, 4 up to 65,535 and 10 beyond, and a client
            // adds a 4-byte key to each. For the server this gives 70,010 + 12 + 2 = 70,024 bytes.
            wireSize += size + (size <= 125 ? 2 : size <= 65535 ? 4 : 10) + (role == QWsSocket::RoleClient ? 4 : 0);
        }
        const QList<WireFrame> frames = readFrames(harness.pair.receive(wireSize));
        ASSERT_EQ(frames.size(), 3);
        QByteArray payloads;
        for (qsizetype i = 0; i < frames.size(); ++i) {
            const int fin = i == frames.size() - 1 ? 0x80 : 0x00;
            // The first byte of each frame is 0x01, then 0x00, then 0x80: the opcode is on the
            // first frame only, FIN on the last only.
            EXPECT_EQ(static_cast<quint8>(frames[i].header.at(0)), fin | (i == 0 ? 1 : 0)) << i;
            payloads += frames[i].payload;
        }
        EXPECT_EQ(payloads, whole);
    }

    SocketHarness version0(QWsSocket::RoleServer, 0);
    // Version 0 joins the pieces into one 0x00…0xFF framed text and returns each piece's size. It
    // refuses a binary piece with -1.
    EXPECT_EQ(version0.socket->sendMessagePart("ab", false, true, false), 2);
    EXPECT_EQ(version0.socket->sendMessagePart("c", false, false, true), 1);
    EXPECT_EQ(version0.pair.receive(5), bytes({0x00, 'a', 'b', 'c', 0xFF}));
    EXPECT_EQ(version0.socket->sendMessagePart("x", true, true, true), -1);
}

// Past the bound, the sockets that have held their bytes longest go first, until the total is
// within it again; of sockets that began at the same time, the one that began first.
TEST(ByteBudget, EndsTheLongestHoldersUntilWithinTheBound)
{
    QList<QWsSocket*> ended;
    // The callback records, in order, the sockets the budget ends.
    QtWebsocket::ByteBudget budget(1000, [&ended](QWsSocket& socket) { ended.append(&socket); });
    QWsSocket fresh, stale, staler, sameTimeFirst, sameTimeSecond;
    // report replaces a socket's byte count and time, and the total is the sum of current counts:
    // 400 + 400 + 150 = 950, within the bound of 1,000.
    budget.report(&fresh, 400, 300);
    budget.report(&stale, 400, 200);
    budget.report(&staler, 150, 100);
    EXPECT_EQ(budget.total(), 950);
    // Raising fresh to 700 gives 1,250. Ending staler (time 100) leaves 1,100, still over, so
    // stale (time 200) goes too, leaving 700. fresh has the latest time and stays.
    budget.report(&fresh, 700, 300); // 1250: the stalest goes, which is not yet enough
    EXPECT_EQ(ended, (QList<QWsSocket*> {&staler, &stale}));
    EXPECT_EQ(budget.total(), 700);
    budget.report(&fresh, 0, 400);
    EXPECT_EQ(budget.total(), 0);
    budget.leave(&stale); // already gone: nothing changes
    EXPECT_EQ(budget.total(), 0);

    ended.clear();
    // With equal times, 600 + 300 fits, but raising the second to 500 makes 1,100. The tie goes to
    // sameTimeFirst, reported first, which leaves 500.
    budget.report(&sameTimeFirst, 600, 500);
    budget.report(&sameTimeSecond, 300, 500);
    budget.report(&sameTimeSecond, 500, 500);
    EXPECT_EQ(ended, QList<QWsSocket*> {&sameTimeFirst});
    EXPECT_EQ(budget.total(), 500);
}
