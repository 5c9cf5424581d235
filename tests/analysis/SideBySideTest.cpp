#include "SideBySide.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

// Every item exactly once, whether there are none, one, fewer than threads or many, and whether
// the caller has the pool to itself or holds its only thread.
TEST(SideBySide, EveryItemRunsExactlyOnce)
{
    for (const bool fromTheOnlyPoolThread : {false, true}) {
        for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(1000)}) {
            SCOPED_TRACE(std::to_string(count) + (fromTheOnlyPoolThread ? " items from the pool" : " items"));
            std::vector<std::atomic<int>> runs(count);
            const auto runAll = [&] { forEachSideBySide(count, [&runs](std::size_t i) { ++runs[i]; }); };
            if (fromTheOnlyPoolThread) {
                QThreadPool* pool = QThreadPool::globalInstance();
                const int threads = pool->maxThreadCount();
                pool->setMaxThreadCount(1);
                // Waiting for the helpers it queued, the caller runs them itself.
                QThreadPool::globalInstance()->start(runAll);
                const bool finished = pool->waitForDone(30000);
                pool->setMaxThreadCount(threads);
                ASSERT_TRUE(finished);
            } else {
                runAll();
            }
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(runs[i], 1) << "item " << i;
        }
    }
}

// An item that throws stops the others taking items; the exception reaches the caller only once
// no helper runs any more, whichever thread it came from.
TEST(SideBySide, AThrowingItemReachesTheCallerAfterAllHelpersStopped)
{
    const std::size_t count = 10000;
    for (const std::size_t throwing : {std::size_t(0), std::size_t(5000), count - 1}) {
        SCOPED_TRACE("item " + std::to_string(throwing) + " throws");
        std::atomic<int> running {0};
        std::atomic<int> runningAfterReturn {0};
        try {
            forEachSideBySide(count, [&](std::size_t i) {
                ++running;
                if (i == throwing) {
                    --running;
                    throw std::runtime_error("item failed");
                }
                --running;
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "item failed");
            runningAfterReturn = running.load();
        }
        EXPECT_EQ(runningAfterReturn, 0);
    }
}
