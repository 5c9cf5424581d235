// Both plate frame decoders on any byte stream, fed in pieces of any sizes: they give exactly the
// frames that the independent reference decoder finds, and never more than the buffers hold.
// The first bytes choose the decoder, the number of signals and where the pieces end.
#include "CChecksumFrameDecoder.h"
#include "CTraditionalFrameDecoder.h"
#include "DecodeInPieces.h"
#include "DiscardingLog.h"
#include "FuzzCheck.h"

#include <fuzzer/FuzzedDataProvider.h>


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    DiscardingLog log;
    const bool checksummed = provider.ConsumeBool();
    const int signals = provider.ConsumeIntegralInRange<int>(1, 16);
    // The stream is the front of the input, so that mutations of it keep the choices above.
    const std::size_t streamSize = provider.ConsumeIntegralInRange<std::size_t>(0, provider.remaining_bytes());
    const std::vector<std::uint8_t> front = provider.ConsumeBytes<std::uint8_t>(streamSize);
    reference::Bytes stream(front.begin(), front.end());
    const auto pieceSize = [&provider] { return provider.ConsumeIntegralInRange<std::size_t>(1, 300); };
    if (checksummed) {
        const int payload = 2 * signals + 2;
        const int wireLength = CChecksumFrameDecoder::WireLength(payload);
        // Delimiters at the end let the decoder take the last frame, which it otherwise keeps
        // until more bytes follow it.
        stream.insert(stream.end(), static_cast<std::size_t>(wireLength + 2), 0x7E);
        CChecksumFrameDecoder decoder {log.context};
        decoder.Configure("FUZZ", payload, wireLength);
        // This decoder drops a frame it has no room for. The decoded buffer is emptied after every
        // call, and one call decodes at most the raw buffer's 8 KiB of wire bytes into fewer
        // payload bytes, so 8 KiB always have room (a plate's 128 KiB buffer, made per input, cost
        // most of the time).
        const DecodedInPieces decoded = decodeInPieces(decoder, stream, payload, true, 8192, pieceSize);
        FUZZ_CHECK(decoded.wholePayloadsOnly);
        FUZZ_CHECK(sameFrames(decoded.frames, reference::decodeChecksummed(stream, signals).frames));
    } else {
        const int payload = 2 * signals + 1;
        CTraditionalFrameDecoder decoder {log.context};
        decoder.Configure("FUZZ", payload);
        const DecodedInPieces decoded = decodeInPieces(decoder, stream, payload, false, 4 * payload, pieceSize);
        FUZZ_CHECK(decoded.wholePayloadsOnly);
        FUZZ_CHECK(sameFrames(decoded.frames, reference::decodeTraditional(stream, signals).frames));
    }
    return 0;
}
