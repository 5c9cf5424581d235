#pragma once

#include "CByteRingBuffer.h"
#include "CGrowBuffer.h"
#include "DeviceContext.h"

// Decodes checksummed frames: after one or more 0x7E, wireLength bytes with bit 7 set, in groups
// of up to 7 data bytes and one byte with their high bits; unpacked, the payload and its CRC-16.
// Bad frames are skipped and the search resumes at the next 0x7E.
class CChecksumFrameDecoder
{
public:
    // Log lines go to context, which outlives the object.
    explicit CChecksumFrameDecoder(const DeviceContext& context) : context(context) {}
    static constexpr std::uint8_t Delimiter = 0x7E;

    // Wire bytes of a frame whose payload (sequence number and raw values) is payloadLength bytes.
    static int WireLength(int payloadLength);

    // Names the plate for log lines and sets both lengths.
    void Configure(const char* name, int payloadLength, int wireLength);
    // Frees both buffers.
    void Clear();
    // Moves the payloads of good frames from raw to decoded; returns the frames written.
    int Decode(CByteRingBuffer& raw, CByteRingBuffer& decoded);

private:
    const DeviceContext& context;
    // Unpacks the frame in wire into payload; returns the bytes unpacked, crc their CRC.
    int Unpack(std::uint16_t& crc);

    int payloadLength = 0;
    int wireLength = 0;
    CGrowBuffer wire;
    CGrowBuffer payload;
    char name[17] = {};
};
