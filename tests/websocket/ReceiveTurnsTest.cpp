#include "ReceiveTurns.h"
#include "SocketHarness.h"
#include "TestFrames.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using QtWebsocket::QWsSocket;
using QtWebsocket::ReceiveTurns;

namespace {

QByteArray repeated(const QByteArray& frame, int count)
{
    return frame.repeated(count);
}

QList<Received> textMessages(std::initializer_list<QByteArray> texts)
{
    QList<Received> messages;
    for (const QByteArray& text : texts)
        messages.append({false, text});
    return messages;
}

// Counts what a server-side socket hands to the network.
std::shared_ptr<qint64> countWritten(SocketHarness& harness)
{
    auto written = std::make_shared<qint64>(0);
    QObject::connect(harness.pair.serverSide(), &QTcpSocket::bytesWritten, [written](qint64 n) { *written += n; });
    return written;
}

} // namespace

// A peer with a backlog of pings gets one turn per turn of the event loop: the other connections
// are read in between, a new one too, and every ping is still answered, in order.
TEST(ReceiveTurns, BacklogOfPingsYieldsAfterEachTurnAndOthersAreServedBetween)
{
    constexpr int Pings = 5000;
    static_assert(Pings > 4 * ReceiveTurns::TurnFrames && Pings * 6 < ReceiveTurns::ReadAheadBytes);
    SocketHarness flooder;
    SocketHarness other;
    const std::shared_ptr<qint64> pongBytes = countWritten(flooder);
    flooder.pair.write(repeated(peerFrame(0x89, ""), Pings));
    other.pair.write(peerFrame(0x81, "first"));

    QCoreApplication::processEvents();
    EXPECT_EQ(*pongBytes, 2 * ReceiveTurns::TurnFrames);
    EXPECT_EQ(other.messages, textMessages({"first"}));

    SocketHarness newcomer;
    newcomer.pair.write(peerFrame(0x81, "new"));
    QCoreApplication::processEvents();
    EXPECT_EQ(*pongBytes, 2 * 2 * ReceiveTurns::TurnFrames);
    EXPECT_EQ(newcomer.messages, textMessages({"new"}));

    EXPECT_EQ(flooder.pair.receive(2 * Pings), repeated(bytes({0x8A, 0x00}), Pings));
    EXPECT_EQ(flooder.socket->state(), QAbstractSocket::ConnectedState);
}

// Messages left in a turn's bytes resume where the turn stopped, also mid-frame: a backlog of
// messages of every size arrives whole and in order.
TEST(ReceiveTurns, MessagesCutByTurnsArriveWholeAndInOrder)
{
    SocketHarness harness;
    QByteArray input;
    QList<Received> expected;
    for (int i = 0; i < 3 * ReceiveTurns::TurnFrames; ++i) {
        const QByteArray payload(1 + i % 150, static_cast<char>('a' + i % 26));
        input += peerFrame(0x82, payload);
        expected.append({true, payload});
    }
    ASSERT_GT(input.size(), ReceiveTurns::TurnBytes);
    // In pieces that the kernel takes without the server reading, a turn of the event loop apart.
    constexpr qsizetype Piece = 16 * 1024;
    for (qsizetype at = 0; at < input.size(); at += Piece) {
        harness.pair.write(input.mid(at, Piece));
        QCoreApplication::processEvents();
    }
    harness.pair.send(QByteArray());
    EXPECT_EQ(harness.messages, expected);
}

// Pongs count toward the write limit like any reply: a peer that pings and never reads is
// dropped as one that never reads its messages.
TEST(ReceiveTurns, PeerThatNeverReadsItsPongsIsDroppedAtTheWriteLimit)
{
    SocketHarness harness;
    harness.pair.shrinkPeerReceiveBuffer();
    harness.pair.serverSide()->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    constexpr qint64 Limit = 64 * 1024;
    harness.socket->setMaxWriteBuffer(Limit);
    const QByteArray pings = repeated(peerFrame(0x89, "p"), ReceiveTurns::TurnFrames);
    // Enough pongs for the limit several times over, a turn's worth at a time.
    for (int round = 0; round < 200 && harness.socket->state() == QAbstractSocket::ConnectedState; ++round) {
        harness.pair.write(pings);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(harness.socket->state(), QAbstractSocket::UnconnectedState);
    EXPECT_EQ(*harness.disconnects, 1);
}

// What a peer sent before it ended its stream is read, though it waited for turns when the end
// came.
TEST(ReceiveTurns, BacklogSentJustBeforeThePeerEndsIsStillRead)
{
    SocketHarness harness;
    QByteArray input;
    QList<Received> expected;
    for (int i = 0; i < 4 * ReceiveTurns::TurnFrames; ++i) {
        input += peerFrame(0x82, QByteArray::number(i));
        expected.append({true, QByteArray::number(i)});
    }
    ASSERT_LT(input.size(), ReceiveTurns::ReadAheadBytes);
    harness.pair.write(input);
    harness.pair.closePeer();
    EXPECT_TRUE(QTest::qWaitFor([&] { return *harness.disconnects == 1; }, 2000));
    EXPECT_EQ(harness.messages, expected);
}
