#pragma once
// The CRC-16 of the plates' checksummed frames: polynomial 0x5935 taken least significant bit
// first (the table of the reflected polynomial 0xAC9A), initial value 0xFFFF, no final XOR. Run
// over a whole frame including its CRC (low byte first) it leaves 0.

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t PlateCrcInitial = 0xFFFF;

std::uint16_t PlateCrc16Update(std::uint16_t crc, std::uint8_t byte);
std::uint16_t PlateCrc16(const std::uint8_t* data, std::size_t length);
