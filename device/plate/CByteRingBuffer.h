#pragma once

#include <cstdint>
#include <memory>

// A circular byte buffer of fixed capacity. Writing past the capacity overwrites the oldest bytes
// rather than failing.
class CByteRingBuffer
{
public:
    explicit CByteRingBuffer(int capacity);

    // Appends n bytes; when they do not fit, the oldest bytes held make room.
    void Write(const std::uint8_t* data, int n);
    // Takes up to n of the oldest bytes into destination (or skips them when it is null);
    // returns the bytes taken.
    int Read(int n, std::uint8_t* destination);
    // Gives back n bytes just taken, so that they are read again.
    void PutBack(int n);
    int FreeSpace() const { return capacity - count; }
    // The byte offset places after the oldest one held (offset < Count()).
    std::uint8_t Peek(int offset) const
    {
        // Both are below the capacity: one wrap at most, and no division on the decoders' path.
        const int at = readPos + offset;
        return data[at < capacity ? at : at - capacity];
    }
    // Empties the buffer.
    void Clear();

    int Count() const { return count; }
    int Capacity() const { return capacity; }

private:
    std::unique_ptr<std::uint8_t[]> data;
    int count = 0;
    int capacity;
    int writePos = 0;
    int readPos = 0;
};
