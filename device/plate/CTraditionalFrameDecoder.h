#pragma once

#include "CByteRingBuffer.h"
#include "CGrowBuffer.h"
#include "DeviceContext.h"

// Decodes escaped frames: frames end with 0x7E, and 0x7D stands before a byte XORed with 0x20
// (so 0x7E and 0x7D travel as 7D 5E and 7D 5D). A frame may span several calls.
class CTraditionalFrameDecoder
{
public:
    // Log lines go to context, which outlives the object.
    explicit CTraditionalFrameDecoder(const DeviceContext& context) : context(context) {}
    static constexpr std::uint8_t Delimiter = 0x7E;
    static constexpr std::uint8_t Escape = 0x7D;

    // Names the plate for log lines and sets the payload length; the frame in progress is dropped.
    void Configure(const char* name, int frameLength);
    // Drops the frame in progress and frees its buffer.
    void Clear();
    // Moves whole frames of frameLength bytes from raw to decoded, as many as decoded has room
    // for; returns the frames written.
    int Decode(CByteRingBuffer& raw, CByteRingBuffer& decoded);

private:
    const DeviceContext& context;
    int frameLength = 0;
    char name[17] = {};
    CGrowBuffer frame;
    int length = 0;
    bool escapePending = false;
};
