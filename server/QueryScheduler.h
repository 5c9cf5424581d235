#pragma once

#include <QHash>
#include <QMutex>
#include <deque>
#include <functional>

// Runs the queries of client connections on an executor, one at a time per connection: a
// connection's next query is handed over only when its last has ended, behind those of the other
// connections, so that one client's pipelined queries take turns with everyone else's instead of
// filling the executor. The queries of a connection that has gone are dropped before they start.
class QueryScheduler
{
public:
    using Task = std::function<void()>;
    // Runs a task on some thread, later; the scheduler is not locked while it is called.
    using Executor = std::function<void(Task)>;

    // The global thread pool by default.
    explicit QueryScheduler(Executor executor = {});
    QueryScheduler(const QueryScheduler&) = delete;
    QueryScheduler& operator=(const QueryScheduler&) = delete;

    void post(quint64 connectionId, Task task);
    // Drops the connection's waiting queries; one that runs ends as it would.
    void dropConnection(quint64 connectionId);

private:
    void handOver(quint64 connectionId, Task task);
    void finished(quint64 connectionId);

    Executor executor;
    QMutex mutex;
    // The waiting queries of each connection that has one handed over.
    QHash<quint64, std::deque<Task>> waiting;
};
