/*
 * Shrinks the range to the whole 2 MiB-aligned pages inside it and, on Linux only, hints them for
 * huge pages with madvise; a range holding none is skipped.
 */
#include "AnalysisMemory.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

constexpr std::uintptr_t hugePageBytes = std::uintptr_t(2) << 20;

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
