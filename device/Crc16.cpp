/*
 * Computes a 16-bit reflected CRC one byte at a time through a 256-entry table built at compile
 * time. PlateCrc16 starts from PlateCrcInitial and feeds each byte to PlateCrc16Update, which
 * callers can also use to extend a running value.
 */
#include "Crc16.h"

#include <array>

namespace {

constexpr std::uint16_t reflectedPolynomial = 0xAC9A;

// Each entry is its index run through eight shift-and-xor steps, low bit first.
constexpr std::array<std::uint16_t, 256> makeTable()
{
    std::array<std::uint16_t, 256> table {};
    for (unsigned index = 0; index < 256; ++index) {
        unsigned value = index;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ reflectedPolynomial : value >> 1;
        table[index] = static_cast<std::uint16_t>(value);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> table = makeTable();

} // namespace

std::uint16_t PlateCrc16Update(std::uint16_t crc, std::uint8_t byte)
{
    // The low byte of crc mixed with the new byte picks the entry, and the high byte shifts down
    // into the result.
    return static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ byte) & 0xFF]);
}

std::uint16_t PlateCrc16(const std::uint8_t* data, std::size_t length)
{
    std::uint16_t crc = PlateCrcInitial;
    for (std::size_t i = 0; i < length; ++i)
        crc = PlateCrc16Update(crc, data[i]);
    return crc;
}
