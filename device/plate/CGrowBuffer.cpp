/*
 * Holds one heap block that Resize replaces: what fits is copied, the rest is zero-filled, and
 * GrowTo resizes only upward.
 */
#include "CGrowBuffer.h"

#include <algorithm>
#include <cstring>

void CGrowBuffer::Resize(std::uint32_t n)
{
    if (n == size)
        return;
    if (n == 0) {
        data.reset();
        size = 0;
        return;
    }
    // Zero-filled, so bytes past the old size read as 0 after growing.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[n]());
    if (data)
        std::memcpy(block.get(), data.get(), std::min(n, size));
    data = std::move(block);
    size = n;
}

void CGrowBuffer::GrowTo(std::uint32_t n)
{
    if (size < n)
        Resize(n);
}
