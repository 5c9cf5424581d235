/*
 * Keeps a queue of waiting tasks for each connection and a first-come list of connections held
 * back only by the total slot bound, all under one mutex. post, finished (after a task returns)
 * and release (when a slot's last holder goes) each collect, under the lock, the tasks that may
 * now start. They hand those to the executor only after unlocking, so an executor that runs a job
 * at once cannot deadlock on the mutex. A connection's entry is erased once it runs nothing, waits
 * for nothing and holds no slot.
 */
#include "QueryScheduler.h"

#include <QMutexLocker>
#include <QThreadPool>
#include <vector>

namespace {

// heldSlots counts slots not yet released. It can exceed one because running clears when the task
// returns, while its results may still hold the slot.
struct Connection {
    std::deque<QueryScheduler::Task> waiting;
    bool running = false;
    int heldSlots = 0;
    // In the queue of connections that wait for a slot of the total.
    bool waitsForTotal = false;
};

} // namespace

// Owned jointly by the scheduler, each SlotRelease and each handed-over job, so the mutex and
// counters outlive the scheduler while any of them remain.
struct QueryScheduler::State : std::enable_shared_from_this<QueryScheduler::State> {
    struct HandOver {
        quint64 connectionId;
        Task task;
    };

    Executor executor;
    int slotsPerConnection;
    int slotsInTotal;
    QMutex mutex;
    QHash<quint64, Connection> connections;
    // Connections whose next query waits only for a slot of the total, in the order they came.
    std::deque<quint64> waitingForTotal;
    int slotsHeld = 0;
    // Set by the destructor; takeReady then starts nothing.
    bool closed = false;

    // Takes the connection's next query when it may start; the caller holds the mutex.
    void takeReady(quint64 connectionId, std::vector<HandOver>& ready);
    void forgetIfIdle(quint64 connectionId);
    void handOver(std::vector<HandOver> ready);
    void finished(quint64 connectionId);
    void release(quint64 connectionId);
    void post(quint64 connectionId, Task task);
};

// Made in place only: a copy's end would release the slot too.
class QueryScheduler::SlotRelease
{
public:
    SlotRelease(std::shared_ptr<QueryScheduler::State> schedulerState, quint64 connection)
        : state(std::move(schedulerState))
        , connectionId(connection)
    {
    }
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;
    // Runs on whichever thread drops the last Slot copy; the release it triggers may start waiting
    // queries.
    ~SlotRelease() { state->release(connectionId); }

private:
    std::shared_ptr<QueryScheduler::State> state;
    quint64 connectionId;
};

// The total bound is checked only after the connection's own limits pass, so waitingForTotal holds
// a connection at most once. A connection blocked by its own limit is retried when one of its
// slots is released.
void QueryScheduler::State::takeReady(quint64 connectionId, std::vector<HandOver>& ready)
{
    auto connection = connections.find(connectionId);
    if (closed || connection == connections.end() || connection->running || connection->waiting.empty()
        || connection->heldSlots >= slotsPerConnection)
        return;
    if (slotsHeld >= slotsInTotal) {
        if (!connection->waitsForTotal) {
            connection->waitsForTotal = true;
            waitingForTotal.push_back(connectionId);
        }
        return;
    }
    connection->running = true;
    ++connection->heldSlots;
    ++slotsHeld;
    ready.push_back({connectionId, std::move(connection->waiting.front())});
    connection->waiting.pop_front();
}

void QueryScheduler::State::forgetIfIdle(quint64 connectionId)
{
    auto connection = connections.find(connectionId);
    if (connection != connections.end() && !connection->running && connection->heldSlots == 0
        && connection->waiting.empty() && !connection->waitsForTotal)
        connections.erase(connection);
}

void QueryScheduler::State::handOver(std::vector<HandOver> ready)
{
    for (HandOver& next : ready) {
        Slot slot = std::make_shared<SlotRelease>(shared_from_this(), next.connectionId);
        // The job keeps the State alive, so finished can still run after the scheduler is
        // destroyed.
        executor([state = shared_from_this(), connectionId = next.connectionId, task = std::move(next.task),
                     slot = std::move(slot)]() mutable {
            task(std::move(slot));
            state->finished(connectionId);
        });
    }
}

void QueryScheduler::State::post(quint64 connectionId, Task task)
{
    std::vector<HandOver> ready;
    {
        QMutexLocker lock(&mutex);
        // operator[] creates the entry on the first post, including one after dropConnection
        // erased it.
        connections[connectionId].waiting.push_back(std::move(task));
        takeReady(connectionId, ready);
    }
    handOver(std::move(ready));
}

void QueryScheduler::State::finished(quint64 connectionId)
{
    std::vector<HandOver> ready;
    {
        QMutexLocker lock(&mutex);
        auto connection = connections.find(connectionId);
        // Only the destructor's clear removes the entry of a running connection.
        if (connection == connections.end())
            return;
        connection->running = false;
        takeReady(connectionId, ready);
        forgetIfIdle(connectionId);
    }
    handOver(std::move(ready));
}

void QueryScheduler::State::release(quint64 connectionId)
{
    std::vector<HandOver> ready;
    {
        QMutexLocker lock(&mutex);
        --slotsHeld;
        auto connection = connections.find(connectionId);
        if (connection != connections.end())
            --connection->heldSlots;
        // Those that waited for the total first, in turn; each may take what was freed.
        while (!waitingForTotal.empty() && slotsHeld < slotsInTotal) {
            const quint64 next = waitingForTotal.front();
            waitingForTotal.pop_front();
            auto waiter = connections.find(next);
            if (waiter == connections.end())
                continue;
            waiter->waitsForTotal = false;
            takeReady(next, ready);
            forgetIfIdle(next);
        }
        takeReady(connectionId, ready);
        forgetIfIdle(connectionId);
    }
    handOver(std::move(ready));
}

QueryScheduler::QueryScheduler(Executor runner, int slotsPerConnection, int slotsInTotal)
    : state(std::make_shared<State>())
{
    state->executor = runner ? std::move(runner)
                             : Executor([](Job job) { QThreadPool::globalInstance()->start(std::move(job)); });
    state->slotsPerConnection = slotsPerConnection;
    state->slotsInTotal = slotsInTotal;
}

QueryScheduler::~QueryScheduler()
{
    QMutexLocker lock(&state->mutex);
    state->closed = true;
    state->connections.clear();
    state->waitingForTotal.clear();
}

void QueryScheduler::post(quint64 connectionId, Task task)
{
    state->post(connectionId, std::move(task));
}

void QueryScheduler::dropConnection(quint64 connectionId)
{
    QMutexLocker lock(&state->mutex);
    auto connection = state->connections.find(connectionId);
    if (connection == state->connections.end())
        return;
    // A connection still listed in waitingForTotal keeps its entry; release later pops it, finds
    // nothing waiting and erases it.
    connection->waiting.clear();
    state->forgetIfIdle(connectionId);
}
