// The plate layer end to end against the simulated plates: for every firmware variant and both
// frame formats, the calibrated values are the plate's forces within quantisation, and every
// frame sent (or filled after a gap) comes out once.
#include "PlateDiscovery.h"
#include "PlateRig.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"
#include "StreamingStart.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
#include <gtest/gtest.h>

using talvon::sim::FrameRecord;

namespace {

// One firmware configuration: keys go into the same plate section after plateKeys,
// disableChecksums is the library setting at the start, and checksummed is the format the plate is
// expected to stream.
struct Variant
{
    const char* name;
    std::string keys;
    bool disableChecksums;
    bool checksummed;
    // Frames lost after the first sync rollover are filled (traditional frames of a sync master).
    bool filled;
};

const std::vector<Variant>& variants()
{
    // Built once. The first two rows differ only in the setting; rows with checksum = no in their
    // keys, and the one with unsupported extended information, stream traditional frames although
    // the setting allows checksums, and only the 580 row leaves its traditional gaps unfilled.
    static const std::vector<Variant> all {
        {"601, checksummed", "", false, true, false},
        {"601, traditional", "", true, false, true},
        {"580, traditional, counting freely", "firmware = 580\nchecksum = no\n", false, false, false},
        {"601, 16 signals, checksummed", "signals = 16\n", false, true, false},
        {"601, 16 signals, traditional", "signals = 16\n", true, false, true},
        {"601, 390.625 frames a second, 8 signals, traditional", "rate = 390.625\nreported-rate = 391\nsignals = 8\n", true, false, true},
        {"long command forms, checksummed", "command-form = long\n", false, true, false},
        {"long command forms, traditional", "command-form = long\nchecksum = no\n", false, false, true},
        {"no extended information, checksummed", "extended-info = none\n", false, true, false},
        {"extended information unsupported", "extended-info = unsupported\nunsupported-code = 115\n", false, false, true},
        {"busy at the first starts", "checksum = no\nfiltrd-busy = 2\nfiltrd-busy-reply = 254\n", false, false, true},
    };
    return all;
}

// The plates' frame clocks run half a millisecond off the test's steps, so that no frame is made
// at the very moment a start ends with its purge.
const std::string plateKeys = "[plate]\nserial = TP000101\nphase-us = 500\n";

// What the plate layer should deliver for the frames the plate made: every frame sent, and in
// place of each lost frame a copy of the sample before it when gaps are filled.
std::vector<Sample> expectedSamples(const std::vector<FrameRecord>& journal, bool filled)
{
    std::vector<Sample> expected;
    for (const FrameRecord& frame : journal) {
        if (!frame.lost)
            expected.emplace_back(frame.channels.begin(), frame.channels.end());
        else if (filled && !expected.empty())
            expected.push_back(expected.back());
    }
    return expected;
}

void expectSamples(const std::vector<Sample>& samples, const std::vector<Sample>& expected, const std::vector<double>& tolerance)
{
    // Counts must match before values are compared, or the indexes would pair the wrong samples.
    ASSERT_EQ(samples.size(), expected.size());
    int mismatches = 0;
    // Reporting stops at the first sample reached after five mismatching values.
    for (std::size_t k = 0; k < samples.size() && mismatches < 5; ++k) {
        ASSERT_EQ(samples[k].size(), tolerance.size());
        // Each channel may differ from the plate's force by its own tolerance.
        for (std::size_t channel = 0; channel < tolerance.size(); ++channel) {
            if (std::fabs(samples[k][channel] - expected[k][channel]) > tolerance[channel]) {
                ADD_FAILURE() << "sample " << k << " channel " << channel << ": " << samples[k][channel] << " instead of "
                              << expected[k][channel];
                ++mismatches;
            }
        }
    }
}

void append(std::vector<Sample>& samples, const std::vector<Sample>& more)
{
    samples.insert(samples.end(), more.begin(), more.end());
}

// Streams 700 ms (past the first sync rollover), sends the control lines, streams 600 ms more,
// silences the plate and returns every sample that came out.
std::vector<Sample> streamAround(PlateRig& rig, CUsbDevice& plate, const std::vector<std::string>& controls)
{
    std::vector<Sample> samples = rig.stream(plate, 700);
    for (const std::string& line : controls)
        EXPECT_EQ(rig.driver().control(line).rfind("OK", 0), 0u) << line;
    append(samples, rig.stream(plate, 600));
    rig.driver().control("silent");
    // One more step reads what the plate has left, then drain decodes what stays below the
    // threshold.
    append(samples, rig.stream(plate, 5));
    append(samples, rig.drain(plate));
    return samples;
}

void writeRecord(std::FILE* file, std::uint32_t tick, const std::string& bytes)
{
    // Each record is a 32-bit tick, a 32-bit length and then the bytes, written in the host's byte
    // order.
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::fwrite(&tick, sizeof tick, 1, file);
    std::fwrite(&length, sizeof length, 1, file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
}

} // namespace

TEST(PlateStream, EveryFirmwareVariantDeliversThePlatesForcesInBothFormats)
{
    for (const Variant& variant : variants()) {
        SCOPED_TRACE(variant.name);
        PlateRig rig(plateKeys + variant.keys);
        rig.settings->disableChecksums = variant.disableChecksums;
        auto plate = rig.startOne();
        ASSERT_TRUE(plate);
        EXPECT_EQ(plate->Decoding().checksummed, variant.checksummed);
        // Clears the start-up lines, so the error counts below cover only the streaming.
        rig.log.clear();

        rig.driver().control("stepon mass=80 duration=0.3");
        // The frames are lost after 700 ms, past the first sync rollover, where lost traditional
        // frames of a sync master are filled.
        const std::vector<Sample> samples = streamAround(rig, *plate, {"lose frames=3", "sway"});

        const std::vector<FrameRecord> journal = rig.driver().journal(0);
        const talvon::sim::PlateStats stats = rig.driver().plateStats(0);
        // Three filled samples when the variant fills its gaps, none otherwise.
        const std::uint64_t fills = variant.filled ? 3 : 0;
        EXPECT_EQ(samples.size(), stats.framesSent + fills);
        std::vector<double> tolerance = quantisation(*plate);
        for (double& channel : tolerance)
            channel += 1e-9;
        expectSamples(samples, expectedSamples(journal, variant.filled), tolerance);
        // Checksummed frames are never filled; their gap is logged.
        EXPECT_EQ(rig.log.countStartingWith("ERROR:"), variant.checksummed ? 1 : 0);
        EXPECT_EQ(rig.log.countStartingWith("ERROR: TP000101 expected checksum seq value of "), variant.checksummed ? 1 : 0);
    }
}

// Settings reach a plate through the context it was made with, not through the library's.
TEST(PlateStream, APlateStartsInTheFormatItsOwnContextAllows)
{
    // With true, the library context allows checksums while the plate's own context forbids them,
    // and the plate must stream traditional frames.
    for (const bool disableChecksums : {false, true}) {
        SCOPED_TRACE(disableChecksums ? "checksums off in the plate's context" : "checksums off in the library's context");
        PlateRig rig(plateKeys);
        rig.settings->disableChecksums = !disableChecksums;
        DeviceContext own = LibraryContext();
        own.settings.disableChecksums = disableChecksums;
        std::vector<std::unique_ptr<CUsbDevice>> plates;
        ASSERT_TRUE(EnumerateDevices(own, plates));
        ASSERT_EQ(plates.size(), 1u);
        ASSERT_TRUE(InvokeFILTRD(*plates[0]));
        EXPECT_EQ(plates[0]->Decoding().checksummed, !disableChecksums);
    }
}

// Two plates on one sync cable: the slave loses frames, fills them, and ends with the master's
// sequence count.
TEST(PlateStream, PlatesOnOneCableStayInStepThroughAGap)
{
    // Both plates share cable 1; TP000102 is on the second port.
    PlateRig rig(plateKeys + "cable = 1\n[plate]\nserial = TP000102\ncable = 1\nphase-us = 500\n");
    // Traditional frames, the format whose gaps are filled.
    rig.settings->disableChecksums = true;
    auto plates = rig.discover();
    ASSERT_EQ(plates.size(), 2u);
    for (const auto& plate : plates)
        ASSERT_TRUE(InvokeFILTRD(*plate));
    // Each 5 ms step reads both plates in turn.
    const auto streamBoth = [&](double milliseconds) {
        for (double done = 0; done < milliseconds; done += 5) {
            rig.advanceMs(5);
            for (const auto& plate : plates) {
                EXPECT_GE(plate->ReadData(), 0);
                // The samples are taken only so that the plates' sequence state moves on.
                double out[TalvonMaxChannels];
                while (plate->ProcessSamples(out) > 0) {
                }
            }
        }
    };
    streamBoth(700);
    // Only the second plate loses frames.
    rig.driver().control("lose plate=2 frames=3");
    streamBoth(500);
    rig.driver().control("silent plate=1");
    rig.driver().control("silent plate=2");
    streamBoth(5);
    for (const auto& plate : plates)
        rig.drain(*plate);
    // Over 1.2 seconds the master's sequence rolls over more than three times.
    EXPECT_GT(plates[0]->SequenceState().rollovers, 3);
    // After its fill the slave's sequence matches the master's, with no fill left pending.
    EXPECT_EQ(plates[1]->SequenceState().sequence, plates[0]->SequenceState().sequence);
    EXPECT_FALSE(plates[1]->SequenceState().filling && plates[1]->SequenceState().pendingFill > 0);
}

TEST(PlateStream, DecodingWaitsForFivePayloadsWorthOfBytes)
{
    PlateRig rig("[plate]\nserial = TP000101\n");
    rig.settings->disableChecksums = true;
    auto plate = rig.startOne();
    ASSERT_TRUE(plate);
    // 3 ms of frames bring some raw bytes but fewer than five payloads, so nothing is decoded yet.
    rig.advanceMs(3);
    EXPECT_EQ(plate->ReadData(), 1);
    EXPECT_GT(plate->RawBytes(), 0);
    EXPECT_LT(plate->RawBytes(), 5 * plate->Decoding().payloadLength);
    EXPECT_EQ(plate->DecodedBytes(), 0);
    // A second read with no time passed finds nothing and returns 0.
    EXPECT_EQ(plate->ReadData(), 0) << "nothing waiting";
    rig.advanceMs(3);
    EXPECT_EQ(plate->ReadData(), 1);
    // After 6 ms the threshold is passed, and only whole payloads are decoded.
    EXPECT_GE(plate->DecodedBytes(), 5 * plate->Decoding().payloadLength);
    EXPECT_EQ(plate->DecodedBytes() % plate->Decoding().payloadLength, 0);
}

TEST(PlateStream, ATraditionalFrameBrokenOnTheWayIsFilledAChecksummedOneIsDropped)
{
    {
        PlateRig rig(plateKeys);
        // Traditional frames: one byte dropped on the line breaks a frame, which is filled, so the
        // count still equals the frames sent and one frame-count error is logged.
        rig.settings->disableChecksums = true;
        auto plate = rig.startOne();
        ASSERT_TRUE(plate);
        const std::size_t samples = streamAround(rig, *plate, {"drop bytes=1"}).size();
        EXPECT_EQ(samples, rig.driver().plateStats(0).framesSent);
        EXPECT_EQ(rig.log.countStartingWith("ERROR: TP000101 frame count is wrong, was 12 expected 13"), 1);
    }
    PlateRig rig(plateKeys);
    // Default settings give checksummed frames: two with bad CRCs are dropped and logged, and
    // their gap is logged once.
    auto plate = rig.startOne();
    ASSERT_TRUE(plate);
    const std::size_t samples = streamAround(rig, *plate, {"badcrc frames=2"}).size();
    EXPECT_EQ(samples, rig.driver().plateStats(0).framesSent - 2);
    EXPECT_EQ(rig.log.countStartingWith("ERROR: TP000101 Incoming data checksum was not correct"), 2);
    EXPECT_EQ(rig.log.countStartingWith("ERROR: TP000101 expected checksum seq value of"), 1);
}

// What a plate read is recorded as, and a playback plate made from the recording, give the same
// samples as the live plate.
TEST(PlateStream, ARecordedStreamPlaysBackToTheSameSamples)
{
    PlateRig rig("[plate]\nserial = TP000101\n");
    rig.settings->disableChecksums = true;
    auto plate = rig.startOne();
    ASSERT_TRUE(plate);
    const std::string path = rig.file("plate.data0");
    // The recording goes below the rig's fresh root.
    ASSERT_TRUE(plate->OpenRecordFile(path));
    EXPECT_TRUE(plate->IsRecording());
    rig.driver().control("stepon mass=70");
    std::vector<Sample> live = rig.stream(*plate, 400);
    // Closed before playback reads it.
    plate->CloseDataFile();
    ASSERT_GT(live.size(), 300u);

    // Serial and sampling are set by hand; the signal count and calibration text come from the
    // live plate.
    DeviceInfo info {};
    std::snprintf(info.serial, sizeof info.serial, "%s", plate->Serial());
    info.sampling = 1000;
    CUsbDevice played(LibraryContext(), info, plate->Identity().signals, plate->Eprom());
    ASSERT_FALSE(played.Identity().refused);
    // The constructor derives the channel table from the calibration text and fills info, the
    // width and channel names included.
    EXPECT_EQ(played.Decoding().channelCount, 6);
    EXPECT_EQ(played.Decoding().payloadLength, 13);
    EXPECT_EQ(info.widthMM, 600);
    EXPECT_STREQ(info.channelNames[5], "MZ");
    ASSERT_TRUE(played.OpenPlaybackFile(path, false, false, 0));
    // Playing 1000 ms from a 400 ms recording must give exactly the live samples and nothing more.
    EXPECT_EQ(rig.stream(played, 1000), live);
}

TEST(PlaybackRecords, EachRecordWaitsForTheGapBeforeItAndOnlyTheEndStartsOver)
{
    PlateRig rig("");
    const std::string path = rig.file("paced.data0");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Records at ticks 1000, 1010, 1030 (an empty one), 50000 and 50005.
    writeRecord(file, 1000, "a");
    writeRecord(file, 1010, "b");
    writeRecord(file, 1030, "");
    writeRecord(file, 50000, "d");
    writeRecord(file, 50005, "e");
    std::fclose(file);

    DeviceInfo info {};
    info.sampling = 1000;
    // One signal and a minimal matrix, enough that the plate is not refused.
    CUsbDevice plate(LibraryContext(), info, 1, "\x01[Calibration matrix]\nFZ 1\n");
    ASSERT_TRUE(plate.OpenPlaybackFile(path, true, false, 0));
    std::string delivered;
    // Advances time, reads once and collects up to 16 raw bytes that the read put in the raw ring.
    const auto readAt = [&](double milliseconds) {
        rig.advanceMs(milliseconds);
        const int result = plate.ReadData();
        std::uint8_t bytes[16];
        const int count = PlateTestAccess::RawRing(plate).Read(sizeof bytes, bytes);
        delivered.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
        return result;
    };
    EXPECT_EQ(readAt(0), 1);
    EXPECT_EQ(delivered, "a");
    readAt(0);
    EXPECT_EQ(delivered, "ab") << "the first record's gap is taken at once";
    // In time since opening: a and b come at 0 ms, nothing more by 29 ms, d at 30 ms with e at the
    // same time, and a again after 35 ms.
    readAt(9);
    EXPECT_EQ(delivered, "ab") << "the empty record waits 10 ms";
    readAt(1);
    readAt(19);
    EXPECT_EQ(delivered, "ab") << "d waits 20 ms";
    readAt(1);
    EXPECT_EQ(delivered, "abd");
    readAt(0);
    EXPECT_EQ(delivered, "abde") << "a gap over 10 s is taken at once";
    readAt(5);
    readAt(0);
    EXPECT_EQ(delivered, "abdea") << "starts over at the end of the file";
    plate.CloseDataFile();
    // Closing also ends playback.
    EXPECT_EQ(plate.Files().dataFile, nullptr);
    EXPECT_FALSE(plate.Files().playback);
}

TEST(PlaybackPlates, ADescriptionThatWouldNotFitTheTablesGivesAnInertPlate)
{
    DeviceLogCapture log;
    DeviceInfo info {};
    std::snprintf(info.serial, sizeof info.serial, "REC1");
    std::snprintf(info.channelNames[0], TalvonChannelNameSize, "FZ");
    // 40 signals is refused, and the log line gives the reason.
    CUsbDevice tooManySignals(LibraryContext(), info, 40, "\x01[Calibration matrix]\nFZ 1\n");
    EXPECT_TRUE(tooManySignals.Identity().refused);
    // A refused plate has a zero payload length, and reading and processing give nothing.
    EXPECT_EQ(tooManySignals.Decoding().payloadLength, 0);
    EXPECT_EQ(tooManySignals.ReadData(), 0);
    double out[TalvonMaxChannels];
    EXPECT_EQ(tooManySignals.ProcessSamples(out), 0);
    // Without a calibration text the plate is refused too.
    CUsbDevice noMatrix(LibraryContext(), info, 6, nullptr);
    EXPECT_TRUE(noMatrix.Identity().refused);
    EXPECT_EQ(noMatrix.Decoding().payloadLength, 0);
    // Exactly these two error lines are logged.
    EXPECT_EQ(log.lines(), (std::vector<std::string> {
                               "ERROR: REC1 calibration text refused: the plate reports 40 signals",
                               "ERROR: REC1 has no calibration matrix; device refused",
                           }));
}
