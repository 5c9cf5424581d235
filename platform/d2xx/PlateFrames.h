#pragma once
// The plates' data frames on the wire: the escaped (traditional) frame and the checksummed frame
// with its CRC-16 and 7-in-8 packing.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvon::sim {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFrameDelimiter = 0x7E;
constexpr std::uint8_t kFrameEscape = 0x7D;
// Sent after each burst of checksummed frames: the converter's event character, which makes it
// hand the burst to the host at once.
constexpr std::uint8_t kBurstEnd = 0x7C;

// CRC-16, polynomial 0x5935 reflected, initial value 0xFFFF, no final XOR.
std::uint16_t plateCrc16(const std::uint8_t* data, std::size_t length);

// Sequence byte, then the raw values as little-endian uint16.
Bytes traditionalPayload(std::uint8_t sequence, const std::vector<std::uint16_t>& raw);
// Sequence as little-endian uint16, then the raw values as little-endian uint16.
Bytes checksumPayload(std::uint16_t sequence, const std::vector<std::uint16_t>& raw);

// Appends the payload with 0x7E and 0x7D escaped, then the closing delimiter.
void appendTraditionalFrame(Bytes& out, const Bytes& payload);

// Bytes of one packed checksummed frame, without its leading delimiter.
int checksumWireLength(int signals);

// Appends the delimiter, then payload and CRC (low byte first) packed 7 in 8 with every wire byte's
// bit 7 set. A nonzero crcError is XORed into the CRC, which makes a frame with a bad CRC.
void appendChecksumFrame(Bytes& out, const Bytes& payload, std::uint16_t crcError = 0);

} // namespace talvon::sim
