#include "QueryScheduler.h"

#include <QMutexLocker>
#include <QThreadPool>

QueryScheduler::QueryScheduler(Executor runner)
    : executor(std::move(runner))
{
    if (!executor)
        executor = [](Task task) { QThreadPool::globalInstance()->start(std::move(task)); };
}

void QueryScheduler::post(quint64 connectionId, Task task)
{
    {
        QMutexLocker lock(&mutex);
        auto queue = waiting.find(connectionId);
        if (queue != waiting.end()) {
            queue->push_back(std::move(task));
            return;
        }
        waiting.insert(connectionId, {});
    }
    handOver(connectionId, std::move(task));
}

void QueryScheduler::handOver(quint64 connectionId, Task task)
{
    executor([this, connectionId, task = std::move(task)] {
        task();
        finished(connectionId);
    });
}

void QueryScheduler::finished(quint64 connectionId)
{
    Task next;
    {
        QMutexLocker lock(&mutex);
        auto queue = waiting.find(connectionId);
        if (queue == waiting.end())
            return;
        if (queue->empty()) {
            waiting.erase(queue);
            return;
        }
        next = std::move(queue->front());
        queue->pop_front();
    }
    handOver(connectionId, std::move(next));
}

void QueryScheduler::dropConnection(quint64 connectionId)
{
    QMutexLocker lock(&mutex);
    auto queue = waiting.find(connectionId);
    if (queue != waiting.end())
        queue->clear();
}
