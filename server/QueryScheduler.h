#pragma once

#include <QHash>
#include <QMutex>
#include <deque>
#include <functional>
#include <memory>

// Runs the queries of client connections on an executor, one at a time per connection: a
// connection's next query is handed over only when its last has ended, behind those of the other
// connections, so that one client's pipelined queries take turns with everyone else's instead of
// filling the executor. A query also holds a slot until its results have left (a stream of force
// data holds it while it is sent): a connection has at most a few slots, and all together at most
// a bound, so a client that does not read keeps no more than a few files open. Queries beyond
// wait, holding nothing. The queries of a connection that has gone are dropped before they start.
class QueryScheduler
{
public:
    // Held by whatever carries a query's results; the slot is free once the last copy has gone.
    using Slot = std::shared_ptr<void>;
    using Task = std::function<void(Slot)>;
    // Runs a job on some thread, later; the scheduler is not locked while it is called.
    using Job = std::function<void()>;
    using Executor = std::function<void(Job)>;

    static constexpr int defaultSlotsPerConnection = 4;
    static constexpr int defaultSlotsInTotal = 256;

    // The global thread pool by default.
    explicit QueryScheduler(Executor executor = {}, int slotsPerConnection = defaultSlotsPerConnection,
        int slotsInTotal = defaultSlotsInTotal);
    // Slots still held may be released later; nothing more is handed over.
    ~QueryScheduler();
    QueryScheduler(const QueryScheduler&) = delete;
    QueryScheduler& operator=(const QueryScheduler&) = delete;

    void post(quint64 connectionId, Task task);
    // Drops the connection's waiting queries; one that runs ends as it would.
    void dropConnection(quint64 connectionId);

private:
    // Shared with the slots, which may outlive the scheduler.
    struct State;
    class SlotRelease;
    std::shared_ptr<State> state;
};
