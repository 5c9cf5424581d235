/*
 * Decodes captured plate byte streams in two framings and reads calibration text. Both decoders
 * cut the stream at 0x7E delimiters, turn each complete payload into a Frame through frameFrom,
 * and count what fails their length, bit 7 or CRC checks in Decoded::rejected. The checksummed
 * path first unpacks 7-in-8 groups and then checks crc16 over the sequence and signal bytes.
 * parseCalibration looks for two section headings in the EPROM text and fills in whatever it
 * finds.
 */
#include "ReferenceDecoder.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace reference {

namespace {

// Reads bytes[at] as the low byte and bytes[at + 1] as the high byte, so {0x34, 0x12} gives
// 0x1234; the caller must keep both indexes in range.
std::uint16_t littleEndian(const Bytes& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// Expects at least sequenceBytes + 2 * signals bytes: the sequence comes first, then each signal
// as a little-endian pair. With one sequence byte and 6 signals, the values start at offsets 1, 3,
// ..., 11.
Frame frameFrom(const Bytes& payload, std::size_t sequenceBytes, int signals)
{
    Frame frame;
    frame.sequence = sequenceBytes == 1 ? payload[0] : littleEndian(payload, 0);
    for (int i = 0; i < signals; ++i)
        frame.raw.push_back(littleEndian(payload, sequenceBytes + 2 * static_cast<std::size_t>(i)));
    return frame;
}

} // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t length)
{
    // The polynomial with its bits in reverse order, for least-significant-bit-first processing.
    constexpr std::uint16_t reversed = 0xAC9A;
    // Starts at 0xFFFF and returns the register unchanged at the end; each byte is folded into the
    // low bits and shifted out over eight rounds.
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ reversed) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

Decoded decodeTraditional(const Bytes& stream, int signals)
{
    // A payload holds one sequence byte plus two bytes per signal, which is 13 bytes for 6
    // signals; any other non-empty length between delimiters is rejected.
    const std::size_t length = 2 * static_cast<std::size_t>(signals) + 1;
    Decoded result;
    Bytes payload;
    // Set by 0x7D so that the next byte, whatever it is, is XORed with 0x20; for example, 0x7D
    // 0x5E puts 0x7E in the payload.
    bool escaped = false;
    for (std::uint8_t byte : stream) {
        if (escaped) {
            payload.push_back(byte ^ 0x20);
            escaped = false;
        } else if (byte == 0x7D) {
            escaped = true;
        } else if (byte == 0x7E) {
            // Bytes before the first delimiter are judged like any other payload. Two adjacent
            // 0x7E give an empty payload, which is neither a frame nor a rejection. Bytes after
            // the last delimiter are dropped without being counted.
            if (payload.size() == length)
                result.frames.push_back(frameFrom(payload, 1, signals));
            else if (!payload.empty())
                ++result.rejected;
            payload.clear();
        } else {
            payload.push_back(byte);
        }
    }
    return result;
}

Decoded decodeChecksummed(const Bytes& stream, int signals)
{
    // Two sequence bytes, two bytes per signal and two CRC bytes make up a frame. On the wire,
    // each group of up to seven bytes is followed by one byte carrying their bit 7. So 6 signals
    // give 16 unpacked bytes and 16 + 3 = 19 wire bytes, in groups of 7+1, 7+1 and 2+1.
    const std::size_t unpackedLength = 2 * static_cast<std::size_t>(signals) + 4;
    const std::size_t wireLength = unpackedLength + (unpackedLength + 6) / 7;
    Decoded result;
    std::size_t at = 0;
    while (at < stream.size()) {
        if (stream[at] != 0x7E) {
            ++at;
            continue;
        }
        while (at < stream.size() && stream[at] == 0x7E)
            ++at;
        // A frame cut off by the end of the stream stops decoding and is not counted as rejected.
        if (at + wireLength > stream.size())
            break;
        Bytes unpacked;
        bool highBitsSet = true;
        for (std::size_t group = at; group < at + wireLength;) {
            const std::size_t dataBytes = std::min<std::size_t>(7, unpackedLength - unpacked.size());
            // The high byte follows the group's data bytes. Its bit (dataBytes - 1 - j) becomes
            // bit 7 of data byte j, so in a group of two, byte 0 takes bit 1 and byte 1 takes bit
            // 0.
            const std::uint8_t high = stream[group + dataBytes];
            // Every wire byte, the high byte included, must have bit 7 set. Since 0x7E lacks it,
            // no delimiter can sit inside a frame that passes this check.
            highBitsSet = highBitsSet && (high & 0x80);
            for (std::size_t j = 0; j < dataBytes; ++j) {
                const std::uint8_t wire = stream[group + j];
                highBitsSet = highBitsSet && (wire & 0x80);
                const bool bit7 = (high >> (dataBytes - 1 - j)) & 1;
                unpacked.push_back(static_cast<std::uint8_t>((wire & 0x7F) | (bit7 ? 0x80 : 0)));
            }
            group += dataBytes + 1;
        }
        const std::size_t payloadLength = unpackedLength - 2;
        // The CRC covers the sequence and signal bytes and is compared with the last two unpacked
        // bytes, read low byte first.
        if (!highBitsSet || crc16(unpacked.data(), payloadLength) != littleEndian(unpacked, payloadLength)) {
            // Keeping `at` just past the delimiters, instead of moving it by wireLength, lets the
            // scan still find the next 0x7E when this frame was shorter than expected.
            ++result.rejected;
            continue; // look for the next delimiter from the first byte after this one
        }
        result.frames.push_back(frameFrom(unpacked, 2, signals));
        // After a good frame, a 0x7E right behind it starts the next frame; any other bytes are
        // skipped until a delimiter appears.
        at += wireLength;
    }
    return result;
}

Calibration parseCalibration(const std::string& eprom)
{
    Calibration calibration;
    const std::size_t matrix = eprom.find("[Calibration matrix]");
    if (matrix != std::string::npos) {
        std::istringstream lines(eprom.substr(matrix + std::string("[Calibration matrix]").size()));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string name;
            if (!(words >> name))
                continue;
            // A first word that does not start with a letter or digit, such as the '[' of the next
            // heading, ends the matrix. The unsigned char cast keeps isalnum defined for bytes
            // above 127.
            if (!std::isalnum(static_cast<unsigned char>(name[0])))
                break;
            std::vector<double> row;
            std::string word;
            while (words >> word) {
                char* end = nullptr;
                // A word that is not wholly a number ends the row, so "Fx 1 2 abc 3" gives {1, 2}.
                const double value = std::strtod(word.c_str(), &end);
                if (*end != '\0')
                    break;
                row.push_back(value);
            }
            // Each named line adds both a name and a row, even an empty row, so names and rows
            // stay the same length.
            calibration.names.push_back(name);
            calibration.rows.push_back(row);
        }
    }
    const std::size_t dimensions = eprom.find("[Dimensions]");
    if (dimensions != std::string::npos) {
        std::istringstream words(eprom.substr(dimensions + std::string("[Dimensions]").size()));
        // Width, then height, read as whitespace-separated integers; without the heading both stay
        // 0.
        words >> calibration.width >> calibration.height;
    }
    return calibration;
}

} // namespace reference
