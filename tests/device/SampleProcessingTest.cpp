// From decoded frames to calibrated samples: the calibration sum, the extension of sequence
// numbers with roll-overs and wraps, gap filling, the checksummed sequence check and the
// low-pass history.
#include "DeviceLogCapture.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"
#include "TestPlate.h"

#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

TEST(SampleProcessing, ChannelsAreTheMatrixTimesTheRawValuesLessTheZero)
{
    // Both frame formats must give the same calibrated sums, so each gets its own fresh TestPlate.
    for (bool checksummed : {false, true}) {
        SCOPED_TRACE(checksummed ? "checksummed" : "traditional");
        TestPlate test(checksummed);
        // Only channel 1 gets a zero, so channel 0 shows the matrix sum alone.
        PlateTestAccess::Zeroing(test.plate).zero[1] = 1.5;
        test.push(7, 100, -40);
        // The extreme 16-bit raw values check the sum at both ends of the range.
        test.push(8, -32768, 32767);
        EXPECT_EQ(test.process(), (std::vector<double> {0.5 * 100 - 0.25 * -40, 0.125 * 100 + 2 * -40 - 1.5}));
        EXPECT_EQ(test.process(), (std::vector<double> {0.5 * -32768 - 0.25 * 32767, 0.125 * -32768 + 2 * 32767 - 1.5}));
        // The filter keeps the last calibrated row, which gap filling repeats later.
        EXPECT_EQ(test.plate.Filter().lastValues[1], 0.125 * -32768 + 2 * 32767 - 1.5);
        // With both pushed frames processed, a further call yields an empty vector.
        EXPECT_TRUE(test.process().empty());
    }
}

TEST(SampleProcessing, APlateWithoutAFrameLengthGivesNothing)
{
    // A plate made from the context alone has no frame length, so neither processing nor reading
    // yields anything.
    CUsbDevice plate {LibraryContext()};
    double out[TalvonMaxChannels];
    EXPECT_EQ(plate.ProcessSamples(out), 0);
    EXPECT_EQ(plate.ReadData(), 0);
}

// The cases treat the byte as counting 0 to 207 before it rolls over to 0: 207 then 0 adds 1, and
// 200 then 0 adds 8. A slave also counts 8-bit wraps (255 then 4 gives 260), a byte jump of 64
// counts as 2 (10 then 74 gives 12), and a rollover resets the wrap count.
TEST(SequenceNumbers, RolloversWrapsAndStepsExtendTheSequenceByte)
{
    struct Step
    {
        int byte;
        int sequence;
        int rollovers;
        int wraps;
    };
    struct Case
    {
        const char* name;
        bool master;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases {
        // Nothing counts before the first rollover; it counts as no step.
        {"first rollover", true, {{205, 0, 0, 0}, {206, 0, 0, 0}, {207, 0, 0, 0}, {0, 0, 1, 0}, {1, 1, 1, 0}}},
        {"a later rollover steps by one", true,
            {{207, 0, 0, 0}, {0, 0, 1, 0}, {205, 205, 1, 0}, {206, 206, 1, 0}, {207, 207, 1, 0}, {0, 208, 2, 0}}},
        {"an 8-bit wrap", false, {{207, 0, 0, 0}, {0, 0, 1, 0}, {250, 250, 1, 0}, {255, 255, 1, 0}, {4, 260, 1, 1}}},
        {"a step of 64 counts 2", true, {{207, 0, 0, 0}, {0, 0, 1, 0}, {10, 10, 1, 0}, {74, 12, 1, 0}}},
        {"a rollover clears the wraps", false,
            {{207, 0, 0, 0}, {0, 0, 1, 0}, {255, 255, 1, 0}, {1, 257, 1, 1}, {200, 456, 1, 1}, {0, 464, 2, 0}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The first argument turns the checksummed format off; the second makes the plate master
        // or slave.
        TestPlate plate(false, test.master);
        for (const Step& step : test.steps) {
            SCOPED_TRACE(step.byte);
            // After each byte, the returned sequence, the rollover count and the wrap count are
            // all checked.
            EXPECT_EQ(plate.plate.UpdateSequence(static_cast<std::uint8_t>(step.byte)), step.sequence);
            EXPECT_EQ(plate.plate.SequenceState().rollovers, step.rollovers);
            EXPECT_EQ(plate.plate.SequenceState().wraps, step.wraps);
        }
    }
}

// 207 then 0 is the first rollover; 205, 206, 207, 0 is a regular one; 209 lies beyond 207 and is
// logged as late; the final 1 logs a rollover with its own tail.
TEST(SequenceNumbers, RolloverLinesAreDiagnostics)
{
    ScopedDeviceSettings settings;
    settings->extraDiagnostic = true;
    DeviceLogCapture log;
    TestPlate test(false, true);
    for (int byte : {207, 0, 205, 206, 207, 0, 209, 1})
        test.plate.UpdateSequence(static_cast<std::uint8_t>(byte));
    EXPECT_EQ(log.lines(), (std::vector<std::string> {
                               "DIAG: first rollover for TP1 - master",
                               "DIAG: rollover for device TP1 @ current seq 207/208",
                               "DIAG: late rollover value of 209 from TP1 - master",
                               "DIAG: rollover for device TP1 @ current seq 417/417 *** 0",
                           }));

    // Once the switch is off, the same rollover bytes log nothing.
    settings->extraDiagnostic = false;
    log.clear();
    test.plate.UpdateSequence(205);
    test.plate.UpdateSequence(0);
    EXPECT_TRUE(log.lines().empty());
}

// Two frames lost after the first rollover: two copies of the last values come first, then the
// frame after the gap; the sequence ends where the plate's count is, so that plates on one cable
// stay in step.
TEST(GapFilling, MissingFramesAreFilledWithTheLastValuesAndCountedOnce)
{
    ScopedDeviceSettings settings;
    settings->extraDiagnostic = true;
    DeviceLogCapture log;
    TestPlate test;
    // 206 and 207 precede the first rollover and count 0; bytes 1, 2 and 3 then bring the sequence
    // to 3.
    test.pushSequence({206, 207, 0, 1, 2, 3});
    EXPECT_EQ(test.processAll(), 6);
    EXPECT_EQ(test.plate.SequenceState().sequence, 3);
    // Keeps channels 0 and 1 as they stood before the gap, to compare with the fills.
    const std::vector<double> last(test.plate.Filter().lastValues, test.plate.Filter().lastValues + 2);

    // Byte 6 after 3 means sequences 4 and 5 are missing: two fills, then frame 6.
    test.pushSequence({6, 7});
    // Clearing the log here leaves only the gap's line to compare.
    log.clear();
    EXPECT_EQ(test.process(), last);
    EXPECT_TRUE(test.plate.SequenceState().filling);
    EXPECT_EQ(test.process(), last);
    const std::vector<double> afterGap = test.process();
    // Channel 0 of a pushed frame is 0.5 times its byte, so frame 6 gives 3.
    EXPECT_EQ(afterGap[0], 0.5 * 6);
    EXPECT_EQ(test.plate.SequenceState().sequence, 6);
    EXPECT_EQ(test.process()[0], 0.5 * 7);
    EXPECT_EQ(test.plate.SequenceState().sequence, 7);
    EXPECT_TRUE(test.process().empty());
    // The gap is logged once, with its count of 2, not once per filled frame.
    EXPECT_EQ(log.lines(),
        std::vector<std::string> {"DIAG: Master missing 2 sequences: currentSeqNumber=3, nowSeqNumber=6, newSeqNumPeek=6, prevSeqNumPeek=3"});
}

TEST(GapFilling, AGapAcrossARolloverIsFilledToo)
{
    TestPlate test;
    std::vector<int> bytes {207};
    for (int byte = 0; byte <= 205; ++byte)
        bytes.push_back(byte);
    // 205 -> 1 is a rollover of 4: three frames missing.
    bytes.insert(bytes.end(), {1, 2});
    test.pushSequence(bytes);
    // There are 209 bytes (207, 0 to 205, 1, 2), plus 3 fills for 206, 207 and 0, giving 212 rows.
    EXPECT_EQ(test.processAll(), static_cast<int>(bytes.size()) + 3);
    // 205 plus the rollover step of 4 gives 209, and the byte 2 gives 210.
    EXPECT_EQ(test.plate.SequenceState().sequence, 210);
    EXPECT_EQ(test.plate.SequenceState().rollovers, 2);
}

TEST(GapFilling, FillingEndsAfterItsCountdownAndThenHoldsOff)
{
    TestPlate test;
    PlateTestAccess::Identity(test.plate).sampleRate = 2; // a countdown of 5 frames
    // Byte 3 after 1 leaves 2 missing, so 4 frames and 1 fill give 5 rows.
    test.pushSequence({207, 0, 1, 3});
    EXPECT_EQ(test.processAll(), 5);
    EXPECT_TRUE(test.plate.SequenceState().filling);
    EXPECT_EQ(test.plate.SequenceState().fillCountdown, 4);
    test.pushSequence({4, 5, 6, 7, 8});
    // Five more frames use up the countdown; filling stops and the hold-off is set.
    EXPECT_EQ(test.processAll(), 5);
    EXPECT_FALSE(test.plate.SequenceState().filling);
    EXPECT_EQ(test.plate.SequenceState().gapHoldOff, 999);
    // Within the hold-off a gap is not filled.
    test.pushSequence({10});
    EXPECT_EQ(test.processAll(), 1);
    EXPECT_EQ(test.plate.SequenceState().sequence, 10);
}

TEST(GapFilling, ASlaveFillsAShortRolloverAfterTheFrame)
{
    TestPlate test(false, false);
    test.pushSequence({207, 0, 205, 206, 1});
    // The rollover from 206 to 1 is a step of 3: the frame, then two fills.
    EXPECT_EQ(test.processAll(), 7);
    // 206 plus the step of 3 gives 209, and no fill remains pending.
    EXPECT_EQ(test.plate.SequenceState().sequence, 209);
    EXPECT_EQ(test.plate.SequenceState().pendingFill, 0);
}

TEST(GapFilling, NothingIsFilledWithoutSequenceChecking)
{
    ScopedDeviceSettings settings;
    settings->seqNumChecking = false;
    TestPlate test;
    // With checking off, the missing 3 to 5 are not filled and the sequence stays at 0.
    test.pushSequence({207, 0, 1, 2, 6});
    EXPECT_EQ(test.processAll(), 5);
    EXPECT_EQ(test.plate.SequenceState().sequence, 0);
}

TEST(ChecksumSequence, StepsOfOneAndTheSyncRolloverAreQuietOthersAreLogged)
{
    ScopedDeviceSettings settings;
    DeviceLogCapture log;
    TestPlate test(true);
    // After a 0 the next number is not checked.
    for (int sequence : {1998, 1999, 0, 1, 2, 65535, 0, 1998, 2000})
        test.push(sequence, 0, 0);
    EXPECT_EQ(test.processAll(), 9);
    EXPECT_EQ(log.lines(), (std::vector<std::string> {
                               "ERROR: TP1 expected checksum seq value of 3, got 65535",
                               "ERROR: TP1 expected checksum seq value of 1999, got 2000",
                           }));
    // A logged mismatch still leaves the received number as the last one.
    EXPECT_EQ(test.plate.Decoding().lastChecksumSequence, 2000);

    // With this switch on, each received number gets an INFO line.
    settings->logSeqNumbers = true;
    log.clear();
    test.push(2001, 0, 0);
    test.processAll();
    EXPECT_EQ(log.lines(), std::vector<std::string> {"INFO: TP1 checksum seq number = 2001"});
}

TEST(LowpassHistory, TheWarmUpEmitsNothingThenTheMeanOfTheLastRows)
{
    TestPlate test;
    // A window of 3 rows and a warm-up of 20 rows, so the averages are small enough to check by
    // hand.
    PlateTestAccess::Filter(test.plate).lowpassWindow = 3;
    PlateTestAccess::Filter(test.plate).lowpassWarmup = 20;
    for (int i = 0; i < 24; ++i)
        test.push(i, i * 8, 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(test.process().empty()) << i;
    for (int i = 20; i < 24; ++i)
        EXPECT_EQ(test.process()[0], 0.5 * 8 * (i + i - 1 + i - 2) / 3) << i;
}

TEST(ZeroingCallSites, ALoadedPlateRestartsTheAutomaticWindow)
{
    TestPlate test;
    PlateTestAccess::Zeroing(test.plate).autozeroMode = ZeroingMode::Automatic;
    PlateTestAccess::Zeroing(test.plate).zeroCount = 12;
    PlateTestAccess::Zeroing(test.plate).zeroSum[0] = 3;
    // 2 × 20 puts 40 on the second channel; the expectations treat that as a loaded plate, which
    // drops the 12 counted rows and their sum.
    test.push(1, 0, 20); // FZ = 40
    test.process();
    EXPECT_EQ(test.plate.Zeroing().zeroCount, 0);
    EXPECT_EQ(test.plate.Zeroing().zeroSum[0], 0.0);
}
