// Both frame decoders over streams made by the simulated plates' encoders: valid, escaped, split,
// corrupted and resynchronising streams.
#include "CChecksumFrameDecoder.h"
#include "CTraditionalFrameDecoder.h"
#include "DeviceLogCapture.h"
#include "PlateFrames.h"
#include "ScopedDeviceSettings.h"

#include <string>
#include <vector>
#include <gtest/gtest.h>

using talvon::sim::Bytes;

namespace {

// Each simulated sample carries six raw 16-bit values; the lengths below are derived from it.
constexpr int signalCount = 6;
// 13 bytes: two per value plus one, the count the traditional decoder's error lines quote as
// expected.
constexpr int traditionalLength = 2 * signalCount + 1;
// 14 bytes: two per value plus two; WireLength turns this into the 19 bytes the checksum tests
// configure.
constexpr int checksumPayloadLength = 2 * signalCount + 2;

// Values start at 0x8000 and differ by seed and by signal, so payloads of different sequences
// never compare equal; seed 1 gives 0x8083 for its first value and 977 more for each next one.
std::vector<std::uint16_t> rawValues(int seed)
{
    std::vector<std::uint16_t> raw;
    for (int i = 0; i < signalCount; ++i)
        raw.push_back(static_cast<std::uint16_t>(0x8000 + seed * 131 + i * 977));
    return raw;
}

Bytes traditionalPayload(int sequence)
{
    // The cast keeps only the low 8 bits of the sequence.
    return talvon::sim::traditionalPayload(static_cast<std::uint8_t>(sequence), rawValues(sequence));
}

Bytes checksumPayload(int sequence)
{
    // The cast keeps only the low 16 bits of the sequence.
    return talvon::sim::checksumPayload(static_cast<std::uint16_t>(sequence), rawValues(sequence));
}

// Moves the whole payloads waiting in decoded to the end of payloads.
void readPayloads(CByteRingBuffer& decoded, int payloadLength, std::vector<Bytes>& payloads)
{
    // Only whole payloads are taken; a partial one stays in decoded.
    while (decoded.Count() >= payloadLength) {
        Bytes payload(static_cast<std::size_t>(payloadLength));
        decoded.Read(payloadLength, payload.data());
        payloads.push_back(payload);
    }
}

// Feeds the stream in pieces of `piece` bytes and returns the decoded payloads.
template <typename Decoder>
std::vector<Bytes> decodeInPieces(Decoder& decoder, const Bytes& stream, std::size_t piece, int payloadLength,
    CByteRingBuffer& decoded)
{
    // Each piece is decoded as soon as it is written, so the decoder meets the stream cut at every
    // piece boundary; pieces of 1 split it between every two bytes.
    CByteRingBuffer raw(4096);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        // The last piece is the remainder: 15 bytes in pieces of 5 give 5, 5, 5, but 14 give 5, 5,
        // 4.
        const std::size_t length = std::min(piece, stream.size() - at);
        raw.Write(stream.data() + at, static_cast<int>(length));
        decoder.Decode(raw, decoded);
    }
    std::vector<Bytes> payloads;
    // Payloads are read only after the whole stream, so decoded must hold them all at once; the
    // tests give it 4096 bytes.
    readPayloads(decoded, payloadLength, payloads);
    return payloads;
}

// One stream with the payloads it must yield and the log lines it must produce, matched exactly
// for the traditional decoder and as prefixes for the checksum decoder.
struct StreamCase
{
    const char* name;
    Bytes stream;
    std::vector<Bytes> expected;
    std::vector<std::string> errors;
};

// A traditional stream with a leading delimiter, as the plates send it.
Bytes traditionalStream(const std::vector<Bytes>& payloads)
{
    // The leading delimiter opens the first frame; each appended frame then ends with its own.
    Bytes stream {0x7E};
    for (const Bytes& payload : payloads)
        talvon::sim::appendTraditionalFrame(stream, payload);
    return stream;
}

Bytes checksumStream(const std::vector<Bytes>& payloads)
{
    // Checksum streams start with no extra delimiter, unlike traditional ones.
    Bytes stream;
    for (const Bytes& payload : payloads)
        talvon::sim::appendChecksumFrame(stream, payload);
    return stream;
}

std::vector<StreamCase> traditionalCases()
{
    const Bytes a = traditionalPayload(1);
    const Bytes b = traditionalPayload(2);
    // Bytes set to the delimiter and escape values force the encoder to escape them, and the
    // decoder must return the payload with those values restored.
    Bytes escaped = traditionalPayload(3);
    escaped[2] = 0x7E;
    escaped[5] = 0x7D;
    escaped[7] = 0x7E;
    Bytes escapedWire {0x7E};
    talvon::sim::appendTraditionalFrame(escapedWire, escaped);
    // The raw copy of 12 payload bytes between two delimiters makes a frame one byte short.
    Bytes shortFrame {0x7E};
    shortFrame.insert(shortFrame.end(), a.begin(), a.end() - 1);
    shortFrame.push_back(0x7E);
    // One extra byte before the closing delimiter makes a 14-byte frame.
    Bytes longFrame {0x7E};
    longFrame.insert(longFrame.end(), a.begin(), a.end());
    longFrame.push_back(0x11);
    longFrame.push_back(0x7E);
    // The short frame's closing delimiter is the only one before b, so the decoder must treat it
    // as b's opening delimiter.
    Bytes resynchronising = shortFrame;
    talvon::sim::appendTraditionalFrame(resynchronising, b);

    // The last case has no delimiter at all, so nothing is decoded and nothing is logged.
    return {
        {"one frame", traditionalStream({a}), {a}, {}},
        {"two frames", traditionalStream({a, b}), {a, b}, {}},
        {"empty frames between delimiters", Bytes {0x7E, 0x7E, 0x7E}, {}, {}},
        {"escaped 7E and 7D", escapedWire, {escaped}, {}},
        {"frame of 12 bytes", shortFrame, {}, {"ERROR: TP1 frame count is wrong, was 12 expected 13"}},
        {"frame of 14 bytes", longFrame, {}, {"ERROR: TP1 frame count is wrong, was 14 expected 13"}},
        {"short frame, then a good one", resynchronising, {b}, {"ERROR: TP1 frame count is wrong, was 12 expected 13"}},
        {"no closing delimiter yet", Bytes(a.begin(), a.end()), {}, {}},
    };
}

std::vector<StreamCase> checksumCases()
{
    const Bytes a = checksumPayload(1);
    const Bytes b = checksumPayload(2);
    const Bytes c = checksumPayload(3);
    const Bytes good = checksumStream({a, b});

    // Three frames, so that after the first is rejected two good ones still show that decoding
    // goes on.
    Bytes flipped = checksumStream({a, b, c});
    flipped[3] ^= 0x01; // a data bit of the first frame
    Bytes delimiterInside = checksumStream({a, b});
    delimiterInside[5] = 0x7E;
    Bytes bursts = checksumStream({a, b});
    // 0x7C between two frames must not cost the frame that follows it.
    bursts.push_back(0x7C);
    talvon::sim::appendChecksumFrame(bursts, c);
    // Garbage and repeated delimiters before the first frame are skipped without an error line.
    Bytes garbageFirst {0x01, 0x7C, 0xFF, 0x7E, 0x7E, 0x7E};
    const Bytes rest = checksumStream({a, b});
    garbageFirst.insert(garbageFirst.end(), rest.begin(), rest.end());
    Bytes badCrc;
    // The first frame is given 0x0001 as its CRC, which the case expects to be refused while b and
    // c still decode.
    talvon::sim::appendChecksumFrame(badCrc, a, 0x0001);
    talvon::sim::appendChecksumFrame(badCrc, b);
    talvon::sim::appendChecksumFrame(badCrc, c);

    return {
        {"frames", good, {a, b}, {}},
        {"bursts ended by 7C", bursts, {a, b, c}, {}},
        {"garbage and a run of delimiters first", garbageFirst, {a, b}, {}},
        {"a flipped data bit", flipped, {b, c}, {"ERROR: TP2 Incoming data checksum was not correct (was "}},
        {"a wrong CRC", badCrc, {b, c}, {"ERROR: TP2 Incoming data checksum was not correct (was "}},
        // The search resumes inside the broken frame and meets the next frame's delimiter first.
        {"a delimiter inside a frame", delimiterInside, {b},
            {"ERROR: TP2 Incoming data (7e) at 4 missing high bit", "ERROR: TP2 Incoming data (7e) at 14 missing high bit"}},
    };
}

} // namespace

TEST(CTraditionalFrameDecoder, DecodesValidEscapedSplitAndBrokenStreams)
{
    // Every case runs at three piece sizes with a fresh decoder, log and buffer, so the result
    // must not depend on where reads end.
    for (const StreamCase& test : traditionalCases()) {
        for (std::size_t piece : {std::size_t {1}, std::size_t {5}, std::size_t {4096}}) {
            SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece));
            DeviceLogCapture log;
            CTraditionalFrameDecoder decoder {LibraryContext()};
            decoder.Configure("TP1", traditionalLength);
            CByteRingBuffer decoded(4096);
            EXPECT_EQ(decodeInPieces(decoder, test.stream, piece, traditionalLength, decoded), test.expected);
            EXPECT_EQ(log.lines(), test.errors);
        }
    }
}

TEST(CChecksumFrameDecoder, DecodesValidSplitAndCorruptedStreamsAndResynchronises)
{
    // Both the decoder and the simulator must agree on 19 wire bytes for a 14-byte payload, the
    // length passed to Configure below.
    ASSERT_EQ(CChecksumFrameDecoder::WireLength(checksumPayloadLength), 19);
    ASSERT_EQ(talvon::sim::checksumWireLength(signalCount), 19);
    for (const StreamCase& test : checksumCases()) {
        for (std::size_t piece : {std::size_t {1}, std::size_t {7}, std::size_t {4096}}) {
            SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(piece));
            DeviceLogCapture log;
            CChecksumFrameDecoder decoder {LibraryContext()};
            decoder.Configure("TP2", checksumPayloadLength, 19);
            CByteRingBuffer decoded(4096);
            // The decoder keeps the last frame until more than a frame's worth follows it.
            Bytes stream = test.stream;
            // 21 delimiters are more than the 19 bytes of one frame, enough to release the last
            // frame.
            stream.insert(stream.end(), 21, 0x7E);
            EXPECT_EQ(decodeInPieces(decoder, stream, piece, checksumPayloadLength, decoded), test.expected);
            const std::vector<std::string> lines = log.lines();
            ASSERT_EQ(lines.size(), test.errors.size());
            for (std::size_t i = 0; i < lines.size(); ++i)
                EXPECT_EQ(lines[i].rfind(test.errors[i], 0), 0u) << lines[i];
        }
    }
}

TEST(CTraditionalFrameDecoder, StopsWhenTheDecodedBufferIsFullAndGoesOnLater)
{
    std::vector<Bytes> payloads;
    for (int i = 0; i < 5; ++i)
        payloads.push_back(traditionalPayload(i));
    CByteRingBuffer raw(4096);
    const Bytes stream = traditionalStream(payloads);
    raw.Write(stream.data(), static_cast<int>(stream.size()));
    CTraditionalFrameDecoder decoder {LibraryContext()};
    decoder.Configure("TP1", traditionalLength);
    // 31 bytes hold two 13-byte payloads but not a third, so the first Decode returns 2 and leaves
    // the rest in raw.
    CByteRingBuffer decoded(2 * traditionalLength + 5);
    EXPECT_EQ(decoder.Decode(raw, decoded), 2);
    EXPECT_GT(raw.Count(), 0);
    std::vector<Bytes> out;
    // Each round empties decoded and lets Decode add up to two more: 2, 2 and 1 make the five
    // payloads, in order.
    for (int round = 0; round < 3; ++round) {
        readPayloads(decoded, traditionalLength, out);
        decoder.Decode(raw, decoded);
    }
    EXPECT_EQ(out, payloads);
}

TEST(CChecksumFrameDecoder, DropsAFrameForWhichTheDecodedBufferHasNoRoom)
{
    DeviceLogCapture log;
    const Bytes stream = checksumStream({checksumPayload(1), checksumPayload(2), checksumPayload(3)});
    CByteRingBuffer raw(4096);
    raw.Write(stream.data(), static_cast<int>(stream.size()));
    CChecksumFrameDecoder decoder {LibraryContext()};
    decoder.Configure("TP2", checksumPayloadLength, 19);
    // 17 bytes leave 3 after the first payload, fewer than the 14 the second needs, so that frame
    // is dropped with one error line.
    CByteRingBuffer decoded(checksumPayloadLength + 3);
    EXPECT_EQ(decoder.Decode(raw, decoded), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string> {"ERROR: TP2 Not enough processed buffer space (have 3, need 14)"});
}

// A read that ends inside a frame after a run of delimiters leaves the frame its delimiter.
TEST(CChecksumFrameDecoder, AFrameCutByAReadAfterARunOfDelimitersIsKept)
{
    const Bytes a = checksumPayload(1);
    const Bytes b = checksumPayload(2);
    Bytes stream {0x7E, 0x7E};
    talvon::sim::appendChecksumFrame(stream, a);
    talvon::sim::appendChecksumFrame(stream, b);
    stream.insert(stream.end(), 21, 0x7E);
    CChecksumFrameDecoder decoder {LibraryContext()};
    decoder.Configure("TP2", checksumPayloadLength, 19);
    CByteRingBuffer raw(4096);
    CByteRingBuffer decoded(4096);
    const int firstRead = 3 + 18; // the delimiters and all but the last byte of the first frame
    // The first frame is still one byte short, so Decode yields nothing yet.
    raw.Write(stream.data(), firstRead);
    EXPECT_EQ(decoder.Decode(raw, decoded), 0);
    raw.Write(stream.data() + firstRead, static_cast<int>(stream.size()) - firstRead);
    // Both frames come out only if the first Decode kept the start of frame a, delimiter included.
    EXPECT_EQ(decoder.Decode(raw, decoded), 2);
}

TEST(FrameDecoders, ResetDropsTheFrameInProgress)
{
    const Bytes a = traditionalPayload(1);
    const Bytes stream = traditionalStream({a});
    CByteRingBuffer raw(4096);
    CByteRingBuffer decoded(4096);
    CTraditionalFrameDecoder decoder {LibraryContext()};
    decoder.Configure("TP1", traditionalLength);
    // Eight bytes: the leading delimiter and the first seven payload bytes, a frame in progress.
    raw.Write(stream.data(), 8);
    decoder.Decode(raw, decoded);
    // Clear forgets those seven bytes, so what follows arrives without its start.
    decoder.Clear();
    raw.Write(stream.data() + 8, static_cast<int>(stream.size()) - 8);
    // The capture starts after the first Decode, so only lines from the decode after Clear are
    // counted.
    DeviceLogCapture log;
    EXPECT_EQ(decoder.Decode(raw, decoded), 0);
    // With no escaped bytes the remaining six payload bytes and the closing delimiter form a short
    // frame: no payload and one count error.
    EXPECT_EQ(log.countStartingWith("ERROR: TP1 frame count is wrong"), 1);
}
