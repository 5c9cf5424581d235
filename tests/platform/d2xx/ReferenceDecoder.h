#pragma once
// An independent reading of the plates' wire formats and calibration text, written for the tests
// from the formats' description alone: it shares no code with the simulator.

#include <cstdint>
#include <string>
#include <vector>

namespace reference {

using Bytes = std::vector<std::uint8_t>;

// CRC-16 computed bit by bit: polynomial x^16+x^14+x^12+x^11+x^8+x^5+x^4+x^2+1, least significant
// bit first, initial value 0xFFFF, no final XOR.
std::uint16_t crc16(const std::uint8_t* data, std::size_t length);

struct Frame
{
    std::uint32_t sequence;
    std::vector<std::uint16_t> raw;
};

struct Decoded
{
    std::vector<Frame> frames;
    int rejected = 0; // frames of the wrong length, with a byte lacking bit 7, or a bad CRC
};

// Frames separated by 0x7E, 0x7D escaping the next byte (XOR 0x20); payload: sequence byte, then
// `signals` little-endian uint16 values.
Decoded decodeTraditional(const Bytes& stream, int signals);

// Frames after one or more 0x7E: packed 7 in 8 with bit 7 set on every wire byte; unpacked:
// sequence uint16, `signals` uint16 values, CRC low byte first; all little-endian.
Decoded decodeChecksummed(const Bytes& stream, int signals);

struct Calibration
{
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows; // as many numbers as the row has
    int width = 0;
    int height = 0;
};

// Reads the "[Calibration matrix]" rows and the "[Dimensions]" of an EPROM text.
Calibration parseCalibration(const std::string& eprom);

} // namespace reference
