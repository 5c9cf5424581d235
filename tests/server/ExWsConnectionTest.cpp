/*
 * Tests how ExWsConnection treats a client that misbehaves or idles. The cases are closing an idle
 * connection, keeping a status listener and a running test's owner open, limiting the logging of
 * refused requests, and closing after a run of unreadable requests. The connection sends over a
 * WirePair, reads time from a FakeClock, and serves a QuietHost. Tests feed requests straight into
 * processMessage and decode the frames the connection sent from the pair's other end.
 */
#include "ConnectionHost.h"
#include "DebugMessageLog.h"
#include "ExWsConnection.h"
#include "FakeClock.h"
#include "TestFrames.h"
#include "WirePair.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <memory>

using QtWebsocket::QWsSocket;

namespace {

// A host without tests or results: every query is refused, a BEGIN starts when told to.
class QuietHost : public ConnectionHost
{
public:
    // startsTests decides whether a BEGIN is accepted; every other query fails.
    bool startTest(quint64, const QString&, const QVariantMap&, QVariantMap&) override { return startsTests; }
    bool endTest(quint64) override { return false; }
    bool abortTest(quint64) override { return false; }
    void testStatus(TestState* state, TestType* type, int* samples) override
    {
        *state = TestNotRunning;
        *type = InvalidTestType;
        *samples = 0;
    }
    bool getTestResults(quint64, const QString&, quint64, bool, bool, int) override { return false; }
    bool getTestResultsList(quint64, const QString&, quint64) override { return false; }
    void getConfigMap(QVariantMap, QVariantMap*) const override {}
    void applyConfigMap(QVariantMap) override {}
    PlateSample latestSample() const override { return PlateSample(); }

    bool startsTests = false;
};

class ConnectionRulesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        connection = std::make_unique<ExWsConnection>(nullptr, pair.serverSide(), 13, host);
        connection->setRole(QWsSocket::RoleServer);
        // The clock is set before setup, so whatever setup arms reads the fake time.
        connection->setClock(clock);
        connection->setup();
        QCoreApplication::processEvents(); // the idle watch is armed by a queued call
    }

    // Stamped with the socket's clock, as the transport stamps what it receives.
    void request(const QString& text) { connection->processMessage(text, clock->msecsSinceEpoch()); }

    // The status code of the close frame the connection sent so far; 0: none.
    int closeCode()
    {
        // wire keeps every byte received so far and is read from the start each time, because a
        // frame may arrive split across reads. Opcode 8 is a WebSocket close frame, whose payload
        // starts with the big-endian status code.
        for (const WireFrame& frame : readFrames(wire += pair.receive())) {
            if ((frame.firstByte & 0x0F) == 8)
                return (static_cast<quint8>(frame.payload[0]) << 8) | static_cast<quint8>(frame.payload[1]);
        }
        return 0;
    }

    // argc and argv are declared before app, so they are built first and outlive it, as
    // QCoreApplication keeps using them.
    int argc = 1;
    char name[8] = "test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app {argc, argv};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    QuietHost host;
    WirePair pair;
    // Declared last, so it is destroyed first, before the host and pair it uses.
    std::unique_ptr<ExWsConnection> connection;
    QByteArray wire;
    static constexpr int idleMs = ExWsConnection::defaultIdleCloseSeconds * 1000;
};

} // namespace

TEST_F(ConnectionRulesTest, AConnectionThatSendsNothingIsClosedOnceIdleAndEachRequestStartsTheTimeAgain)
{
    // The request comes at idleMs − 1000 and restarts the idle time. idleMs − 1 later nothing is
    // closed, and 1 ms more gives close code 1001 (going away).
    clock->advance(idleMs - 1000);
    request(QStringLiteral("{\"Command\":\"GETCONFIG\",\"ID\":\"g\"}"));
    clock->advance(idleMs - 1);
    EXPECT_EQ(closeCode(), 0);
    clock->advance(1);
    EXPECT_EQ(closeCode(), 1001);
}

TEST_F(ConnectionRulesTest, AStatusListenerIsNeverIdleNorIsTheOwnerOfARunningTest)
{
    request(QStringLiteral("{\"Command\":\"STARTSTATUS\",\"ID\":\"s\",\"ResponseRate\":100000}"));
    // Three idle periods pass without a close while the status listener is active.
    clock->advance(3 * idleMs);
    EXPECT_EQ(closeCode(), 0);
    request(QStringLiteral("{\"Command\":\"STOPSTATUS\",\"ID\":\"s\"}"));

    host.startsTests = true;
    request(QStringLiteral("{\"Command\":\"BEGIN\",\"ID\":\"t\",\"JumpType\":\"RAW\"}"));
    // A progress update in a running state keeps the test's owner open.
    connection->sendProgressUpdate(TestWaitingForStill, 5.0f, RawTest, QStringLiteral("t"));
    clock->advance(3 * idleMs);
    EXPECT_EQ(closeCode(), 0);

    // Once the test has gone, so has the reason to stay.
    connection->sendProgressUpdate(TestNotRunning, 0.0f, RawTest, QStringLiteral("t"));
    clock->advance(idleMs);
    EXPECT_EQ(closeCode(), 1001);
}

TEST_F(ConnectionRulesTest, RefusalsAreLoggedAFewPerIntervalAndTheRestCountedInOneLine)
{
    DebugMessageLog log;
    const auto refusals = [&] { return log.lines().filter(QStringLiteral("Sending fail result")).size(); };
    for (int i = 0; i < 25; ++i)
        request(QStringLiteral("{\"Command\":\"GETRESULTS\",\"ID\":\"missing\"}"));
    // 25 refusals are sent. The count of 15 not-logged requests after the interval means
    // loggedRefusalsPerInterval is 25 − 15 = 10.
    EXPECT_EQ(refusals(), ExWsConnection::loggedRefusalsPerInterval);
    EXPECT_TRUE(log.lines().filter(QStringLiteral("not logged")).isEmpty());

    clock->advance(ExWsConnection::refusalLogIntervalMs);
    EXPECT_EQ(log.lines().filter(QStringLiteral("Refused requests not logged: 15 (connection")).size(), 1);
    // A new interval logs again; refused queries are no reason to close.
    request(QStringLiteral("{\"Command\":\"GETRESULTS\",\"ID\":\"missing\"}"));
    EXPECT_EQ(refusals(), ExWsConnection::loggedRefusalsPerInterval + 1);
    EXPECT_EQ(closeCode(), 0);
}

TEST_F(ConnectionRulesTest, ARunOfUnreadableRequestsClosesWithPolicyViolationAndACommandStartsTheCountAgain)
{
    // Both a non-JSON "x" and an unknown command count as unreadable. limit − 1 of them leave the
    // connection open, and the GETCONFIG that follows starts the count again. So the next limit −
    // 1 "x" requests don't close it, and one more brings close code 1008 (policy violation).
    for (int i = 0; i < ExWsConnection::unreadableRequestLimit - 1; ++i)
        request(i % 2 ? QStringLiteral("x") : QStringLiteral("{\"Command\":\"NOPE\",\"ID\":\"n\"}"));
    request(QStringLiteral("{\"Command\":\"GETCONFIG\",\"ID\":\"g\"}"));
    for (int i = 0; i < ExWsConnection::unreadableRequestLimit - 1; ++i)
        request(QStringLiteral("x"));
    EXPECT_EQ(closeCode(), 0);
    request(QStringLiteral("x"));
    EXPECT_EQ(closeCode(), 1008);
}
