#include "AnalysisBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>

namespace {

// Larger than the buffers of the other tests of this program, so that none of theirs fits first.
constexpr std::size_t doubles = std::size_t(14) << 17;

std::uintptr_t address(const AnalysisBuffer& buffer)
{
    return reinterpret_cast<std::uintptr_t>(buffer.data());
}

} // namespace

// Freed buffers are kept and serve the next analysis on any thread, in whole huge pages.
TEST(AnalysisBuffer, FreedBuffersServeTheNextAnalysisOnAnyThread)
{
    std::set<std::uintptr_t> freed;
    {
        const AnalysisBuffer first(doubles);
        const AnalysisBuffer second(doubles);
        first.data()[doubles - 1] = 1.0;
        second.data()[doubles - 1] = 2.0;
        freed = {address(first), address(second)};
        for (std::uintptr_t at : freed)
            EXPECT_EQ(at % (std::uintptr_t(2) << 20), 0U);
    }
    std::set<std::uintptr_t> taken;
    std::set<double> kept;
    std::thread([&] {
        const AnalysisBuffer smaller(doubles / 2);
        const AnalysisBuffer same(doubles);
        taken = {address(smaller), address(same)};
        // Memory given back and taken anew would read 0.
        kept = {smaller.data()[doubles - 1], same.data()[doubles - 1]};
    }).join();
    EXPECT_EQ(taken, freed);
    EXPECT_EQ(kept, std::set<double>({1.0, 2.0}));
}
