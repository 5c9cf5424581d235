// The plates' streams read back by the independent reference decoder: frames, sequence numbers
// with their roll-overs, calibrated values, bursts and scheduled faults.
#include "PlateBench.h"
#include "PlateFrames.h"
#include "ReferenceDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

// Raw bytes read from the port, the driver's frame journal for plate 0, and the EPROM text without
// its lead byte.
struct Capture
{
    Bytes stream;
    std::vector<FrameRecord> journal;
    std::string eprom;
};

// Streams plate TP000101 (in sync-master mode when asked) for some milliseconds of plate time.
Capture captureStream(const std::string& body, bool checksummed, bool master, double milliseconds, int pacing = 10)
{
    PlateBench bench(body);
    FT_HANDLE handle = bench.openPlate("TP000101");
    Capture capture;
    // The EPROM is read before streaming starts, so its reply never mixes into the captured
    // stream.
    const Bytes eprom = bench.readEprom(handle);
    capture.eprom.assign(eprom.begin() + 1, eprom.end());
    if (master) {
        EXPECT_EQ(bench.transact(handle, {0x0D, 0x01}, 1), Bytes{1});
    }
    // Journalling starts before the start command, so the journal covers every frame from the
    // first.
    bench.driver().setJournal(0, true);
    // pacing becomes the third byte of the checksummed start; the traditional start has no such
    // byte.
    const Bytes start = checksummed ? Bytes{0x12, 0x12, static_cast<std::uint8_t>(pacing)} : Bytes{0x06, 0xFF};
    EXPECT_EQ(bench.transact(handle, start, 1), Bytes{1});
    capture.stream = bench.capture(handle, milliseconds);
    capture.journal = bench.driver().journal(0);
    return capture;
}

std::vector<FrameRecord> sentFrames(const std::vector<FrameRecord>& journal)
{
    std::vector<FrameRecord> sent;
    // Lost frames never reach the wire, so only the rest line up position by position with decoded
    // frames.
    std::copy_if(journal.begin(), journal.end(), std::back_inserter(sent), [](const FrameRecord& frame) { return !frame.lost; });
    return sent;
}

// Every decoded frame is the journal's frame with its sequence number; returns how many matched.
std::size_t matchBySequence(const reference::Decoded& decoded, const std::vector<FrameRecord>& journal)
{
    std::size_t matched = 0;
    for (const reference::Frame& frame : decoded.frames) {
        // Searches the whole journal; after a roll-over the first unlost record with that sequence
        // number is taken.
        const auto truth = std::find_if(journal.begin(), journal.end(),
            [&](const FrameRecord& record) { return record.sequence == frame.sequence && !record.lost; });
        EXPECT_NE(truth, journal.end()) << "sequence " << frame.sequence;
        // A frame with no journal entry has already failed; only equal raw values count as
        // matched.
        if (truth != journal.end() && truth->raw == frame.raw)
            ++matched;
    }
    return matched;
}

reference::Decoded decode(const Capture& capture, bool checksummed, int signals = 6)
{
    return checksummed ? reference::decodeChecksummed(capture.stream, signals) : reference::decodeTraditional(capture.stream, signals);
}

} // namespace

TEST(PlateStream, CrcHasTheCheckValuesAndZeroResidue)
{
    const std::string digits = "123456789";
    const std::string letters = "abc";
    const auto* digitBytes = reinterpret_cast<const std::uint8_t*>(digits.data());
    const auto* letterBytes = reinterpret_cast<const std::uint8_t*>(letters.data());
    // Both CRC implementations give the same check values, tying the plate's encoder to the
    // reference decoder.
    EXPECT_EQ(reference::crc16(digitBytes, digits.size()), 0x328D);
    EXPECT_EQ(reference::crc16(letterBytes, letters.size()), 0x8388);
    EXPECT_EQ(plateCrc16(digitBytes, digits.size()), 0x328D);
    EXPECT_EQ(plateCrc16(letterBytes, letters.size()), 0x8388);

    // The CRC appended low byte first leaves 0 over the whole.
    Bytes message(digits.begin(), digits.end());
    const std::uint16_t crc = plateCrc16(message.data(), message.size());
    message.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    message.push_back(static_cast<std::uint8_t>(crc >> 8));
    EXPECT_EQ(reference::crc16(message.data(), message.size()), 0);
}

TEST(PlateStream, ChecksummedFrameHasItsWireLengthAndHighBits)
{
    // Six signals: 2 sequence, 12 signal and 2 CRC bytes make 16, packed in groups of 7 plus a
    // high-bits byte: 8 + 8 + 3 = 19; the leading 0x7E makes the 20 checked below. Eight signals
    // give 20 bytes: 8 + 8 + 7 = 23.
    EXPECT_EQ(checksumWireLength(6), 19);
    EXPECT_EQ(checksumWireLength(8), 23);
    EXPECT_EQ(checksumWireLength(16), 42);
    Bytes wire;
    const Bytes payload = checksumPayload(0xABCD, {0xFFFF, 0x0000, 0x7E7D, 0x8000, 0x1234, 0x807F});
    appendChecksumFrame(wire, payload);
    ASSERT_EQ(wire.size(), 20u);
    EXPECT_EQ(wire[0], 0x7E);
    // Every data byte has bit 7 set, so none can be taken for the 0x7E delimiter.
    EXPECT_TRUE(std::all_of(wire.begin() + 1, wire.end(), [](std::uint8_t byte) { return byte & 0x80; }));
    // Groups 7+1, 7+1, 2+1: the last group's high-bits byte carries bit 7 of its two bytes in bits 1 and 0.
    const Bytes unpacked = [&] {
        Bytes all = payload;
        const std::uint16_t crc = plateCrc16(payload.data(), payload.size());
        all.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        all.push_back(static_cast<std::uint8_t>(crc >> 8));
        return all;
    }();
    // unpacked[14] and [15] are the CRC's two bytes, the last group.
    EXPECT_EQ(wire[19], 0x80 | ((unpacked[14] >> 7) << 1) | (unpacked[15] >> 7));
    const auto decoded = reference::decodeChecksummed(wire, 6);
    ASSERT_EQ(decoded.frames.size(), 1u);
    EXPECT_EQ(decoded.frames[0].sequence, 0xABCDu);
    // A raw value made of delimiter and escape bytes travels unescaped in this format.
    EXPECT_EQ(decoded.frames[0].raw[2], 0x7E7D);
}

TEST(PlateStream, TraditionalEscapesDelimiterAndEscapeBytes)
{
    Bytes wire;
    appendTraditionalFrame(wire, traditionalPayload(0x7E, {0x7D7E, 0x0120}));
    // Traced: sequence 0x7E becomes 7D 5E; 0x7D7E, low byte first, becomes 7D 5E 7D 5D; 0x0120
    // becomes 20 01; 0x7E closes the frame.
    EXPECT_EQ(wire, (Bytes{0x7D, 0x5E, 0x7D, 0x5E, 0x7D, 0x5D, 0x20, 0x01, 0x7E}));
}

struct Roll
{
    bool checksummed;
    bool master;
    // The sequence modulus expected for this start form and sync mode.
    std::uint32_t period;
};

class SequenceRollTest : public testing::TestWithParam<Roll>
{
};

TEST_P(SequenceRollTest, DecodedStreamEqualsThePlatesFramesAndRollsOver)
{
    const Roll roll = GetParam();
    // 300 ms past one period, so the sequence rolls over and at least 250 more frames follow.
    const double milliseconds = roll.period + 300.0;
    const Capture capture = captureStream("[plate]\nserial = TP000101\n[events]\n0 stepon mass=80\n", roll.checksummed,
        roll.master, milliseconds);
    const auto decoded = decode(capture, roll.checksummed);
    const auto sent = sentFrames(capture.journal);
    EXPECT_EQ(decoded.rejected, 0);
    ASSERT_GT(decoded.frames.size(), roll.period + 250);
    // No faults are scheduled, so the decoder cannot produce more frames than were sent.
    ASSERT_LE(decoded.frames.size(), sent.size());
    for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
        ASSERT_EQ(decoded.frames[i].sequence, sent[i].sequence) << i;
        ASSERT_EQ(decoded.frames[i].raw, sent[i].raw) << i;
        // Numbers start at 0 and wrap at the period, e.g. frame 208 of a traditional sync-master
        // stream carries 0.
        ASSERT_EQ(decoded.frames[i].sequence, i % roll.period) << i;
    }
    if (!roll.checksummed) {
        EXPECT_NE(std::find(capture.stream.begin(), capture.stream.end(), 0x7D), capture.stream.end())
            << "the load sweeps through raw values that need escaping";
    } else {
        // 0x7C has bit 7 clear, so it cannot be a data byte; with pacing 10 its count equals the
        // number of whole bursts.
        EXPECT_EQ(static_cast<std::size_t>(std::count(capture.stream.begin(), capture.stream.end(), 0x7C)), decoded.frames.size() / 10)
            << "every burst of 10 frames ends with the event character";
    }
}

INSTANTIATE_TEST_SUITE_P(PlateStream, SequenceRollTest,
    testing::Values(Roll{false, true, 208}, Roll{false, false, 256}, Roll{true, true, 2000}, Roll{true, false, 65536}),
    [](const testing::TestParamInfo<Roll>& info) {
        return std::string(info.param.checksummed ? "Checksummed" : "Traditional") + (info.param.master ? "SyncMaster" : "FreeRunning");
    });

class CalibratedValuesTest : public testing::TestWithParam<int>
{
};

TEST_P(CalibratedValuesTest, CalibrationTextReproducesTheMeasuredForcesWithinQuantisation)
{
    const int signals = GetParam();
    // A 90 kg step onto an offset point, then a jump at 1.2 s, streamed checksummed as sync master
    // for 3.5 s.
    const Capture capture = captureStream("[plate]\nserial = TP000101\nsignals = " + std::to_string(signals)
            + "\n[events]\n0 stepon mass=90 x=0.05 y=-0.08\n1.2 jump velocity=2.5\n",
        true, true, 3500);
    const reference::Calibration calibration = reference::parseCalibration(capture.eprom);
    ASSERT_EQ(calibration.rows.size(), 6u);
    // Each raw count is off by at most half a step, so each channel's bound is half the sum of its
    // coefficients' magnitudes, e.g. coefficients 2 and -3 give 2.5.
    std::vector<double> bound(6, 0.0);
    for (std::size_t channel = 0; channel < 6; ++channel) {
        ASSERT_EQ(calibration.rows[channel].size(), static_cast<std::size_t>(signals));
        for (double coefficient : calibration.rows[channel])
            bound[channel] += 0.5 * std::abs(coefficient);
    }
    const auto decoded = decode(capture, true, signals);
    ASSERT_GT(decoded.frames.size(), 3400u);
    const auto sent = sentFrames(capture.journal);
    double largestFz = 0;
    for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
        for (std::size_t channel = 0; channel < 6; ++channel) {
            double value = 0;
            for (int signal = 0; signal < signals; ++signal)
                value += (decoded.frames[i].raw[static_cast<std::size_t>(signal)] - 0x8000) * calibration.rows[channel][static_cast<std::size_t>(signal)];
            // decoded frame i is compared with sent frame i, which lines up only because nothing
            // is lost here.
            ASSERT_NEAR(value, sent[i].channels[channel], bound[channel] * 1.0001) << "frame " << i << " channel " << channel;
        }
        largestFz = std::max(largestFz, sent[i].channels[2]);
    }
    // 2.5 × 90 × 9.81 is about 2207 N.
    EXPECT_GT(largestFz, 2.5 * 90 * 9.81) << "the landing loads the plate well beyond body weight";
}

INSTANTIATE_TEST_SUITE_P(PlateStream, CalibratedValuesTest, testing::Values(6, 8));

struct FaultCase
{
    const char* name;
    const char* fault;
    bool checksummed;
    int lostAtMost;    // frames the decoder may miss
    int rejected;      // -1: any
    bool exact;        // every decoded frame carries the plate's values
};

class StreamFaultTest : public testing::TestWithParam<FaultCase>
{
};

TEST_P(StreamFaultTest, DecoderSeesTheFaultAndRecovers)
{
    const FaultCase c = GetParam();
    // The fault falls at 30.5 ms, between two frames at 1000 Hz; pacing 5 makes checksummed bursts
    // of 5.
    const Capture capture = captureStream(std::string("[plate]\nserial = TP000101\n[events]\n0.0305 ") + c.fault + "\n",
        c.checksummed, true, 120, 5);
    const auto decoded = decode(capture, c.checksummed);
    const auto sent = sentFrames(capture.journal);
    // Checksummed streams deliver only whole bursts, e.g. 118 frames sent gives 115 on the wire.
    const std::size_t delivered = c.checksummed ? sent.size() - sent.size() % 5 : sent.size();
    if (c.rejected >= 0) {
        EXPECT_EQ(decoded.rejected, c.rejected);
    }
    // Decoded frames may fall short of the delivered count by at most lostAtMost, and never exceed
    // it.
    EXPECT_GE(decoded.frames.size() + static_cast<std::size_t>(c.lostAtMost), delivered);
    EXPECT_LE(decoded.frames.size(), delivered);
    const std::size_t matched = matchBySequence(decoded, capture.journal);
    // An inexact case allows exactly one decoded frame whose values differ from the journal.
    EXPECT_EQ(matched + (c.exact ? 0 : 1), decoded.frames.size());
    ASSERT_GE(decoded.frames.size(), 2u);
    // The last decoded frame must equal the last delivered one.
    EXPECT_EQ(decoded.frames.back().raw, sent[delivered - 1].raw) << "the stream is back in step at its end";
}

INSTANTIATE_TEST_SUITE_P(PlateStream, StreamFaultTest,
    testing::Values(FaultCase{"LostFrames", "lose frames=3", false, 0, 0, true},
        FaultCase{"LostChecksummedFrames", "lose frames=3", true, 0, 0, true},
        FaultCase{"BadCrc", "badcrc frames=2", true, 2, 2, true},
        FaultCase{"DroppedBytes", "drop bytes=3", false, 2, 1, true},
        FaultCase{"DroppedChecksummedBytes", "drop bytes=3", true, 2, -1, true},
        FaultCase{"InsertedBytes", "insert bytes=4", false, 1, 1, true},
        FaultCase{"InsertedChecksummedBytes", "insert bytes=4", true, 2, -1, true},
        FaultCase{"CorruptedChecksummedBytes", "corrupt bytes=2", true, 1, 1, true},
        FaultCase{"CorruptedBytes", "corrupt bytes=1", false, 1, -1, false},
        FaultCase{"Stall", "stall ms=40", false, 0, 0, true},
        FaultCase{"ChecksummedStall", "stall ms=40", true, 0, 0, true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(PlateStream, LostFramesLeaveAGapInTheSequence)
{
    // Three frames lost at 50.5 ms show as one sequence step of 4; every other step is 1.
    const Capture capture = captureStream("[plate]\nserial = TP000101\n[events]\n0.0505 lose frames=3\n", false, true, 100);
    const auto decoded = decode(capture, false);
    std::vector<int> steps;
    for (std::size_t i = 1; i < decoded.frames.size(); ++i)
        steps.push_back(static_cast<int>(decoded.frames[i].sequence) - static_cast<int>(decoded.frames[i - 1].sequence));
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 4), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 1), static_cast<long>(steps.size()) - 1);
}

TEST(PlateStream, StallHoldsTheBytesBackThenDeliversThemAll)
{
    // The stall runs from 20.5 ms to 70.5 ms.
    PlateBench bench("[plate]\nserial = TP000101\n[events]\n0.0205 stall ms=50\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    bench.transact(handle, {0x06, 0xFF}, 1);
    const auto before = reference::decodeTraditional(bench.capture(handle, 30), 6).frames.size();
    const Bytes during = bench.capture(handle, 40);
    EXPECT_TRUE(during.empty());
    const auto after = reference::decodeTraditional(bench.capture(handle, 30), 6).frames.size();
    // Frames 0 to 20 were made before the stall began, so 21 decode.
    EXPECT_EQ(before, 21u);
    EXPECT_EQ(after, 80u) << "the 50 frames held back and the 30 since";
}

TEST(PlateStream, SilentPlateAnswersNothingUntilItWakes)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101", 50);
    bench.transact(handle, {0x06, 0xFF}, 1);
    bench.advanceMs(5);
    // Control replies begin with OK on success.
    ASSERT_EQ(bench.control("silent").substr(0, 2), "OK");
    // Discards what arrived before the plate fell silent.
    bench.drain(handle);
    bench.advanceMs(20);
    EXPECT_TRUE(bench.drain(handle).empty());
    // A silent plate does not answer the stop command either.
    EXPECT_TRUE(bench.transact(handle, {0x0A}, 1).empty());
    ASSERT_EQ(bench.control("wake").substr(0, 2), "OK");
    EXPECT_EQ(bench.transact(handle, {0x0A}, 1), Bytes{1});
    bench.advanceMs(20);
    // The stop sent after waking took effect: no frames follow.
    EXPECT_TRUE(bench.drain(handle).empty()) << "it came back without streaming";
}
