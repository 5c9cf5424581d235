// A seeded random sweep over the byte buffers, both frame decoders and the calibration reader,
// built with AddressSanitizer and UndefinedBehaviorSanitizer: nothing crashes, nothing hangs, and
// only frames that were valid on the wire come out.
#include "CByteRingBuffer.h"
#include "CChecksumFrameDecoder.h"
#include "CTraditionalFrameDecoder.h"
#include "CalibrationText.h"
#include "DecodeInPieces.h"
#include "DiscardingLog.h"
#include "PlateFrames.h"
#include "ReferenceDecoder.h"

#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using talvon::sim::Bytes;

namespace {

// Rounds for each of the two tests that compare a decoder with the reference; the other tests set
// their own counts.
constexpr int sweeps = 1500;

// Wraps one mt19937 seeded per test, so each test draws the same inputs on every run; all helpers
// draw from that engine, so the order of calls decides the values.
class Sweep
{
public:
    explicit Sweep(unsigned seed) : random(seed) {}

    // Both bounds are included; chance(10) is true when the draw from 1 to 100 is at most 10.
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
    bool chance(int percent) { return number(1, 100) <= percent; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(number(0, 255)); }

    std::vector<std::uint16_t> rawValues(int signals)
    {
        // One raw value per signal, over the whole 16-bit range.
        std::vector<std::uint16_t> raw(static_cast<std::size_t>(signals));
        for (std::uint16_t& value : raw)
            value = static_cast<std::uint16_t>(number(0, 65535));
        return raw;
    }

    // Valid frames of both kinds mixed with the faults of a serial line: lost, added and flipped
    // bytes, stray delimiters and escapes, cut frames.
    Bytes stream(int signals, bool checksummed)
    {
        Bytes wire;
        // Zero frames gives an empty wire or, with the tail below, pure noise.
        const int frames = number(0, 40);
        for (int i = 0; i < frames; ++i) {
            if (checksummed)
                talvon::sim::appendChecksumFrame(wire, talvon::sim::checksumPayload(static_cast<std::uint16_t>(i), rawValues(signals)));
            else
                talvon::sim::appendTraditionalFrame(wire, talvon::sim::traditionalPayload(static_cast<std::uint8_t>(i), rawValues(signals)));
            // Each fault is tried after every frame and strikes anywhere in the wire so far, so
            // earlier frames can be hit again.
            if (chance(10) && !wire.empty())
                wire.erase(wire.begin() + number(0, static_cast<int>(wire.size()) - 1));
            if (chance(10))
                wire.insert(wire.begin() + number(0, static_cast<int>(wire.size())), chance(50) ? byte() : (chance(50) ? 0x7E : 0x7D));
            if (chance(10) && !wire.empty())
                wire[static_cast<std::size_t>(number(0, static_cast<int>(wire.size()) - 1))] ^= static_cast<std::uint8_t>(1 << number(0, 7));
            // Cuts the whole wire so far in half, often in the middle of a frame, after 3 percent
            // of the frames.
            if (chance(3))
                wire.resize(wire.size() / 2);
        }
        // One stream in five ends with up to 200 random bytes.
        if (chance(20)) {
            for (int i = number(0, 200); i > 0; --i)
                wire.push_back(byte());
        }
        return wire;
    }

    std::string calibrationText()
    {
        static const std::vector<std::string> words {"[Calibration matrix]", "[Dimensions]", "FX", "FZ", "fz", "#", "[", "x",
            "1", "-2.5", "+3e-4", ".5", "7.5e+x", "1e39", "-inf", "0x10", "+-1", "1,5", "-", "ABCDEFGHIJKLMNOPQRSTUV", "600",
            "-400", "99999999999"};
        // Starts with the same '\x01' byte as the calibration texts given to the playback plates
        // in the stream tests.
        std::string text(1, '\x01');
        const int count = number(0, 300);
        for (int i = 0; i < count; ++i) {
            // Of ten kinds, six add a word from the list, one a run of 1 to 1500 zeros or spaces,
            // and three a single byte from 1 to 255; no byte is 0, so the reader's c_str() reaches
            // the whole text.
            const int kind = number(0, 9);
            if (kind < 6)
                text += words[static_cast<std::size_t>(number(0, static_cast<int>(words.size()) - 1))];
            else if (kind == 6)
                text += std::string(static_cast<std::size_t>(number(1, 1500)), chance(50) ? '0' : ' ');
            else
                text += static_cast<char>(number(1, 255));
            // Separators: 30 percent CR LF, and of the rest half spaces and half tabs.
            text += chance(30) ? "\r\n" : (chance(50) ? " " : "\t");
        }
        return text;
    }

private:
    std::mt19937 random;
};

} // namespace

TEST(PlateLayerFuzz, RingBufferBehavesAsAQueueThatDropsItsOldest)
{
    Sweep sweep(11);
    for (int round = 0; round < 50; ++round) {
        // Capacities start at one byte, so a full, wrapping ring is reached often.
        const int capacity = sweep.number(1, 64);
        CByteRingBuffer ring(capacity);
        // The bytes the ring should hold, oldest first.
        std::deque<std::uint8_t> model;
        // The most recent read is the only thing PutBack is tried on; a write clears it, so a
        // put-back is tried only straight after a read.
        int lastRead = 0;
        std::deque<std::uint8_t> lastTaken;
        for (int step = 0; step < 400; ++step) {
            const int what = sweep.number(0, 2);
            if (what == 0) {
                // Up to twice the capacity, so a write often overflows and the model drops from
                // its front.
                Bytes bytes(static_cast<std::size_t>(sweep.number(0, 2 * capacity)));
                for (std::uint8_t& byte : bytes)
                    byte = sweep.byte();
                ring.Write(bytes.data(), static_cast<int>(bytes.size()));
                model.insert(model.end(), bytes.begin(), bytes.end());
                while (static_cast<int>(model.size()) > capacity)
                    model.pop_front();
                lastRead = 0;
            } else if (what == 1) {
                Bytes taken(static_cast<std::size_t>(capacity));
                // The read may return fewer bytes than asked, but never more than the model holds,
                // and they must be the model's oldest.
                lastRead = ring.Read(sweep.number(0, capacity), taken.data());
                ASSERT_LE(lastRead, static_cast<int>(model.size()));
                lastTaken.assign(model.begin(), model.begin() + lastRead);
                ASSERT_EQ(Bytes(taken.begin(), taken.begin() + lastRead), Bytes(lastTaken.begin(), lastTaken.end()));
                model.erase(model.begin(), model.begin() + lastRead);
            } else if (lastRead > 0) {
                ring.PutBack(lastRead);
                // Put-back bytes return to the front in their original order.
                model.insert(model.begin(), lastTaken.begin(), lastTaken.end());
                lastRead = 0;
            }
            // After every step the count and the free space must match the model.
            ASSERT_EQ(ring.Count(), static_cast<int>(model.size()));
            ASSERT_EQ(ring.FreeSpace(), capacity - static_cast<int>(model.size()));
        }
    }
}

TEST(PlateLayerFuzz, TheTraditionalDecoderGivesExactlyTheWholeFramesOfAnyStream)
{
    DiscardingLog log;
    Sweep sweep(1);
    const auto pieceSize = [&sweep] { return static_cast<std::size_t>(sweep.number(1, 300)); };
    for (int round = 0; round < sweeps; ++round) {
        const int signals = sweep.number(1, 16);
        const Bytes stream = sweep.stream(signals, false);
        CTraditionalFrameDecoder decoder {log.context};
        decoder.Configure("FUZZ", 2 * signals + 1);
        // A decoded buffer of a few frames: the decoder stops when it is full and goes on later.
        const int payload = 2 * signals + 1;
        const std::vector<reference::Frame> frames =
            decodeInPieces(decoder, stream, payload, false, sweep.number(payload, 4 * payload), pieceSize).frames;
        // The decoded frames must equal the reference decoder's for the same stream, with none
        // missing or extra.
        ASSERT_TRUE(sameFrames(frames, reference::decodeTraditional(stream, signals).frames)) << "round " << round;
    }
}

TEST(PlateLayerFuzz, TheChecksumDecoderGivesExactlyTheFramesWithAGoodCrc)
{
    DiscardingLog log;
    Sweep sweep(2);
    const auto pieceSize = [&sweep] { return static_cast<std::size_t>(sweep.number(1, 300)); };
    for (int round = 0; round < sweeps; ++round) {
        const int signals = sweep.number(1, 16);
        Bytes stream = sweep.stream(signals, true);
        // One payload byte more than the traditional format for the same signals.
        const int payload = 2 * signals + 2;
        const int wireLength = CChecksumFrameDecoder::WireLength(payload);
        // Delimiters at the end let the decoder take the last frame, which it otherwise keeps
        // until more bytes follow it.
        stream.insert(stream.end(), static_cast<std::size_t>(wireLength + 2), 0x7E);
        CChecksumFrameDecoder decoder {log.context};
        decoder.Configure("FUZZ", payload, wireLength);
        // This decoder drops a frame it has no room for, so the buffer is as large as a plate's.
        const std::vector<reference::Frame> frames = decodeInPieces(decoder, stream, payload, true, 131072, pieceSize).frames;
        ASSERT_TRUE(sameFrames(frames, reference::decodeChecksummed(stream, signals).frames)) << "round " << round;
    }
}

TEST(PlateLayerFuzz, DecodersConfiguredWithAnyLengthsSurviveAnyBytes)
{
    DiscardingLog log;
    Sweep sweep(3);
    for (int round = 0; round < 300; ++round) {
        Bytes stream(static_cast<std::size_t>(sweep.number(0, 3000)));
        for (std::uint8_t& byte : stream)
            byte = sweep.chance(20) ? 0x7E : sweep.byte();
        CTraditionalFrameDecoder traditional {log.context};
        // Lengths include zero, negatives and values far above any plate's.
        traditional.Configure("FUZZ", sweep.number(-5, 100));
        CChecksumFrameDecoder checksum {log.context};
        checksum.Configure("FUZZ", sweep.number(-5, 100), sweep.number(-5, 10000));
        CByteRingBuffer raw(sweep.number(1, 4096));
        CByteRingBuffer decoded(sweep.number(1, 512));
        // The stream is written before each decoder, so the second sees what the first left plus a
        // second copy, and a small raw ring drops the oldest bytes.
        raw.Write(stream.data(), static_cast<int>(stream.size()));
        traditional.Decode(raw, decoded);
        raw.Write(stream.data(), static_cast<int>(stream.size()));
        checksum.Decode(raw, decoded);
        // Apart from the decoded ring staying within its capacity, the test asks only that both
        // decoders return.
        ASSERT_LE(decoded.Count(), decoded.Capacity());
    }
}

TEST(PlateLayerFuzz, TheCalibrationReaderKeepsWithinItsTables)
{
    Sweep sweep(4);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = sweep.calibrationText();
        // Signal counts from -1 to 18 include values below 1 and above 16, outside the "expected 1
        // to 16" range that discovery logs.
        const int signals = sweep.number(-1, 18);
        CalibrationMatrix matrix;
        std::string problem;
        // A true result must come with an empty problem and tables within bounds, a false one with
        // a problem text.
        if (ReadCalibrationMatrix(text.c_str(), signals, matrix, problem)) {
            ++accepted;
            ASSERT_TRUE(problem.empty());
            ASSERT_GE(matrix.rows, 0);
            ASSERT_LE(matrix.rows, TalvonMaxChannels);
            ASSERT_GE(matrix.fzIndex, 0);
            // With zero rows the Fz index must be 0.
            ASSERT_LE(matrix.fzIndex, std::max(matrix.rows - 1, 0));
            for (const auto& row : matrix.values) {
                for (double value : row)
                    ASSERT_TRUE(std::isfinite(value));
            }
        } else {
            ASSERT_FALSE(problem.empty());
        }
        // Starting both at -1 shows that ReadDimensions writes them, and never a negative value,
        // whatever the text.
        int width = -1;
        int height = -1;
        ReadDimensions(text.c_str(), width, height);
        ASSERT_GE(width, 0);
        ASSERT_GE(height, 0);
    }
    // At least 100 of the 3000 texts must be accepted, so that the bounds checks above are
    // exercised.
    EXPECT_GT(accepted, 100) << "the sweep should reach the accepting paths too";
}
