#include "AnalysisStartUp.h"

#include "AnalysisBuffer.h"

#include <QSemaphore>
#include <QThreadPool>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// Longest a started thread waits for the others, and the caller for all of them: a busy pool
// only means that fewer threads are started ahead.
constexpr std::chrono::seconds startLimit {2};

struct Start
{
    std::mutex mutex;
    std::condition_variable allStarted;
    int started = 0;
    QSemaphore finished;
};

// The sway analysis takes two buffers of the recording's length.
constexpr int buffersOfAnAnalysis = 2;

void startPoolThreads()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    auto start = std::make_shared<Start>();
    for (int t = 0; t < threads; ++t) {
        // Each task holds its thread until all have started, so that every task needs a thread of
        // its own.
        pool->start([start, threads] {
            void* volatile first = std::malloc(64);
            std::free(first);
            std::unique_lock<std::mutex> lock(start->mutex);
            ++start->started;
            start->allStarted.notify_all();
            start->allStarted.wait_for(lock, startLimit, [&] { return start->started == threads; });
            lock.unlock();
            start->finished.release();
        });
    }
    start->finished.tryAcquire(threads, int(std::chrono::milliseconds(2 * startLimit).count()));
}

} // namespace

void prepareAnalyses(std::size_t samples)
{
    startPoolThreads();
    AnalysisBuffer::prepare(buffersOfAnAnalysis, samples);
}
