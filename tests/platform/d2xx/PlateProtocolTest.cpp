// What the plates answer, byte for byte: identity, EPROM, sync mode, both streaming starts with the
// firmware variants, stop, and delayed replies.
#include "FreshRoot.h"
#include "PlateBench.h"
#include "PlateCalibration.h"
#include "ReferenceDecoder.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

std::uint16_t word(const Bytes& bytes, std::size_t at)
{
    // Little-endian 16-bit value from bytes at and at + 1; the caller keeps at + 1 in range.
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::string text(const Bytes& bytes, std::size_t at, std::size_t length)
{
    // Copies length bytes without bounds checks, so callers assert the reply size first.
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

} // namespace

TEST(PlateProtocol, InformationReplyHoldsVersionEpromLengthRateSignalsAndSerial)
{
    // The first plate sets no rate or signals, so its reply carries 1000 and 6; the second reports
    // 391 rather than its true rate 390.625.
    PlateBench bench("[plate]\nserial = TP000101\nfirmware = 601\n"
                     "[plate]\nserial = B7\nfirmware = 512\nrate = 390.625\nreported-rate = 391\nsignals = 8\n");
    FT_HANDLE first = bench.openPlate("TP000101");
    const Bytes information = bench.transact(first, {0x02}, 24);
    ASSERT_EQ(information.size(), 24u);
    // A large count makes the read end on the time-out, so eprom.size() is whatever the plate
    // sent.
    const Bytes eprom = bench.transact(first, {0x03}, 4096);
    // Traced layout: byte 0 is 0, bytes 1-2 the firmware (601 = 0x0259 gives 0x59, 0x02), 3-4 the
    // EPROM length, 5-6 the rate, 7 the signal count, 8-23 the serial padded with spaces to 16.
    EXPECT_EQ(information[0], 0);
    EXPECT_EQ(word(information, 1), 601);
    EXPECT_EQ(information[1], 601 & 0xFF);
    EXPECT_EQ(information[2], 601 >> 8);
    EXPECT_EQ(word(information, 3), eprom.size());
    EXPECT_EQ(word(information, 5), 1000);
    EXPECT_EQ(information[7], 6);
    EXPECT_EQ(text(information, 8, 16), "TP000101        ");

    FT_HANDLE second = bench.openPlate("B7");
    const Bytes other = bench.transact(second, {0x02}, 24);
    ASSERT_EQ(other.size(), 24u);
    EXPECT_EQ(word(other, 1), 512);
    EXPECT_EQ(word(other, 5), 391);
    EXPECT_EQ(other[7], 8);
    EXPECT_EQ(text(other, 8, 16), "B7              ");
}

TEST(PlateProtocol, ExtendedInformationIsTheSameFieldsTwoBytesLaterOrNotSupported)
{
    PlateBench bench("[plate]\nserial = TP000101\n"
                     "[plate]\nserial = TP000102\nextended-info = unsupported\nunsupported-code = 119\n"
                     "[plate]\nserial = TP000103\nextended-info = none\n");
    FT_HANDLE full = bench.openPlate("TP000101");
    const Bytes information = bench.transact(full, {0x02}, 24);
    const Bytes extended = bench.transact(full, {0x11}, 26);
    ASSERT_EQ(extended.size(), 26u);
    EXPECT_EQ(extended[0], 0);
    const std::uint16_t marker = word(extended, 1);
    // A full reply's marker must lie outside 110 to 119; TP000102 shows 119 in that place as its
    // unsupported code.
    EXPECT_TRUE(marker < 110 || marker > 119);
    // The extended reply is a 0, the two-byte marker, then information bytes 1 to 23: 3 + 23 = 26.
    EXPECT_EQ(Bytes(extended.begin() + 3, extended.end()), Bytes(information.begin() + 1, information.end()));

    const Bytes unsupported = bench.transact(bench.openPlate("TP000102"), {0x11}, 26);
    ASSERT_EQ(unsupported.size(), 26u);
    EXPECT_EQ(word(unsupported, 1), 119);

    // A 50 ms read time-out so the unanswered 0x11 read gives up quickly.
    FT_HANDLE old = bench.openPlate("TP000103", 50);
    EXPECT_TRUE(bench.transact(old, {0x11}, 26).empty()) << "firmware without the command ignores it";
    EXPECT_EQ(bench.transact(old, {0x0A}, 1), Bytes{1}) << "and answers the next command as usual";
}

TEST(PlateProtocol, EpromHoldsALeadByteThenTheCalibrationText)
{
    PlateBench bench("[plate]\nserial = TP000101\nwidth-mm = 500\nheight-mm = 450\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    const Bytes information = bench.transact(handle, {0x02}, 24);
    // Asking for exactly the announced length ends the read on the count, not the time-out.
    const Bytes eprom = bench.transact(handle, {0x03}, word(information, 3));
    ASSERT_EQ(eprom.size(), word(information, 3));
    EXPECT_NE(eprom[0], 0) << "the lead byte must not end the text";
    const std::string contents(eprom.begin() + 1, eprom.end());
    // No NUL anywhere, so code that reads the text as a C string still sees all of it.
    EXPECT_EQ(contents.find('\0'), std::string::npos);

    const reference::Calibration parsed = reference::parseCalibration(contents);
    EXPECT_EQ(parsed.width, 500);
    EXPECT_EQ(parsed.height, 450);
    ASSERT_EQ(parsed.names, (std::vector<std::string>{"FX", "FY", "FZ", "MX", "MY", "MZ"}));
    const PlateCalibration truth(6, 500, 450);
    for (int row = 0; row < 6; ++row) {
        ASSERT_EQ(parsed.rows[static_cast<std::size_t>(row)].size(), 6u);
        for (int column = 0; column < 6; ++column) {
            const double value = parsed.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
            // Compared as float, so each coefficient in the text must hold single-precision
            // accuracy.
            EXPECT_EQ(static_cast<float>(value), static_cast<float>(truth.coefficient(row, column)));
        }
    }
    // Unequal gains and cross-talk: a transposed matrix differs, and no entry is zero.
    EXPECT_GT(std::abs(parsed.rows[2][2]), 3 * std::abs(parsed.rows[0][0]));
    EXPECT_NE(parsed.rows[0][2], parsed.rows[2][0]);
}

TEST(PlateProtocol, MalformedCalibrationTextsCarryTheirFault)
{
    struct Case {
        const char* variant;
        std::function<void(const std::string&, const reference::Calibration&)> check;
    };
    // Each case names a calibration variant; its check receives the text after the lead byte and
    // the reference parse, confirming the fault is present and what the parser still recovers.
    const Case cases[] = {
        {"no-matrix", [](const std::string& text, const reference::Calibration& parsed) {
             EXPECT_EQ(text.find("[Calibration matrix]"), std::string::npos);
             EXPECT_EQ(parsed.width, 600);
         }},
        {"no-dimensions", [](const std::string& text, const reference::Calibration& parsed) {
             EXPECT_EQ(text.find("[Dimensions]"), std::string::npos);
             EXPECT_EQ(parsed.names.size(), 6u);
         }},
        {"no-fz", [](const std::string&, const reference::Calibration& parsed) {
             EXPECT_EQ(std::count(parsed.names.begin(), parsed.names.end(), "FZ"), 0);
             EXPECT_EQ(parsed.names.size(), 6u);
         }},
        {"bad-number", [](const std::string& text, const reference::Calibration& parsed) {
             EXPECT_NE(text.find("7.5e+x"), std::string::npos);
             // Row 2 keeps only the one value before the malformed number.
             EXPECT_EQ(parsed.rows[2].size(), 1u) << "the row stops at the malformed number";
         }},
        {"too-many-rows", [](const std::string&, const reference::Calibration& parsed) { EXPECT_EQ(parsed.names.size(), 17u); }},
        {"long-line", [](const std::string& text, const reference::Calibration& parsed) {
             const std::size_t start = text.find("\nFX ");
             ASSERT_NE(start, std::string::npos);
             // The FX row, measured from the newline before it to the next newline, spans over
             // 1024 characters.
             EXPECT_GT(text.find('\n', start + 1) - start, 1024u);
             EXPECT_EQ(parsed.rows[0].size(), 6u) << "long, but every number still reads";
         }},
        {"short-rows", [](const std::string&, const reference::Calibration& parsed) { EXPECT_EQ(parsed.rows[0].size(), 4u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        // A fresh bench per case, so each EPROM holds only its own variant.
        PlateBench bench(std::string("[plate]\nserial = TP000101\ncalibration = ") + c.variant + "\n");
        const Bytes eprom = bench.readEprom(bench.openPlate("TP000101"));
        const std::string contents(eprom.begin() + 1, eprom.end());
        c.check(contents, reference::parseCalibration(contents));
    }
}

TEST(PlateProtocol, EpromFileAndOutOfRangeSignalCountAreReportedAsGiven)
{
    FreshRoot root;
    const std::string folder = root.path().toStdString();
    {
        // The file exists before the bench parses the scenario that names it; eprom-file is
        // resolved against that folder.
        std::FILE* file = std::fopen((folder + "/odd-eprom.txt").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("[Calibration matrix]\nFZ 1 2 3\n", file);
        std::fclose(file);
    }
    PlateBench bench("[plate]\nserial = TP000101\nreported-signals = 200\neprom-file = odd-eprom.txt\n", folder);
    // Both commands in one write, both replies in one read.
    const Bytes reply = bench.transact(bench.openPlate("TP000101"), {0x02, 0x03}, 24 + 31);
    ASSERT_EQ(reply.size(), 24u + 31);
    // 200 is passed through unchanged even though the plate keeps its own signal count.
    EXPECT_EQ(reply[7], 200);
    EXPECT_EQ(word(reply, 3), 31) << "lead byte and the file's 30 characters";
    // Offset 25 skips the 24 information bytes and the EPROM lead byte; the file's text follows
    // byte for byte.
    EXPECT_EQ(std::string(reply.begin() + 25, reply.end()), "[Calibration matrix]\nFZ 1 2 3\n");
}

TEST(PlateProtocol, SyncModeAcceptsMasterAndSlaveOnly)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    // Mode bytes 0x01 and 0x02 are acknowledged with 1; any other, such as 0x07, gets 0.
    EXPECT_EQ(bench.transact(handle, {0x0D, 0x01}, 1), Bytes{1});
    EXPECT_EQ(bench.transact(handle, {0x0D, 0x02}, 1), Bytes{1});
    EXPECT_EQ(bench.transact(handle, {0x0D, 0x07}, 1), Bytes{0});
}

TEST(PlateProtocol, StreamingStartVariants)
{
    struct Case {
        const char* firmware;
        bool checksummed;
        std::vector<Bytes> commands;
        Bytes replies;
        bool streams;
    };
    // Per case: plate keys, the start form, commands sent in order, their one-byte replies joined,
    // and whether frames follow. filtrd-busy = 2 answers 0, 0, then 1; command-form = long answers
    // 0xFD to the short form and 1 when the last byte is repeated; filtrd-reply = 5 never streams;
    // checksum = no answers nothing.
    const Case cases[] = {
        {"", false, {{0x06, 0xFF}}, {1}, true},
        {"command-form = long\n", false, {{0x06, 0xFF}, {0x06, 0xFF, 0xFF}}, {0xFD, 1}, true},
        {"filtrd-busy = 2\n", false, {{0x06, 0xFF}, {0x06, 0xFF}, {0x06, 0xFF}}, {0, 0, 1}, true},
        {"filtrd-busy = 1\nfiltrd-busy-reply = 0xFE\n", false, {{0x06, 0xFF}, {0x06, 0xFF}}, {0xFE, 1}, true},
        {"filtrd-reply = 5\n", false, {{0x06, 0xFF}, {0x06, 0xFF}}, {5, 5}, false},
        {"", true, {{0x12, 0x12, 0x05}}, {1}, true},
        {"command-form = long\n", true, {{0x12, 0x12, 0x05}, {0x12, 0x12, 0x05, 0x05}}, {0xFD, 1}, true},
        {"checksum = no\n", true, {{0x12, 0x12, 0x05}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.firmware << (c.checksummed ? " checksummed" : " traditional"));
        PlateBench bench(std::string("[plate]\nserial = TP000101\n") + c.firmware);
        // A short read time-out keeps unanswered commands from spending the 200 ms default.
        FT_HANDLE handle = bench.openPlate("TP000101", 60);
        Bytes replies;
        for (const Bytes& command : c.commands) {
            const Bytes reply = bench.transact(handle, command, 1);
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        EXPECT_EQ(replies, c.replies);
        // 20 ms at 1000 Hz: 20 frames, of which whole bursts of 5 for checksummed frames.
        const Bytes stream = bench.capture(handle, 20);
        const auto decoded = c.checksummed ? reference::decodeChecksummed(stream, 6) : reference::decodeTraditional(stream, 6);
        // 15 leaves room for one missing burst of 5 out of the 20 frames.
        EXPECT_EQ(decoded.frames.size() >= 15, c.streams);
        // Holds for every case, streaming or not.
        EXPECT_EQ(decoded.rejected, 0);
    }
}

TEST(PlateProtocol, StopEndsTheStreamWithItsAcknowledgement)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    // Checksummed start with bursts of 7; the acknowledgement is read and discarded.
    bench.transact(handle, {0x12, 0x12, 0x07}, 1);
    bench.advanceMs(10);
    bench.send(handle, {0x0A});
    // Frames 0 to 10 were made: one whole burst of 7 went out; the unfinished one stays behind.
    const Bytes tail = bench.drain(handle);
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back(), 1);
    EXPECT_EQ(reference::decodeChecksummed(tail, 6).frames.size(), 7u);
    // The byte before the stop acknowledgement is 0x7C, which closes the burst that went out.
    EXPECT_EQ(tail[tail.size() - 2], 0x7C);
    const PlateStats stats = bench.driver().plateStats(0);
    EXPECT_EQ(stats.framesSent, 7u);
    // 11 frames made minus 7 sent leaves the 4 of the unfinished burst counted as lost.
    EXPECT_EQ(stats.framesLost, 4u);
    bench.advanceMs(50);
    // After the stop nothing more is queued, even 50 ms later.
    EXPECT_TRUE(bench.drain(handle).empty());
    EXPECT_EQ(bench.transact(handle, {0x0A}, 1), Bytes{1}) << "stopping a stopped plate is acknowledged too";
}

TEST(PlateProtocol, DelayedRepliesComeAfterTheirDelay)
{
    PlateBench bench("[plate]\nserial = TP000101\nreply-delay-ms = 30\n");
    FT_HANDLE handle = bench.openPlate("TP000101", 20);
    EXPECT_TRUE(bench.transact(handle, {0x0A}, 1).empty()) << "the read gave up first";
    bench.advanceMs(10);
    // The 20 ms the read waited plus these 10 reach the 30 ms delay, so the reply is now queued.
    EXPECT_EQ(bench.drain(handle), Bytes{1});
}
