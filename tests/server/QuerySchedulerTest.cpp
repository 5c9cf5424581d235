#include "QueryScheduler.h"

#include <QString>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {

// An executor that runs nothing until the test says: the jobs it holds are those handed over.
class HeldExecutor
{
public:
    QueryScheduler::Executor executor()
    {
        return [this](QueryScheduler::Job job) { held.push_back(std::move(job)); };
    }
    // Runs the oldest job handed over; false when none is.
    bool runOldest()
    {
        if (held.empty())
            return false;
        QueryScheduler::Job job = std::move(held.front());
        held.pop_front();
        job();
        return true;
    }
    std::deque<QueryScheduler::Job> held;
};

struct Scheduled {
    explicit Scheduled(int perConnection = QueryScheduler::defaultSlotsPerConnection,
        int total = QueryScheduler::defaultSlotsInTotal)
        : scheduler(runner.executor(), perConnection, total)
    {
    }

    HeldExecutor runner;
    QueryScheduler scheduler;
    std::vector<QString> ran;
    // The slots that queries keep, as a stream of results that is being sent keeps its own.
    std::map<QString, QueryScheduler::Slot> kept;

    void post(quint64 connection, const QString& name)
    {
        scheduler.post(connection, [this, name](QueryScheduler::Slot) { ran.push_back(name); });
    }
    void postKeeping(quint64 connection, const QString& name)
    {
        scheduler.post(connection, [this, name](QueryScheduler::Slot slot) {
            ran.push_back(name);
            kept[name] = std::move(slot);
        });
    }
    void runAll()
    {
        for (int limit = 0; limit < 1000 && runner.runOldest(); ++limit) {
        }
    }
};

} // namespace

TEST(QuerySchedulerTest, AConnectionHasOneQueryHandedOverAtATimeInTheOrderSent)
{
    Scheduled s;
    for (const char* name : {"a1", "a2", "a3"})
        s.post(1, QString::fromLatin1(name));
    EXPECT_EQ(s.runner.held.size(), 1u);
    s.runAll();
    EXPECT_EQ(s.ran, (std::vector<QString> {"a1", "a2", "a3"}));
    // Once idle, the connection's next query is handed over at once.
    s.post(1, QStringLiteral("a4"));
    EXPECT_EQ(s.runner.held.size(), 1u);
}

TEST(QuerySchedulerTest, ManyPipelinedQueriesTakeTurnsWithAnotherConnectionsQuery)
{
    Scheduled s;
    for (int i = 0; i < 32; ++i)
        s.post(1, QStringLiteral("flood%1").arg(i));
    s.post(2, QStringLiteral("other"));
    // The other connection's query waits behind at most the one query of the flood that was
    // handed over before it.
    EXPECT_EQ(s.runner.held.size(), 2u);
    s.runAll();
    ASSERT_EQ(s.ran.size(), 33u);
    EXPECT_EQ(s.ran[0], QStringLiteral("flood0"));
    EXPECT_EQ(s.ran[1], QStringLiteral("other"));
}

TEST(QuerySchedulerTest, ConnectionsTakeTurns)
{
    Scheduled s;
    for (const char* name : {"a1", "a2", "a3"})
        s.post(1, QString::fromLatin1(name));
    for (const char* name : {"b1", "b2"})
        s.post(2, QString::fromLatin1(name));
    s.post(3, QStringLiteral("c1"));
    s.runAll();
    EXPECT_EQ(s.ran, (std::vector<QString> {"a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(QuerySchedulerTest, TheWaitingQueriesOfAConnectionThatHasGoneNeverStart)
{
    Scheduled s;
    for (int i = 0; i < 40; ++i)
        s.post(1, QStringLiteral("gone%1").arg(i));
    s.post(2, QStringLiteral("stays"));
    s.scheduler.dropConnection(1);
    s.scheduler.dropConnection(7); // never had one
    s.runAll();
    // The query that had been handed over ends as it would; none of the other 39 starts.
    EXPECT_EQ(s.ran, (std::vector<QString> {"gone0", "stays"}));
    // A connection that has gone sends nothing more; should its ID come again it is served.
    s.post(1, QStringLiteral("again"));
    s.runAll();
    EXPECT_EQ(s.ran.back(), QStringLiteral("again"));
}

// A client that pipelines queries for force data and reads nothing: its results stay unsent and
// keep their slots, so only a few of its queries ever start (open a file); the rest wait until
// results leave, and another client is served meanwhile.
TEST(QuerySchedulerTest, AConnectionsResultsOnTheirWayHoldAFewSlotsAndTheRestWait)
{
    Scheduled s(4, 256);
    for (int i = 0; i < 100; ++i)
        s.postKeeping(1, QStringLiteral("q%1").arg(i));
    s.post(2, QStringLiteral("other"));
    s.runAll();
    EXPECT_EQ(s.kept.size(), 4u);
    EXPECT_EQ(s.ran.size(), 5u);
    EXPECT_NE(std::find(s.ran.begin(), s.ran.end(), QStringLiteral("other")), s.ran.end());

    // One result has left: one more query starts, the next in order.
    s.kept.erase(QStringLiteral("q0"));
    s.runAll();
    EXPECT_EQ(s.ran.back(), QStringLiteral("q4"));
    EXPECT_EQ(s.kept.size(), 4u);

    // The client has gone: the results it had are dropped and no other query of it starts.
    s.scheduler.dropConnection(1);
    s.kept.clear();
    s.runAll();
    EXPECT_EQ(s.ran.size(), 6u);
    s.post(1, QStringLiteral("later"));
    s.runAll();
    EXPECT_EQ(s.ran.back(), QStringLiteral("later"));
}

TEST(QuerySchedulerTest, AllConnectionsTogetherHoldAtMostTheTotalAndTakeFreedSlotsInTurn)
{
    Scheduled s(2, 3);
    for (quint64 connection = 1; connection <= 3; ++connection) {
        for (int i = 0; i < 3; ++i)
            s.postKeeping(connection, QStringLiteral("c%1-%2").arg(connection).arg(i));
    }
    s.runAll();
    EXPECT_EQ(s.ran, (std::vector<QString> {"c1-0", "c2-0", "c3-0"}));

    // Each freed slot goes to the connection that has waited longest for one.
    for (const char* freed : {"c1-0", "c1-1", "c2-0", "c3-0"}) {
        s.kept.erase(QString::fromLatin1(freed));
        s.runAll();
    }
    EXPECT_EQ(s.ran, (std::vector<QString> {"c1-0", "c2-0", "c3-0", "c1-1", "c2-1", "c3-1", "c1-2"}));
    EXPECT_EQ(s.kept.size(), 3u);
}

TEST(QuerySchedulerTest, SlotsReleasedAfterTheSchedulerHasGoneStartNothing)
{
    std::map<QString, QueryScheduler::Slot> kept;
    HeldExecutor runner;
    {
        QueryScheduler scheduler(runner.executor(), 1, 8);
        scheduler.post(1, [&](QueryScheduler::Slot slot) { kept["first"] = std::move(slot); });
        scheduler.post(1, [&](QueryScheduler::Slot) { kept["never"] = nullptr; });
        runner.runOldest();
    }
    kept.erase("first");
    EXPECT_FALSE(runner.runOldest());
    EXPECT_EQ(kept.count("never"), 0u);
}

TEST(QuerySchedulerTest, APoolOfThreadsRunsEveryQueryOfEveryConnection)
{
    QThreadPool pool;
    QueryScheduler scheduler([&](QueryScheduler::Job job) { pool.start(std::move(job)); });
    std::atomic<int> ran {0};
    for (quint64 connection = 1; connection <= 4; ++connection) {
        for (int i = 0; i < 25; ++i)
            scheduler.post(connection, [&](QueryScheduler::Slot) { ++ran; });
    }
    EXPECT_TRUE(pool.waitForDone(10000));
    EXPECT_EQ(ran.load(), 100);
}
