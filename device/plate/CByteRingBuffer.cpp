/*
 * A fixed-capacity byte ring in which count bytes, starting at readPos, are held and writePos is
 * where the next byte goes. Write overwrites the oldest bytes when full, Read consumes from the
 * oldest, and PutBack steps readPos back over bytes read earlier. A capacity below 1 becomes 1.
 */
#include "CByteRingBuffer.h"

#include <algorithm>
#include <cstring>

CByteRingBuffer::CByteRingBuffer(int capacity)
    // Not zero-filled: a byte is only ever read after it was written, and a plate's rings are
    // large.
    : data(new std::uint8_t[static_cast<std::size_t>(std::max(capacity, 1))])
    , capacity(std::max(capacity, 1))
{
}

void CByteRingBuffer::Write(const std::uint8_t* bytes, int n)
{
    if (n <= 0 || !bytes)
        return;
    // Example: capacity 8, count 6 and n 4 give excess 2, so after the copy readPos moves 2 and
    // count stays at 8.
    const int excess = count + n - capacity;
    if (n > capacity) {
        // Only the newest capacity bytes can stay; the ones before them are overwritten anyway.
        writePos = (writePos + n - capacity) % capacity;
        bytes += n - capacity;
        n = capacity;
    }
    const int first = std::min(n, capacity - writePos);
    std::memcpy(data.get() + writePos, bytes, static_cast<std::size_t>(first));
    if (n > first)
        std::memcpy(data.get(), bytes + first, static_cast<std::size_t>(n - first));
    writePos += n;
    if (writePos >= capacity)
        writePos -= capacity;
    if (excess > 0) {
        readPos = (readPos + excess) % capacity;
        count = capacity;
    } else {
        count += n;
    }
}

int CByteRingBuffer::Read(int n, std::uint8_t* destination)
{
    // A null destination still consumes the bytes, which makes Read(n, nullptr) a skip.
    const int taken = std::clamp(n, 0, count);
    if (destination) {
        const int first = std::min(taken, capacity - readPos);
        std::memcpy(destination, data.get() + readPos, static_cast<std::size_t>(first));
        if (taken > first)
            std::memcpy(destination + first, data.get(), static_cast<std::size_t>(taken - first));
    }
    readPos += taken;
    if (readPos >= capacity)
        readPos -= capacity;
    count -= taken;
    return taken;
}

void CByteRingBuffer::PutBack(int n)
{
    // Clamping to the free space keeps count at or below capacity. Adding capacity keeps readPos
    // non-negative when it steps back past 0: readPos 1, n 3 and capacity 8 give 6.
    n = std::clamp(n, 0, capacity - count);
    count += n;
    readPos = (readPos - n % capacity + capacity) % capacity;
}

void CByteRingBuffer::Clear()
{
    count = 0;
    writePos = 0;
    readPos = 0;
}
