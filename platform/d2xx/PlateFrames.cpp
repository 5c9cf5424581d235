/*
 * Builds the bytes of the two frame formats a plate sends. The payload builders lay out a sequence
 * number and the raw values little-endian. appendTraditionalFrame escapes a payload and closes it
 * with the delimiter. appendChecksumFrame adds a CRC from plateCrc16, then packs the bytes in
 * groups of seven, each followed by a byte that collects their top bits. The CRC table is built on
 * first use and shared by every call.
 */
#include "PlateFrames.h"

#include <array>

namespace talvon::sim {

namespace {

constexpr std::uint16_t kReflectedPolynomial = 0xAC9A;

std::array<std::uint16_t, 256> makeCrcTable()
{
    std::array<std::uint16_t, 256> table{};
    // Entry i holds the register after byte i has been shifted through eight LSB-first steps, so
    // the main loop handles a whole byte with one lookup.
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t value = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? static_cast<std::uint16_t>((value >> 1) ^ kReflectedPolynomial)
                                : static_cast<std::uint16_t>(value >> 1);
        table[i] = value;
    }
    return table;
}

void appendLittleEndian(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

} // namespace

std::uint16_t plateCrc16(const std::uint8_t* data, std::size_t length)
{
    static const std::array<std::uint16_t, 256> table = makeCrcTable();
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

Bytes traditionalPayload(std::uint8_t sequence, const std::vector<std::uint16_t>& raw)
{
    Bytes payload{sequence};
    for (std::uint16_t value : raw)
        appendLittleEndian(payload, value);
    return payload;
}

Bytes checksumPayload(std::uint16_t sequence, const std::vector<std::uint16_t>& raw)
{
    Bytes payload;
    appendLittleEndian(payload, sequence);
    for (std::uint16_t value : raw)
        appendLittleEndian(payload, value);
    return payload;
}

void appendTraditionalFrame(Bytes& out, const Bytes& payload)
{
    for (std::uint8_t byte : payload) {
        if (byte == kFrameDelimiter || byte == kFrameEscape) {
            out.push_back(kFrameEscape);
            // XOR 0x20 moves the byte out of the reserved pair: 0x7E goes out as 0x7D 0x5E, and
            // 0x7D as 0x7D 0x5D.
            out.push_back(static_cast<std::uint8_t>(byte ^ 0x20));
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(kFrameDelimiter);
}

int checksumWireLength(int signals)
{
    // A payload of 2 + 2*signals bytes plus 2 CRC bytes, plus one top-bit byte per group of up to
    // 7, rounded up. With 6 signals: 16 + 22/7 = 19.
    return (2 * signals + 4) + (2 * signals + 10) / 7;
}

void appendChecksumFrame(Bytes& out, const Bytes& payload, std::uint16_t crcError)
{
    Bytes unpacked = payload;
    const std::uint16_t crc = static_cast<std::uint16_t>(plateCrc16(payload.data(), payload.size()) ^ crcError);
    appendLittleEndian(unpacked, crc);

    out.push_back(kFrameDelimiter);
    for (std::size_t start = 0; start < unpacked.size(); start += 7) {
        const std::size_t count = std::min<std::size_t>(7, unpacked.size() - start);
        // The top-bit byte starts with bit 7 set, like every other wire byte, so no packed byte
        // can equal the delimiter. The group's first byte maps to bit count-1 (bit 6 in a full
        // group) and its last byte to bit 0.
        std::uint8_t highBits = 0x80;
        for (std::size_t j = 0; j < count; ++j) {
            const std::uint8_t byte = unpacked[start + j];
            out.push_back(static_cast<std::uint8_t>(0x80 | (byte & 0x7F)));
            if (byte & 0x80)
                highBits = static_cast<std::uint8_t>(highBits | (1u << (count - 1 - j)));
        }
        out.push_back(highBits);
    }
}

} // namespace talvon::sim
