// Both plate frame decoders on any byte stream, fed in pieces of any sizes: they give exactly the
// frames that the independent reference decoder finds, and never more than the buffers hold.
// The first bytes choose the decoder, the number of signals and where the pieces end.
#include "CByteRingBuffer.h"
#include "CChecksumFrameDecoder.h"
#include "CTraditionalFrameDecoder.h"
#include "FuzzCheck.h"
#include "ReferenceDecoder.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// Decodes until the decoder stops making progress, emptying the decoded buffer in between.
template <typename Decoder>
std::vector<reference::Frame> decodeInPieces(FuzzedDataProvider& provider, Decoder& decoder, const reference::Bytes& stream,
    int payloadLength, bool checksummed, int decodedCapacity)
{
    CByteRingBuffer raw(8192);
    CByteRingBuffer decoded(decodedCapacity);
    std::vector<reference::Frame> frames;
    const auto take = [&] {
        FUZZ_CHECK(decoded.Count() <= decoded.Capacity());
        reference::Bytes payload(static_cast<std::size_t>(payloadLength));
        while (decoded.Count() >= payloadLength) {
            decoded.Read(payloadLength, payload.data());
            reference::Frame frame;
            const std::size_t sequenceBytes = checksummed ? 2 : 1;
            frame.sequence = checksummed ? static_cast<std::uint32_t>(payload[0] | (payload[1] << 8)) : payload[0];
            for (std::size_t at = sequenceBytes; at + 1 < payload.size(); at += 2)
                frame.raw.push_back(static_cast<std::uint16_t>(payload[at] | (payload[at + 1] << 8)));
            frames.push_back(frame);
        }
        // Whole payloads only.
        FUZZ_CHECK(decoded.Count() == 0);
    };
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t piece = std::min<std::size_t>(provider.ConsumeIntegralInRange<std::size_t>(1, 300), stream.size() - at);
        raw.Write(stream.data() + at, static_cast<int>(piece));
        at += piece;
        while (decoder.Decode(raw, decoded) > 0)
            take();
        take();
    }
    return frames;
}

bool sameFrames(const std::vector<reference::Frame>& a, const std::vector<reference::Frame>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].sequence != b[i].sequence || a[i].raw != b[i].raw)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    const bool checksummed = provider.ConsumeBool();
    const int signals = provider.ConsumeIntegralInRange<int>(1, 16);
    // The stream is the front of the input, so that mutations of it keep the choices above.
    const std::size_t streamSize = provider.ConsumeIntegralInRange<std::size_t>(0, provider.remaining_bytes());
    const std::vector<std::uint8_t> front = provider.ConsumeBytes<std::uint8_t>(streamSize);
    reference::Bytes stream(front.begin(), front.end());
    if (checksummed) {
        const int payload = 2 * signals + 2;
        const int wireLength = CChecksumFrameDecoder::WireLength(payload);
        // Delimiters at the end let the decoder take the last frame, which it otherwise keeps
        // until more bytes follow it.
        stream.insert(stream.end(), static_cast<std::size_t>(wireLength + 2), 0x7E);
        CChecksumFrameDecoder decoder;
        decoder.Configure("FUZZ", payload, wireLength);
        // This decoder drops a frame it has no room for, so the buffer is as large as a plate's.
        const auto frames = decodeInPieces(provider, decoder, stream, payload, true, 131072);
        FUZZ_CHECK(sameFrames(frames, reference::decodeChecksummed(stream, signals).frames));
    } else {
        const int payload = 2 * signals + 1;
        CTraditionalFrameDecoder decoder;
        decoder.Configure("FUZZ", payload);
        const auto frames = decodeInPieces(provider, decoder, stream, payload, false, 4 * payload);
        FUZZ_CHECK(sameFrames(frames, reference::decodeTraditional(stream, signals).frames));
    }
    return 0;
}
