// The files of a stream recording without the manager's threads: the data files' names, what a
// description gives on playback (and what it is refused for), and damaged data files.
#include "CChecksumFrameDecoder.h"
#include "CDeviceManager.h"
#include "PlateRig.h"
#include "PlateTestAccess.h"
#include "ScopedDeviceSettings.h"
#include "StreamRecording.h"
#include "StreamRecordingFiles.h"

#include <QDir>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// One "Device" element of a description.
struct DescribedPlate
{
    std::string attributes = "serial=\"P1\" sampling=\"1000\" signals=\"1\"";
    int channels = 1;
    std::string datafile = "d.data0";
    std::string loop = "false";
};

std::string description(const std::vector<DescribedPlate>& plates)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<Devices>\n";
    for (const DescribedPlate& plate : plates) {
        text += " <Device " + plate.attributes + ">\n";
        for (int i = 0; i < plate.channels; ++i)
            text += "  <Channel>FZ</Channel>\n";
        text += "  <EPROM lead=\"1\">[Calibration matrix]\nFZ 1 1 1 1 1 1</EPROM>\n";
        text += "  <Datafile loop=\"" + plate.loop + "\">" + plate.datafile + "</Datafile>\n</Device>\n";
    }
    return text + "</Devices>\n";
}

class Playback : public ::testing::Test
{
protected:
    Playback()
    {
        QDir().mkpath(QString::fromStdString(rig.file("c/rec")));
        writeRecords(rig.file("c/rec/d.data0"), {{1000, {1, 2, 3}}});
        writeRecords(rig.file("c/outside.data0"), {{1000, {1, 2, 3}}});
    }

    // Loads text as c:\rec\d.xml: the request's result.
    int play(const std::string& text)
    {
        std::ofstream(rig.file("c/rec/d.xml"), std::ios::binary) << text;
        return manager.RecordingCommand(2, "c:\\rec\\d.xml");
    }

    bool playing(std::size_t plate) { return manager.Devices().at(plate)->PlaybackDueIn() != INFINITE; }

    PlateRig rig {""};
    CDeviceManager manager {LibraryContext()};
};

} // namespace

TEST(StreamRecordingFiles, DataFilesAreNamedAfterTheDescription)
{
    const struct {
        const char* description;
        int index;
        const char* data;
    } cases[] = {
        {"d:\\rec\\trial.xml", 0, "d:\\rec\\trial.data0"},
        {"d:\\rec\\trial.xml", 1, "d:\\rec\\trial.data1"},
        {"c:\\talvondevicedata-1765000000", 12, "c:\\talvondevicedata-1765000000.data12"},
        {"c:\\my.folder\\trial", 0, "c:\\my.folder\\trial.data0"},
        {"rec/trial.tar.xml", 0, "rec/trial.tar.data0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StreamRecording::DataFilePath(c.description, c.index), c.data) << c.description;
}

TEST_F(Playback, ADescribedPlateIsBuiltWithItsFormatAndData)
{
    DescribedPlate checksummed;
    checksummed.attributes = "serial=\"P2\" sampling=\"1000\" signals=\"6\" synchronized=\"true\" datachecksummed=\"true\" checksumframelength=\""
        + std::to_string(CChecksumFrameDecoder::WireLength(14)) + "\"";
    ASSERT_EQ(play(description({DescribedPlate {}, checksummed})), 2);
    EXPECT_EQ(manager.RecordingCommand(5, ""), 2);
    EXPECT_EQ(manager.Status(), StatusRunning);
    const DeviceManagerHeader& header = *manager.Handle();
    ASSERT_EQ(header.deviceCount, 2);
    EXPECT_STREQ(header.devices[1].serial, "P2");
    EXPECT_EQ(header.devices[1].channelCount, 1);
    EXPECT_EQ(header.syncAll, 0) << "only one plate was recorded in step";
    EXPECT_EQ(manager.Devices()[0]->Decoding().payloadLength, 3);
    EXPECT_EQ(manager.Devices()[1]->Decoding().payloadLength, 14);
    EXPECT_TRUE(manager.Devices()[1]->Decoding().checksummed);
    EXPECT_TRUE(playing(0));
    EXPECT_EQ(manager.RecordingCommand(1, "c:\\rec\\again.xml"), -1) << "no recording of a playback";
    EXPECT_EQ(manager.RecordingCommand(0, ""), 0);
    EXPECT_EQ(manager.RecordingCommand(5, ""), 0);
    EXPECT_FALSE(playing(0));
}

TEST_F(Playback, DescriptionsThatCannotBePlayedAreRefusedWithAReason)
{
    DescribedPlate outside;
    outside.datafile = "../outside.data0";
    DescribedPlate absolute;
    absolute.datafile = "/c/outside.data0";
    DescribedPlate missing;
    missing.datafile = "none.data0";
    DescribedPlate tooManySignals;
    tooManySignals.attributes = "serial=\"P1\" signals=\"17\"";
    DescribedPlate noSignals;
    noSignals.attributes = "serial=\"P1\" signals=\"six\"";
    DescribedPlate tooManyChannels;
    tooManyChannels.channels = 17;
    DescribedPlate wrongFrames;
    wrongFrames.attributes = "serial=\"P1\" signals=\"1\" datachecksummed=\"true\" checksumframelength=\"100000000\"";
    const std::string root = rig.file("c");
    const struct {
        const char* name;
        std::string text;
        int result;
        int plates; // -1: no plate list at all
        std::string log;
    } cases[] = {
        {"no Device element", "<Devices>\n</Devices>\n", 2, 0, ""},
        {"not well formed", "<Devices>\n<Device>\n</Devices>\n", -1, -1,
            "ERROR: cannot load the recording description " + root + "/rec/d.xml:Line 3: input is not well formed"},
        {"a data file outside the folder", description({outside}), 2, 1,
            "ERROR: cannot open the playback data file " + root + "/rec/outside.data0 for P1"},
        {"an absolute data file", description({absolute}), 2, 1, "ERROR: cannot open the playback data file " + root + "/rec/outside.data0 for P1"},
        {"a missing data file", description({missing}), 2, 1, "ERROR: cannot open the playback data file " + root + "/rec/none.data0 for P1"},
        {"17 signals", description({tooManySignals}), 2, 0, "ERROR: playback device P1 has 17 signals, expected 1 to 16; device refused"},
        {"signals that are no number", description({noSignals}), 2, 0, "ERROR: playback device P1 has 0 signals, expected 1 to 16; device refused"},
        {"17 channels", description({tooManyChannels}), 2, 0, "ERROR: playback device P1 has 17 channels, expected at most 16; device refused"},
        {"a checksum frame length that does not fit", description({wrongFrames}), 2, 0,
            "ERROR: playback device P1 has checksum frames of 100000000 bytes, expected " + std::to_string(CChecksumFrameDecoder::WireLength(4))
                + "; device refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.log.clear();
        EXPECT_EQ(play(c.text), c.result);
        EXPECT_EQ(manager.RecordingCommand(5, ""), c.result == 2 ? 2 : 0);
        EXPECT_EQ(manager.Status(), c.result == 2 ? StatusRunning : StatusNoDevices);
        EXPECT_EQ(manager.Handle()->deviceCount, std::max(c.plates, 0));
        ASSERT_EQ(manager.Devices().size(), static_cast<std::size_t>(std::max(c.plates, 0)));
        if (c.plates > 0) {
            EXPECT_FALSE(playing(0)) << "silent";
        }
        EXPECT_EQ(rig.log.lines(), c.log.empty() ? std::vector<std::string> {} : std::vector<std::string> {c.log});
    }
    rig.log.clear();
    EXPECT_EQ(manager.RecordingCommand(2, "c:\\rec\\absent.xml"), -1);
    EXPECT_EQ(rig.log.countStartingWith("ERROR: cannot load the recording description"), 1);
}

// Only a record header that cannot be read whole ends a data file; a record longer than the rest
// of the file (or than any read) is taken as the end, reported once, and never allocated.
TEST(PlaybackRecords, DamagedRecordsEndTheFileWithoutReadingPastIt)
{
    const std::string header100 = std::string("\xF2\x03\x00\x00\x64\x00\x00\x00", 8);
    const struct {
        const char* name;
        std::string tail;
        bool logged;
    } cases[] = {
        {"a record cut short", header100 + "0123456789", true},
        {"a length of 4 GiB", std::string("\xF2\x03\x00\x00\xFF\xFF\xFF\xFF", 8) + "0123", true},
        {"a length of 2 MiB", std::string("\xF2\x03\x00\x00\x00\x00\x20\x00", 8), true},
        {"a header cut short", std::string("\xF2\x03\x00\x00\x01\x00", 6), false},
    };
    for (const bool loop : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + std::string(loop ? ", looping" : ""));
            PlateRig rig("");
            const std::string path = rig.file("cut.data0");
            writeRecords(path, {{1000, {'a', 'b'}}, {1001, {}}, {1002, {'c'}}}, c.tail);
            DeviceInfo info {};
            std::snprintf(info.serial, sizeof info.serial, "P1");
            CUsbDevice plate(LibraryContext(), info, 1, "\x01[Calibration matrix]\nFZ 1\n");
            ASSERT_TRUE(plate.OpenPlaybackFile(path, loop, false, 0));
            std::string delivered;
            for (int read = 0; read < 12; ++read) {
                rig.advanceMs(1);
                EXPECT_EQ(plate.ReadData(), 1);
                std::uint8_t bytes[16];
                const int count = PlateTestAccess::RawRing(plate).Read(sizeof bytes, bytes);
                delivered.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
            }
            // Each pass of a loop ends at the damage; without looping the plate falls silent there.
            EXPECT_EQ(delivered, loop ? "abcabcabc" : "abc");
            EXPECT_EQ(plate.PlaybackDueIn(), loop ? 0u : INFINITE);
            EXPECT_EQ(rig.log.countStartingWith("ERROR: P1 playback record of"), c.logged ? 1 : 0);
        }
    }
}

// A loop over a file that delivers no byte would read it again and again without ever waiting:
// such a playback ends, with a note, as a file without looping does.
TEST(PlaybackRecords, ALoopThatDeliversNothingEnds)
{
    const struct {
        const char* name;
        std::vector<Record> records;
        std::string tail;
    } cases[] = {
        {"an empty file", {}, ""},
        {"only reads that found nothing", {{1000, {}}, {1000, {}}}, ""},
        {"a corrupt first record", {}, std::string("\xF2\x03\x00\x00\xFF\xFF\xFF\xFF", 8)},
        {"a header cut short", {}, std::string("\xF2\x03\x00", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlateRig rig("");
        const std::string path = rig.file("empty.data0");
        writeRecords(path, c.records, c.tail);
        DeviceInfo info {};
        std::snprintf(info.serial, sizeof info.serial, "P1");
        CUsbDevice plate(LibraryContext(), info, 1, "\x01[Calibration matrix]\nFZ 1\n");
        ASSERT_TRUE(plate.OpenPlaybackFile(path, true, false, 0));
        for (int read = 0; read < 8 && plate.PlaybackDueIn() != INFINITE; ++read) {
            rig.advanceMs(1);
            EXPECT_EQ(plate.ReadData(), 1);
        }
        EXPECT_EQ(plate.PlaybackDueIn(), INFINITE);
        EXPECT_EQ(rig.log.count("NOTE: P1 playback file " + path + " holds no data to loop, playback ended"), 1);
    }
}

// A record longer than the room left in the plate's buffer keeps what fits and drops the rest,
// with a log line; the records after it are read as usual.
TEST(PlaybackRecords, ARecordLargerThanTheBufferIsCutAndTheFileGoesOn)
{
    PlateRig rig("");
    const std::string path = rig.file("large.data0");
    const std::size_t oversize = static_cast<std::size_t>(CUsbDevice::RingSize) + 10;
    writeRecords(path, {{1000, std::vector<std::uint8_t>(oversize, 0x41)}, {1001, {0x42}}});
    DeviceInfo info {};
    std::snprintf(info.serial, sizeof info.serial, "P1");
    CUsbDevice plate(LibraryContext(), info, 1, "\x01[Calibration matrix]\nFZ 1\n");
    ASSERT_TRUE(plate.OpenPlaybackFile(path, false, false, 0));
    int reads = 0;
    for (; reads < 8 && plate.PlaybackDueIn() != INFINITE; ++reads) {
        rig.advanceMs(1);
        EXPECT_EQ(plate.ReadData(), 1);
    }
    EXPECT_EQ(reads, 3) << "two records and the end";
    EXPECT_EQ(rig.log.lines(), std::vector<std::string> {"ERROR: P1 playback record of " + std::to_string(oversize)
        + " bytes does not fit the buffer, 10 bytes dropped"});
}
