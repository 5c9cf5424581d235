#include "ConnectionAcceptor.h"
#include "FakeClock.h"
#include "Peer.h"
#include "QWsServer.h"
#include "TestFrames.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using QtWebsocket::ConnectionAcceptor;
using QtWebsocket::QWsServer;
using QtWebsocket::QWsSocket;

namespace {

const QByteArray UpgradeRequest("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
// A close frame with 1008, policy violation, as the server sends it.
const QByteArray PolicyViolationClose("\x88\x02\x03\xF0", 4);
// The server's pong to a ping of "n".
const QByteArray Pong("\x8A\x01n", 3);
constexpr qsizetype HeldBytes = 50000;

void pump()
{
    QCoreApplication::processEvents();
}

// What the peer receives until it holds needle, the server closes, or two seconds pass.
QByteArray receiveUntilIt(Peer& peer, const QByteArray& needle)
{
    return peer.receiveUntil([&needle](const QByteArray& received) { return received.contains(needle); }, pump);
}

// Whether the other side has closed: at once, or within two seconds.
bool closedNow(Peer& peer)
{
    peer.receiveUntil([](const QByteArray&) { return true; }, pump);
    return peer.closedByOtherSide();
}

bool closedSoon(Peer& peer)
{
    peer.receiveUntil([](const QByteArray&) { return false; }, pump);
    return peer.closedByOtherSide();
}

// The process's descriptors filled up to a lowered limit, so that the next one cannot be had;
// the limit comes back when it goes.
class DescriptorFill
{
public:
    DescriptorFill()
    {
        // Objects of earlier tests that go now would free descriptors later.
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
            highest = std::max(highest, name.toInt());
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        fill();
    }
    ~DescriptorFill()
    {
        release(fillers.size());
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    DescriptorFill(const DescriptorFill&) = delete;
    DescriptorFill& operator=(const DescriptorFill&) = delete;

    // Takes every descriptor still free, also those that others have freed meanwhile.
    void fill()
    {
        for (int descriptor; (descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(descriptor);
    }
    void release(std::size_t count)
    {
        for (; count > 0 && !fillers.empty(); --count) {
            ::close(fillers.back());
            fillers.pop_back();
        }
    }

private:
    rlimit saved {};
    std::vector<int> fillers;
};

// A listening server with a fake clock; it takes every socket and records what each received.
class ServerLimitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setClock(clock);
        server.setUnfinishedBound(4 * HeldBytes + HeldBytes / 2);
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QWsServer::newConnection, [this] {
            QWsSocket* socket = server.takePendingSocket();
            taken.append(socket);
            QObject::connect(socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived),
                [this, socket](const QByteArray& message, quint64) { received[socket].append(message.size()); });
        });
        QObject::connect(&server, &QWsServer::descriptorLimitReached, [this] { ++limitReports; });
    }

    std::unique_ptr<Peer> connectPeer()
    {
        auto peer = std::make_unique<Peer>(server.serverPort());
        peer->send(UpgradeRequest);
        receiveUntilIt(*peer, "\r\n\r\n");
        return peer;
    }

    // A client that comes when no descriptor is left for the server.
    std::unique_ptr<Peer> newcomer(DescriptorFill& fill)
    {
        fill.release(1);
        auto peer = std::make_unique<Peer>(server.serverPort());
        fill.fill();
        return peer;
    }

    // The first fragment of a binary message, after what goes before it in the same write;
    // returns once the server has read it (its pong).
    void holdUnfinished(Peer& peer, const QByteArray& before = QByteArray())
    {
        peer.send(before + peerFrame(0x02, QByteArray(HeldBytes, 'h')) + peerFrame(0x89, "n"));
        EXPECT_TRUE(receiveUntilIt(peer, Pong).contains(Pong));
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    QWsServer server;
    QList<QWsSocket*> taken;
    QHash<QWsSocket*, QList<qsizetype>> received;
    int limitReports = 0;
};

} // namespace

// Past the bound on unfinished messages, the connection that has held one longest is closed
// with 1008 and ends for the application; one that has finished its message and begun another
// counts from the new one; the others finish theirs, a client of whole messages is never
// touched, and finished messages count no more.
TEST_F(ServerLimitsTest, UnfinishedMessagesPastTheBoundEndTheLongestHolder)
{
    auto talker = connectPeer();
    std::vector<std::unique_ptr<Peer>> holders;
    for (int i = 0; i < 5; ++i) {
        if (i == 4) {
            // The longest holder finishes and begins anew in one write.
            holdUnfinished(*holders[0], peerFrame(0x80, "end"));
        }
        holders.push_back(connectPeer());
        clock->advance(10);
        holdUnfinished(*holders.back());
        talker->send(peerFrame(0x82, QByteArray(1000, 't')) + peerFrame(0x89, "n"));
        receiveUntilIt(*talker, Pong);
    }
    ASSERT_EQ(taken.size(), 6);
    // The fifth went past the bound: the second holder has now held longest, and goes.
    EXPECT_TRUE(receiveUntilIt(*holders[1], PolicyViolationClose).contains(PolicyViolationClose));
    EXPECT_EQ(taken[2]->state(), QAbstractSocket::UnconnectedState);
    for (int i : {0, 2, 3, 4}) {
        holders[i]->send(peerFrame(0x80, "end") + peerFrame(0x89, "n"));
        receiveUntilIt(*holders[i], Pong);
        const QList<qsizetype> expected(i == 0 ? 2 : 1, HeldBytes + 3);
        EXPECT_EQ(received.value(taken[i + 1]), expected) << "holder " << i;
    }
    // Room again for four.
    for (int i = 0; i < 4; ++i) {
        holders.push_back(connectPeer());
        holdUnfinished(*holders.back());
    }
    for (int i = 1; i < taken.size(); ++i)
        EXPECT_EQ(taken[i]->state(), i == 2 ? QAbstractSocket::UnconnectedState : QAbstractSocket::ConnectedState) << i;
    EXPECT_EQ(received.value(taken[0]), QList<qsizetype>(5, 1000));
}

// At the descriptor limit a waiting connection is accepted and closed at once, accepting pauses
// until the clock moves on, and the limit is reported once per time at it; once descriptors are
// free, connections are served again.
TEST_F(ServerLimitsTest, AtTheDescriptorLimitWaitingConnectionsAreClosedAndAcceptingResumes)
{
    DescriptorFill fill;
    const auto first = newcomer(fill);
    EXPECT_TRUE(closedSoon(*first));
    EXPECT_EQ(limitReports, 1);

    const auto second = newcomer(fill);
    for (int i = 0; i < 20; ++i)
        pump();
    EXPECT_FALSE(closedNow(*second)) << "accepting is paused";
    clock->advance(ConnectionAcceptor::PauseMs);
    EXPECT_TRUE(closedSoon(*second));
    EXPECT_EQ(limitReports, 1) << "the same time at the limit";

    fill.release(8);
    clock->advance(ConnectionAcceptor::PauseMs);
    auto served = connectPeer();
    served->send(peerFrame(0x82, "x") + peerFrame(0x89, "n"));
    receiveUntilIt(*served, Pong);
    ASSERT_EQ(taken.size(), 1);
    EXPECT_EQ(received.value(taken[0]), QList<qsizetype> {1});

    fill.fill();
    EXPECT_TRUE(closedSoon(*newcomer(fill)));
    EXPECT_EQ(limitReports, 2);
}
