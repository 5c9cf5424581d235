// The CRC-16 of the checksummed frames and the plate's byte buffers.
#include "CByteRingBuffer.h"
#include "CGrowBuffer.h"
#include "Crc16.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace {

// Runs PlateCrc16 over the string's bytes, taking the length from size() rather than from a
// terminator.
std::uint16_t crcOf(const std::string& text)
{
    return PlateCrc16(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Sizes the vector to Count() and reads that many bytes, so the ring is left empty and the bytes
// come out oldest first.
std::vector<std::uint8_t> readAll(CByteRingBuffer& ring)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(ring.Count()));
    ring.Read(ring.Count(), bytes.data());
    return bytes;
}

// Fills count bytes with from, from + 1, and so on; the uint8_t cast wraps values past 255.
std::vector<std::uint8_t> counting(int from, int count)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
    return bytes;
}

} // namespace

// Check values of the CRC with polynomial 0x5935, reflected, initial value 0xFFFF, no final XOR.
TEST(PlateCrc16, CheckValuesAndAFrameWithItsCrcLeavesZero)
{
    EXPECT_EQ(crcOf("123456789"), 0x328D);
    EXPECT_EQ(crcOf("abc"), 0x8388);
    // Over zero bytes nothing is folded in, so the result is the initial value unchanged.
    EXPECT_EQ(crcOf(""), 0xFFFF);

    std::string frame = "\x05\x00 payload of a frame";
    const std::uint16_t crc = crcOf(frame);
    // The CRC is appended low byte first; the test expects the CRC over the frame and its CRC
    // together to be zero, so a receiver can check a frame in one pass.
    frame += static_cast<char>(crc & 0xFF);
    frame += static_cast<char>(crc >> 8);
    EXPECT_EQ(crcOf(frame), 0);
}

TEST(CByteRingBuffer, ReadsWhatWasWrittenAcrossTheWrap)
{
    CByteRingBuffer ring(16);
    ring.Write(counting(0, 12).data(), 12);
    std::uint8_t taken[10];
    EXPECT_EQ(ring.Read(10, taken), 10);
    // After 0..11 are written and 10 are read, 10 and 11 remain at positions 10 and 11; 12..21
    // then fill positions 12..15 and wrap to 0..5, so Count is 2 + 10 = 12 and FreeSpace is 16 -
    // 12 = 4.
    ring.Write(counting(12, 10).data(), 10);
    EXPECT_EQ(ring.Count(), 12);
    EXPECT_EQ(ring.FreeSpace(), 4);
    // Peek(0) is the oldest unread byte, 10.
    EXPECT_EQ(ring.Peek(0), 10);
    EXPECT_EQ(readAll(ring), counting(10, 12));
    EXPECT_EQ(ring.Read(5, taken), 0);

    // A null source, a zero count and a negative count all write nothing.
    ring.Write(nullptr, 5);
    ring.Write(taken, 0);
    ring.Write(taken, -3);
    EXPECT_EQ(ring.Count(), 0);
}

TEST(CByteRingBuffer, WritingPastTheCapacityKeepsTheNewestBytes)
{
    constexpr int capacity = 131072;
    CByteRingBuffer ring(capacity);
    std::vector<std::uint8_t> stream(capacity + 1000);
    for (std::size_t i = 0; i < stream.size(); ++i)
        stream[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    ring.Write(stream.data(), 600);
    ring.Write(stream.data() + 600, static_cast<int>(stream.size()) - 600);
    // Of the capacity + 1000 bytes written in two calls, the oldest 1000 were dropped, leaving the
    // buffer full with the newest bytes.
    EXPECT_EQ(ring.Count(), capacity);
    EXPECT_EQ(ring.FreeSpace(), 0);
    EXPECT_EQ(readAll(ring), std::vector<std::uint8_t>(stream.end() - capacity, stream.end()));

    // One write larger than the whole buffer.
    ring.Write(stream.data(), static_cast<int>(stream.size()));
    EXPECT_EQ(readAll(ring), std::vector<std::uint8_t>(stream.end() - capacity, stream.end()));
}

TEST(CByteRingBuffer, PutBackAfterTheReadPositionWrappedGivesTheSameBytesAgain)
{
    constexpr int capacity = 131072;
    CByteRingBuffer ring(capacity);
    std::vector<std::uint8_t> block(capacity);
    std::iota(block.begin(), block.end(), 0);
    ring.Write(block.data(), capacity - 14);
    // The null destination is used only to move the read position up to capacity - 14.
    ring.Read(capacity - 14, nullptr);
    // The next 19 bytes lie at capacity - 14 .. capacity - 1 and 0 .. 4.
    ring.Write(block.data(), 19);
    std::uint8_t first[19];
    ASSERT_EQ(ring.Read(19, first), 19);
    // PutBack moves the read position back across the wrap, so the same 19 bytes become unread
    // again.
    ring.PutBack(19);
    EXPECT_EQ(ring.Count(), 19);
    std::uint8_t again[19];
    ASSERT_EQ(ring.Read(19, again), 19);
    EXPECT_EQ(std::memcmp(first, again, sizeof first), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(again, again + 19), std::vector<std::uint8_t>(block.begin(), block.begin() + 19));

    // Never more than the buffer can hold.
    ring.PutBack(capacity + 5);
    // The count stops at the capacity even when more is put back.
    EXPECT_EQ(ring.Count(), capacity);
}

TEST(CGrowBuffer, GrowsKeepingItsContentsAndFreesAtZero)
{
    CGrowBuffer buffer;
    EXPECT_EQ(buffer.Data(), nullptr);
    buffer.Resize(4);
    std::memcpy(buffer.Data(), "abcd", 4);
    // A GrowTo smaller than the current size leaves the size at 4.
    buffer.GrowTo(2);
    EXPECT_EQ(buffer.Size(), 4u);
    // Growing keeps the first bytes, as the memcmp below checks.
    buffer.GrowTo(10);
    EXPECT_EQ(buffer.Size(), 10u);
    EXPECT_EQ(std::memcmp(buffer.Data(), "abcd", 4), 0);
    // Resizing to zero frees the storage, so Data() is null again.
    buffer.Resize(0);
    EXPECT_EQ(buffer.Data(), nullptr);
    EXPECT_EQ(buffer.Size(), 0u);
}
