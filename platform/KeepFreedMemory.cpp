#include "KeepFreedMemory.h"

#ifdef __linux__
#include <malloc.h>
#endif

namespace {

// Buffers up to this size come from the heap, whose freed memory stays in the process: glibc's
// largest, enough for 4,000,000 doubles.
constexpr int heapBufferLimit = 32 << 20;
// The heap is given back to the kernel only when this much lies free at its end.
constexpr int heapTrimThreshold = 1 << 30;

} // namespace

void keepFreedMemoryForReuse()
{
#ifdef __linux__
    mallopt(M_MMAP_THRESHOLD, heapBufferLimit);
    mallopt(M_TRIM_THRESHOLD, heapTrimThreshold);
#endif
}
