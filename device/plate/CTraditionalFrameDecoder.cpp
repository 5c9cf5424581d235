/*
 * Splits raw bytes into frames at each 0x7E and undoes 0x7D escapes, writing frames of the
 * configured length to decoded while it has room. The frame in progress, its length and a pending
 * escape survive between calls, so a frame or an escape pair can straddle two reads.
 */
#include "CTraditionalFrameDecoder.h"


#include <climits>
#include <cstdio>

namespace {

constexpr int chunkSize = 4096;

} // namespace

void CTraditionalFrameDecoder::Configure(const char* plateName, int bytesPerFrame)
{
    std::snprintf(name, sizeof name, "%s", plateName);
    frameLength = bytesPerFrame;
    length = 0;
    escapePending = false;
}

void CTraditionalFrameDecoder::Clear()
{
    frame.Resize(0);
    length = 0;
    escapePending = false;
}

int CTraditionalFrameDecoder::Decode(CByteRingBuffer& raw, CByteRingBuffer& decoded)
{
    if (frameLength < 1)
        return 0;
    // Counts the frames that fit, and counts down as they are written: with 100 bytes free and
    // 17-byte frames, 5.
    int room = decoded.FreeSpace() / frameLength;
    if (room < 1)
        return 0;
    frame.GrowTo(2 * static_cast<std::uint32_t>(frameLength));

    int written = 0;
    std::uint8_t chunk[chunkSize];
    while (raw.Count() > 0) {
        const int taken = raw.Read(chunkSize, chunk);
        for (int i = 0; i < taken; ++i) {
            std::uint8_t byte = chunk[i];
            if (escapePending) {
                byte ^= 0x20;
                escapePending = false;
            } else if (byte == Escape) {
                escapePending = true;
                continue;
            } else if (byte == Delimiter) {
                // A run of delimiters gives empty frames, which are skipped without a log.
                if (length == 0)
                    continue;
                if (length != frameLength) {
                    context.LogMessage("ERROR: %s frame count is wrong, was %d expected %d", name, length, frameLength);
                } else {
                    decoded.Write(frame.Data(), frameLength);
                    ++written;
                    --room;
                }
                length = 0;
                if (room < 1) {
                    // The rest of this chunk is given back for the next call: a delimiter at i =
                    // 99 in 4096 bytes read puts back 3996.
                    raw.PutBack(taken - i - 1);
                    return written;
                }
                continue;
            }
            // An over-long frame is counted, not stored; an endless one stops counting at the limit.
            if (length < frameLength)
                frame.Data()[length] = byte;
            if (length < INT_MAX)
                ++length;
        }
    }
    return written;
}
