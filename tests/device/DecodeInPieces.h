#pragma once

#include "CByteRingBuffer.h"
#include "ReferenceDecoder.h"

#include <algorithm>
#include <vector>

// What a plate frame decoder made of a stream fed in pieces, in the reference decoder's terms.
struct DecodedInPieces
{
    std::vector<reference::Frame> frames;
    // The decoded buffer never held more than its capacity, nor a part of a payload.
    bool wholePayloadsOnly = true;
};

// Feeds the stream in pieces of pieceSize() bytes (1 to 300) and decodes until the decoder stops
// making progress, emptying the decoded buffer (decodedCapacity bytes) in between.
template <typename Decoder, typename PieceSize>
DecodedInPieces decodeInPieces(Decoder& decoder, const reference::Bytes& stream, int payloadLength, bool checksummed,
    int decodedCapacity, PieceSize pieceSize)
{
    CByteRingBuffer raw(8192);
    CByteRingBuffer decoded(decodedCapacity);
    DecodedInPieces result;
    const auto take = [&] {
        result.wholePayloadsOnly = result.wholePayloadsOnly && decoded.Count() <= decoded.Capacity();
        reference::Bytes payload(static_cast<std::size_t>(payloadLength));
        while (decoded.Count() >= payloadLength) {
            decoded.Read(payloadLength, payload.data());
            reference::Frame frame;
            const std::size_t sequenceBytes = checksummed ? 2 : 1;
            frame.sequence = checksummed ? static_cast<std::uint32_t>(payload[0] | (payload[1] << 8)) : payload[0];
            for (std::size_t at = sequenceBytes; at + 1 < payload.size(); at += 2)
                frame.raw.push_back(static_cast<std::uint16_t>(payload[at] | (payload[at + 1] << 8)));
            result.frames.push_back(frame);
        }
        result.wholePayloadsOnly = result.wholePayloadsOnly && decoded.Count() == 0;
    };
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t piece = std::min<std::size_t>(pieceSize(), stream.size() - at);
        raw.Write(stream.data() + at, static_cast<int>(piece));
        at += piece;
        while (decoder.Decode(raw, decoded) > 0)
            take();
        take();
    }
    return result;
}

inline bool sameFrames(const std::vector<reference::Frame>& a, const std::vector<reference::Frame>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].sequence != b[i].sequence || a[i].raw != b[i].raw)
            return false;
    }
    return true;
}
