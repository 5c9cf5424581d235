#include "AnalysisMemory.h"

#include <cstdint>

#ifdef __linux__
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace {

constexpr std::uintptr_t hugePageBytes = std::uintptr_t(2) << 20;
// Buffers up to this size come from the heap, whose freed memory stays in the process: glibc's
// largest, enough for 4,000,000 doubles.
constexpr int heapBufferLimit = 32 << 20;
// The heap is given back to the kernel only when this much lies free at its end.
constexpr int heapTrimThreshold = 1 << 30;

} // namespace

void adviseHugePages(void* data, std::size_t bytes)
{
#ifdef __linux__
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + hugePageBytes - 1) & ~(hugePageBytes - 1);
    const std::uintptr_t end = (start + bytes) & ~(hugePageBytes - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void keepFreedMemoryForReuse()
{
#ifdef __linux__
    mallopt(M_MMAP_THRESHOLD, heapBufferLimit);
    mallopt(M_TRIM_THRESHOLD, heapTrimThreshold);
#endif
}
