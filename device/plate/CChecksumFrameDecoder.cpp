#include "CChecksumFrameDecoder.h"

#include "Crc16.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr int groupDataBytes = 7;
constexpr std::uint8_t highBit = 0x80;
constexpr int crcBytes = 2;
// A group is unpacked as one 64-bit word: its data bytes and the byte of their high bits.
constexpr int wordBytes = 8;
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "groups are unpacked as little-endian words");
constexpr std::uint64_t lowSevenBits = 0x7F7F7F7F7F7F7F7FULL;

// highBitsOf[h]: bit 6 - j of h moved to bit 7 of byte j, the high bits of a group of seven.
constexpr std::array<std::uint64_t, 128> makeHighBits()
{
    std::array<std::uint64_t, 128> spread {};
    for (unsigned h = 0; h < 128; ++h) {
        for (int j = 0; j < groupDataBytes; ++j)
            spread[h] |= std::uint64_t((h >> (groupDataBytes - 1 - j)) & 1) << (8 * j + 7);
    }
    return spread;
}

constexpr std::array<std::uint64_t, 128> highBitsOf = makeHighBits();
constexpr std::uint64_t everyHighBit = 0x8080808080808080ULL;

// The first byte without its high bit, or the end; a word at a time while all have it.
const std::uint8_t* firstWithoutHighBit(const std::uint8_t* bytes, int n)
{
    int i = 0;
    for (; i + wordBytes <= n; i += wordBytes) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, wordBytes);
        if ((word & everyHighBit) != everyHighBit)
            break;
    }
    for (; i < n; ++i) {
        if (!(bytes[i] & highBit))
            return bytes + i;
    }
    return bytes + n;
}

} // namespace

int CChecksumFrameDecoder::WireLength(int payloadBytes)
{
    // Payload and CRC, plus one high-bits byte per group of up to 7.
    const int unpacked = payloadBytes + crcBytes;
    return unpacked + (unpacked + groupDataBytes - 1) / groupDataBytes;
}

void CChecksumFrameDecoder::Configure(const char* plateName, int payloadBytes, int wireBytes)
{
    std::snprintf(name, sizeof name, "%s", plateName);
    payloadLength = payloadBytes;
    wireLength = wireBytes;
}

void CChecksumFrameDecoder::Clear()
{
    wire.Resize(0);
    payload.Resize(0);
}

int CChecksumFrameDecoder::Unpack(std::uint16_t& crc)
{
    // Both buffers have a word of room past the frame, so that every group, the last and
    // shorter one too, is read and written as a whole word; what lies past it is overwritten by
    // the next group or never used.
    const std::uint8_t* bytes = wire.Data();
    std::uint8_t* unpacked = payload.Data();
    int count = 0;
    for (int group = 0; group < wireLength;) {
        const int dataBytes = std::min(groupDataBytes, wireLength - group - 1);
        const std::uint8_t highBits = bytes[group + dataBytes];
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + group, wordBytes);
        // A shorter group's high bits sit at the low end of its last byte.
        word = (word & lowSevenBits) | highBitsOf[(highBits << (groupDataBytes - dataBytes)) & 0x7F];
        std::memcpy(unpacked + count, &word, wordBytes);
        count += dataBytes;
        group += dataBytes + 1;
    }
    crc = PlateCrc16(unpacked, static_cast<std::size_t>(count));
    return count;
}

int CChecksumFrameDecoder::Decode(CByteRingBuffer& raw, CByteRingBuffer& decoded)
{
    // A frame longer than the raw buffer could never be whole in it.
    if (payloadLength < 1 || wireLength < 1 || wireLength >= raw.Capacity())
        return 0;
    const int frameBytes = wireLength;
    wire.GrowTo(static_cast<std::uint32_t>(frameBytes + wordBytes));
    payload.GrowTo(static_cast<std::uint32_t>(std::max(frameBytes, payloadLength) + wordBytes));

    int written = 0;
    while (raw.Count() > frameBytes + 1) {
        while (raw.Count() >= frameBytes + 1 && raw.Peek(0) != Delimiter)
            raw.Read(1, nullptr);
        if (raw.Count() < frameBytes + 1)
            break;
        // Skip the run of delimiters, but keep its last one until a whole frame has come after
        // it: a read that ends inside the frame must not leave the frame without its delimiter.
        while (raw.Count() > frameBytes + 1 && raw.Peek(1) == Delimiter)
            raw.Read(1, nullptr);
        if (raw.Peek(1) == Delimiter)
            break;
        raw.Read(1, nullptr);
        raw.Read(frameBytes, wire.Data());

        const std::uint8_t* bytes = wire.Data();
        const std::uint8_t* missing = firstWithoutHighBit(bytes, frameBytes);
        if (missing != bytes + frameBytes) {
            context.LogMessage("ERROR: %s Incoming data (%x) at %d missing high bit", name, *missing, static_cast<int>(missing - bytes));
            raw.PutBack(frameBytes);
            continue;
        }
        std::uint16_t crc = 0;
        const int unpacked = Unpack(crc);
        if (crc != 0 || unpacked != payloadLength + crcBytes) {
            context.LogMessage("ERROR: %s Incoming data checksum was not correct (was %x expected 0, len was %d expected %d)", name, crc,
                unpacked, payloadLength);
            raw.PutBack(frameBytes);
            continue;
        }
        if (decoded.FreeSpace() < payloadLength) {
            context.LogMessage("ERROR: %s Not enough processed buffer space (have %d, need %d)", name, decoded.FreeSpace(), payloadLength);
            continue;
        }
        decoded.Write(payload.Data(), payloadLength);
        ++written;
    }
    return written;
}
