#include "QueryScheduler.h"

#include <QString>
#include <QThreadPool>
#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <vector>

namespace {

// An executor that runs nothing until the test says: the tasks it holds are those handed over.
class HeldExecutor
{
public:
    QueryScheduler::Executor executor()
    {
        return [this](QueryScheduler::Task task) { held.push_back(std::move(task)); };
    }
    // Runs the oldest task handed over; false when none is.
    bool runOldest()
    {
        if (held.empty())
            return false;
        QueryScheduler::Task task = std::move(held.front());
        held.pop_front();
        task();
        return true;
    }
    std::deque<QueryScheduler::Task> held;
};

struct Scheduled {
    HeldExecutor runner;
    QueryScheduler scheduler {runner.executor()};
    std::vector<QString> ran;

    void post(quint64 connection, const QString& name)
    {
        scheduler.post(connection, [this, name] { ran.push_back(name); });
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

TEST(QuerySchedulerTest, APoolOfThreadsRunsEveryQueryOfEveryConnection)
{
    QThreadPool pool;
    QueryScheduler scheduler([&](QueryScheduler::Task task) { pool.start(std::move(task)); });
    std::atomic<int> ran {0};
    for (quint64 connection = 1; connection <= 4; ++connection) {
        for (int i = 0; i < 25; ++i)
            scheduler.post(connection, [&] { ++ran; });
    }
    EXPECT_TRUE(pool.waitForDone(10000));
    EXPECT_EQ(ran.load(), 100);
}
