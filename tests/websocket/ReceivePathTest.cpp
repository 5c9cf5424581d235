/*
 * Table-driven tests of how a server-side QWsSocket handles bytes written by its peer: which
 * messages reach the application, what it writes back, its final state, how often it disconnects,
 * and the pong times taken from a fake clock. Each table case is fed whole, byte by byte and in
 * seeded random chunks, so the results must not depend on read boundaries. Further tests cover
 * receive timestamps, ping round trips across midnight, frame, message and frame-count limits,
 * version 0 framing, and the closing state.
 */
#include "SocketHarness.h"
#include "TestFrames.h"

#include <gtest/gtest.h>
#include <random>

using QtWebsocket::QWsSocket;
using QtWebsocket::WsFrameCodec;

namespace {

QByteArray closeFrame(int code)
{
    // 0x88 is FIN plus the close opcode and 0x02 the unmasked payload length, followed by the code
    // big-endian. For example, 1009 gives 0x88 0x02 0x03 0xF1.
    return bytes({0x88, 0x02, code >> 8, code & 0xFF});
}

// An empty text message in this many frames, unmasked to keep the stream short.
QByteArray framesOfOneMessage(int frames)
{
    // An opening text frame without FIN, frames - 2 continuations without FIN and a final
    // continuation with FIN give exactly frames frames. This needs frames of at least 2.
    return peerFrame(0x01, "", false) + peerFrame(0x00, "", false).repeated(frames - 2) + peerFrame(0x80, "", false);
}

Received text(const QByteArray& data)
{
    return {false, data, 0};
}

Received binary(const QByteArray& data)
{
    return {true, data, 0};
}

struct ReceiveCase {
    const char* name;
    int version;
    QByteArray input;
    QList<Received> messages;
    // Exactly what the socket writes back.
    QByteArray wire;
    QAbstractSocket::SocketState finalState;
    // Times the socket reports for received pongs, in order. Empty means no pong is reported.
    QList<quint64> pongs {};
};

constexpr auto Connected = QAbstractSocket::ConnectedState;
constexpr auto Closing = QAbstractSocket::ClosingState;
constexpr auto Unconnected = QAbstractSocket::UnconnectedState;
constexpr int ProtocolError = 1002;
constexpr int TooBig = 1009;
// The fake clock's time of day when the cases run.
constexpr int DayMs = 5000;

// What the socket makes of each kind of report from its codec; the framing itself is the
// codec's and has its own table.
QList<ReceiveCase> receiveCases()
{
    // Notable rows: a ping between fragments is answered at once with an unmasked pong of its 13
    // bytes. A pong with no ping reports the clock's time of day, 5000. In the 2^62 row, 0xFF is
    // the mask bit plus length code 127, and 0x40 is the top byte of the 64-bit length. Opcode 0x3
    // is reserved, yet the text before it is still delivered. In version 0, 0x00 … 0xFF carries
    // text and 0xFF 0x00 closes.
    return {
        {"masked text", 13, peerFrame(0x81, "Hello"), {text("Hello")}, {}, Connected},
        {"binary with zero bytes", 13, peerFrame(0x82, bytes({0, 'a', 0, 0xFF})), {binary(bytes({0, 'a', 0, 0xFF}))},
            {}, Connected},
        {"text up to a zero byte", 13, peerFrame(0x81, QByteArray("ab\0cd", 5)), {text("ab")}, {}, Connected},
        {"two messages in one read", 13, peerFrame(0x81, "one") + peerFrame(0x82, "two"),
            {text("one"), binary("two")}, {}, Connected},
        {"ping between fragments", 13,
            peerFrame(0x01, "Hel") + peerFrame(0x89, "are you there") + peerFrame(0x80, "lo"), {text("Hello")},
            bytes({0x8A, 0x0D}) + "are you there", Connected},
        {"pong before any ping", 13, peerFrame(0x8A, ""), {}, {}, Connected, {DayMs}},
        {"close from the peer", 13, peerFrame(0x88, bytes({0x03, 0xE8}) + "bye"), {}, bytes({0x88, 0x00}),
            Unconnected},
        {"close, then more data", 13, peerFrame(0x88, "") + peerFrame(0x81, "late"), {}, bytes({0x88, 0x00}),
            Unconnected},
        {"close without FIN", 13, peerFrame(0x08, ""), {}, closeFrame(ProtocolError), Unconnected},
        {"2^62-byte payload", 13, bytes({0x82, 0xFF, 0x40, 0, 0, 0, 0, 0, 0, 0}) + SampleKey + "data", {},
            closeFrame(TooBig), Unconnected},
        {"a message before a protocol error still arrives", 13, peerFrame(0x81, "ok") + peerFrame(0x83, ""),
            {text("ok")}, closeFrame(ProtocolError), Unconnected},

        {"version 0 text", 0, bytes({0x00}) + "abc" + bytes({0xFF}), {text("abc")}, {}, Connected},
        {"version 0 close, then an endless length in the same read", 0, bytes({0x85, 0xFF}) + QByteArray(12, '\x81'), {},
            bytes({0xFF, 0x00}), Unconnected},
        {"version 0 frame type 0x85 closes", 0, bytes({0x85, 0x00, 'x', 0xFF}), {}, bytes({0xFF, 0x00}), Closing},
        {"version 0 endless length", 0, bytes({0xFF}) + QByteArray(12, '\x81'), {}, bytes({0xFF, 0x00}),
            Unconnected},
    };
}

enum class Feed { Whole, ByteByByte, RandomChunks };

void feed(SocketHarness& harness, const QByteArray& input, Feed mode, unsigned seed)
{
    if (mode == Feed::Whole) {
        harness.pair.send(input);
        return;
    }
    // Seeded per case, so a failing chunking repeats on every run while each case gets a different
    // one.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> chunkSize(1, 9);
    for (qsizetype at = 0; at < input.size();) {
        const qsizetype size = mode == Feed::ByteByByte ? 1 : chunkSize(random);
        harness.pair.send(input.mid(at, size));
        // mid stops at the end of input, so the last chunk may be shorter than size.
        at += size;
    }
}

} // namespace

TEST(ReceivePath, CaseTableFedWholeByteByByteAndInRandomChunks)
{
    const QList<ReceiveCase> cases = receiveCases();
    for (Feed mode : {Feed::Whole, Feed::ByteByByte, Feed::RandomChunks}) {
        // Restarted for each mode, but only RandomChunks draws from it.
        unsigned seed = 1;
        for (const ReceiveCase& testCase : cases) {
            SCOPED_TRACE(testing::Message() << testCase.name << ", feed mode " << static_cast<int>(mode));
            SocketHarness harness(QWsSocket::RoleServer, testCase.version);
            // Set before feeding, because the pong-before-ping case expects exactly this value.
            harness.clock->dayMs = DayMs;
            feed(harness, testCase.input, mode, seed++);

            // Reads only the expected number of bytes. For closed cases, anything extra is caught
            // by receiveUntilClosed below.
            const QByteArray wire = harness.pair.receive(testCase.wire.size());
            EXPECT_EQ(wire.toHex(' '), testCase.wire.toHex(' '));
            EXPECT_EQ(harness.messages, testCase.messages);
            EXPECT_EQ(harness.pongs, testCase.pongs);
            EXPECT_EQ(harness.socket->state(), testCase.finalState);
            // The "0x85 closes" case stays in Closing, so it must report no disconnect yet.
            EXPECT_EQ(*harness.disconnects, testCase.finalState == Unconnected ? 1 : 0);
            if (testCase.finalState == Unconnected) {
                EXPECT_TRUE(harness.pair.receiveUntilClosed().isEmpty());
                EXPECT_TRUE(harness.pair.closedByServer());
            }
        }
    }
}

TEST(ReceivePath, ReceiveTimeIsTakenWhenTheFinalFrameIsParsed)
{
    SocketHarness harness;
    const quint64 start = harness.clock->epochMs;
    harness.pair.send(peerFrame(0x01, "a"));
    harness.clock->advance(10);
    harness.pair.send(peerFrame(0x00, "b"));
    harness.clock->advance(15);
    // The message completed by 0x80 and the single-frame binary after it both carry start + 25.
    // The time is the one at which the final frame is parsed, not when the first fragment came.
    harness.pair.send(peerFrame(0x80, "c") + peerFrame(0x82, "d"));
    ASSERT_EQ(harness.messages.size(), 2);
    EXPECT_EQ(harness.messages.at(0).receivedMs, start + 25);
    EXPECT_EQ(harness.messages.at(1).receivedMs, start + 25);
}

TEST(ReceivePath, PongReportsTheTimeSinceThePing)
{
    SocketHarness harness;
    harness.clock->dayMs = 1000;
    harness.socket->ping();
    // An empty ping the socket sends unmasked: FIN plus opcode 9, length 0.
    EXPECT_EQ(harness.pair.receive(2), bytes({0x89, 0x00}));
    harness.clock->advance(250);
    harness.pair.send(peerFrame(0x8A, ""));

    // A ping just before midnight and its pong just after.
    harness.clock->dayMs = 86399900;
    // 86399900 is 100 ms before a day of 86,400,000 ms ends. After advancing by 300, the expected
    // round trip is still 300 rather than a negative difference.
    harness.socket->ping();
    harness.clock->advance(300);
    harness.pair.send(peerFrame(0x8A, ""));
    EXPECT_EQ(harness.pongs, (QList<quint64> {250, 300}));
}

TEST(ReceivePath, FramesAndMessagesBeyondTheLimitsCloseWithTooBig)
{
    struct Limit {
        const char* name;
        qint64 maxFrame;
        qint64 maxMessage;
        QByteArray input;
        QList<Received> messages;
    };
    // Each pair sits on either side of a limit. A frame of 100 bytes passes and 101 fails. 100 +
    // 51 = 151 bytes exceeds a message limit of 150. One frame more than MaxMessageFrames fails
    // even with no payload bytes.
    const QList<Limit> limits {
        {"frame at the limit", 100, 1000, peerFrame(0x82, QByteArray(100, 'f')), {binary(QByteArray(100, 'f'))}},
        {"frame over the limit", 100, 1000, peerFrame(0x82, QByteArray(101, 'f')), {}},
        {"message over the limit", 100, 150, peerFrame(0x02, QByteArray(100, 'f')) + peerFrame(0x80, QByteArray(51, 'g')),
            {}},
        {"message of the most frames", 100, 1000, framesOfOneMessage(WsFrameCodec::MaxMessageFrames), {text("")}},
        {"a frame more, all of them empty", 100, 1000, framesOfOneMessage(WsFrameCodec::MaxMessageFrames + 1), {}},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        SocketHarness harness;
        harness.socket->setMaxFrameSize(limit.maxFrame);
        harness.socket->setMaxMessageSize(limit.maxMessage);
        harness.pair.send(limit.input);
        EXPECT_EQ(harness.messages, limit.messages);
        // An empty expected list marks the cases that must end with a 1009 close.
        if (limit.messages.isEmpty()) {
            EXPECT_EQ(harness.pair.receive(4), closeFrame(TooBig));
            EXPECT_EQ(harness.socket->state(), Unconnected);
            EXPECT_EQ(*harness.disconnects, 1);
        }
    }
}

TEST(ReceivePath, Version0TextBeyondTheMessageLimitIsDropped)
{
    SocketHarness harness(QWsSocket::RoleServer, 0);
    harness.socket->setMaxMessageSize(8);
    // Eight bytes fit the limit exactly. The ninth exceeds it before any 0xFF arrives, so the text
    // is dropped and the version 0 close 0xFF 0x00 follows.
    harness.pair.send(bytes({0x00}) + "12345678" + bytes({0xFF}));
    harness.pair.send(bytes({0x00}) + "123456789");
    EXPECT_EQ(harness.messages, QList<Received> {text("12345678")});
    EXPECT_EQ(harness.pair.receiveUntilClosed(), bytes({0xFF, 0x00}));
    EXPECT_EQ(*harness.disconnects, 1);
}

TEST(ReceivePath, Version0TextSplitAcrossReadsIsDeliveredOnceComplete)
{
    SocketHarness harness(QWsSocket::RoleServer, 0);
    harness.pair.send(bytes({0x00, 'a', 'b'}));
    // Version 0 text is held until its 0xFF terminator arrives.
    EXPECT_TRUE(harness.messages.isEmpty());
    harness.pair.send(bytes({'c', 0xFF}));
    EXPECT_EQ(harness.messages, QList<Received> {text("abc")});
}

// Such a frame ends at its 0xFF however its bytes arrive, so what follows is read as frames.
TEST(ReceivePath, Version0UnknownTypeIsSkippedToItsEnd)
{
    SocketHarness harness(QWsSocket::RoleServer, 0);
    // Type 0x05 is skipped up to its 0xFF, which comes only in the next write; the 0x00 'h' 'i'
    // 0xFF after it then yields "hi".
    harness.pair.send(bytes({0x05, 0x00, 'x'}));
    harness.pair.send(bytes({'y', 0xFF, 0x00, 'h', 'i', 0xFF}));
    EXPECT_EQ(harness.messages, QList<Received> {text("hi")});
}

TEST(ReceivePath, WhileClosingDataIsDiscardedAndPingsGoUnansweredUntilThePeerCloses)
{
    SocketHarness harness;
    // Sends an empty close frame and moves to Closing.
    harness.socket->disconnectFromHost();
    EXPECT_EQ(harness.pair.receive(2), bytes({0x88, 0x00}));
    // Fragments, a ping and a whole message all arrive while closing. None is delivered, and the
    // empty read at the end shows that no pong went out.
    harness.pair.send(peerFrame(0x01, "dropped ") + peerFrame(0x89, "ping") + peerFrame(0x80, "too"));
    harness.pair.send(peerFrame(0x81, "and this"));
    EXPECT_TRUE(harness.messages.isEmpty());
    EXPECT_EQ(harness.socket->state(), Closing);
    // The peer's close with code 1000 completes the close. No second close frame is written,
    // because one was already sent.
    harness.pair.send(peerFrame(0x88, bytes({0x03, 0xE8})));
    EXPECT_EQ(harness.socket->state(), Unconnected);
    EXPECT_TRUE(harness.pair.receiveUntilClosed().isEmpty());
    EXPECT_TRUE(harness.pair.closedByServer());
    EXPECT_EQ(*harness.disconnects, 1);
}
