/*
 * Keeps freed analysis buffers in one process-wide, mutex-guarded pool so that later
 * AnalysisBuffers reuse memory already faulted in. The constructor takes the smallest kept buffer
 * that is big enough, or else allocates a new one that is 2 MiB-aligned, rounded up to whole 2 MiB
 * and advised for huge pages. The destructor hands the buffer back, and the pool frees it instead
 * once the kept total would pass keptBytesLimit.
 */
#include "AnalysisBuffer.h"

#include "AnalysisMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr std::size_t hugePageBytes = std::size_t(2) << 20;

struct FreedBuffer
{
    double* memory;
    std::size_t bytes;
};

// The buffers freed and kept, for all threads.
class FreedBuffers
{
public:
    // The smallest kept buffer of at least `bytes`, or a new one.
    FreedBuffer take(std::size_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto best = buffers.end();
            for (auto it = buffers.begin(); it != buffers.end(); ++it) {
                // Best fit: the smallest buffer that is large enough wins, and on equal sizes the
                // first one found is kept.
                if (it->bytes >= bytes && (best == buffers.end() || it->bytes < best->bytes))
                    best = it;
            }
            if (best != buffers.end()) {
                const FreedBuffer found = *best;
                buffers.erase(best);
                keptBytes -= found.bytes;
                return found;
            }
        }
        // Example: 10 doubles are 80 bytes, which round up to 2 MiB; 0 bytes count as 1 and also
        // give 2 MiB, so aligned_alloc always gets a nonzero multiple of its alignment.
        const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + hugePageBytes - 1) / hugePageBytes * hugePageBytes;
        void* memory = std::aligned_alloc(hugePageBytes, rounded);
        if (!memory)
            throw std::bad_alloc();
        adviseHugePages(memory, rounded);
        return {static_cast<double*>(memory), rounded};
    }

    void keep(FreedBuffer buffer)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A single buffer larger than the limit is never kept; the free below runs after the
            // lock is released.
            if (keptBytes + buffer.bytes <= AnalysisBuffer::keptBytesLimit) {
                buffers.push_back(buffer);
                keptBytes += buffer.bytes;
                return;
            }
        }
        std::free(buffer.memory);
    }

private:
    std::mutex mutex;
    std::vector<FreedBuffer> buffers;
    std::size_t keptBytes = 0;
};

FreedBuffers& freedBuffers()
{
    static FreedBuffers buffers;
    return buffers;
}

} // namespace

AnalysisBuffer::AnalysisBuffer(std::size_t doubles)
{
    // Keeps doubles * sizeof(double), plus the rounding up to 2 MiB in take, from overflowing
    // size_t.
    if (doubles > std::numeric_limits<std::size_t>::max() / sizeof(double) - hugePageBytes)
        throw std::bad_alloc();
    const FreedBuffer buffer = freedBuffers().take(doubles * sizeof(double));
    memory = buffer.memory;
    // This is the capacity actually held, which can exceed the request when a larger kept buffer
    // is reused; keep needs it for the limit count.
    bytes = buffer.bytes;
}

AnalysisBuffer::~AnalysisBuffer()
{
    freedBuffers().keep({memory, bytes});
}

void AnalysisBuffer::prepare(int count, std::size_t doubles)
{
    // Every buffer stays taken until the loop ends, so each take returns a different buffer;
    // handing each back at once would touch the same one count times.
    std::vector<FreedBuffer> taken;
    for (int b = 0; b < count; ++b) {
        taken.push_back(freedBuffers().take(doubles * sizeof(double)));
        // Zeroing the whole rounded size faults in every page, including the tail beyond the
        // request.
        std::memset(taken.back().memory, 0, taken.back().bytes);
    }
    for (const FreedBuffer& buffer : taken)
        freedBuffers().keep(buffer);
}
