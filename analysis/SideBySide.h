#pragma once

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

// Runs work(i) for every i below count on the calling thread and on as many of the pool's threads
// as are free, each taking the next i as it comes free; returns when all are done. Every helper
// has a task of its own from the start (a map over the items is slow to start its threads), and
// a helper the pool has not started when it is waited for finds nothing left to do. The first
// exception an item throws stops the taking of items and is thrown here once all have stopped.
template <typename Work>
void forEachSideBySide(std::size_t count, Work work)
{
    std::atomic<std::size_t> next {0};
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto takeItems = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
                work(i);
        } catch (...) {
            next = count;
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    // With this thread, one thread for each the pool may run.
    const std::size_t helpers =
        std::min(count > 0 ? count - 1 : 0, std::size_t(std::max(1, QThreadPool::globalInstance()->maxThreadCount()) - 1));
    std::vector<QFuture<void>> started;
    started.reserve(helpers);
    for (std::size_t h = 0; h < helpers; ++h)
        started.push_back(QtConcurrent::run(takeItems));
    takeItems();
    for (QFuture<void>& helper : started)
        helper.waitForFinished();
    if (failure)
        std::rethrow_exception(failure);
}
