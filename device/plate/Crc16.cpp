#include "Crc16.h"

#include <array>

namespace {

constexpr std::uint16_t reflectedPolynomial = 0xAC9A;
// Bytes taken at a time by the sliced form.
constexpr int sliceBytes = 8;

using Table = std::array<std::uint16_t, 256>;

// tables[0] advances the CRC over one byte; tables[k] over one byte followed by k zero bytes,
// so that eight bytes combine by XOR of eight independent look-ups instead of a chain of eight.
constexpr std::array<Table, sliceBytes> makeTables()
{
    std::array<Table, sliceBytes> tables {};
    for (unsigned index = 0; index < 256; ++index) {
        unsigned value = index;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ reflectedPolynomial : value >> 1;
        tables[0][index] = static_cast<std::uint16_t>(value);
    }
    for (int k = 1; k < sliceBytes; ++k) {
        for (unsigned index = 0; index < 256; ++index) {
            const std::uint16_t previous = tables[k - 1][index];
            tables[k][index] = static_cast<std::uint16_t>((previous >> 8) ^ tables[0][previous & 0xFF]);
        }
    }
    return tables;
}

constexpr std::array<Table, sliceBytes> tables = makeTables();

} // namespace

std::uint16_t PlateCrc16Update(std::uint16_t crc, std::uint8_t byte)
{
    return static_cast<std::uint16_t>((crc >> 8) ^ tables[0][(crc ^ byte) & 0xFF]);
}

std::uint16_t PlateCrc16(const std::uint8_t* data, std::size_t length)
{
    std::uint16_t crc = PlateCrcInitial;
    std::size_t i = 0;
    for (; i + sliceBytes <= length; i += sliceBytes) {
        // The CRC, least significant byte first, meets the first two bytes of the slice.
        const std::uint8_t b0 = static_cast<std::uint8_t>(data[i] ^ (crc & 0xFF));
        const std::uint8_t b1 = static_cast<std::uint8_t>(data[i + 1] ^ (crc >> 8));
        crc = static_cast<std::uint16_t>(tables[7][b0] ^ tables[6][b1] ^ tables[5][data[i + 2]] ^ tables[4][data[i + 3]]
            ^ tables[3][data[i + 4]] ^ tables[2][data[i + 5]] ^ tables[1][data[i + 6]] ^ tables[0][data[i + 7]]);
    }
    for (; i < length; ++i)
        crc = PlateCrc16Update(crc, data[i]);
    return crc;
}
