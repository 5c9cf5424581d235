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
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
    // A plate of the given "Device" attributes, or of the usual ones and the given data file.
    const auto attributes = [](const std::string& text) { return description({DescribedPlate {text}}); };
    const auto datafile = [](const std::string& name) { return description({DescribedPlate {DescribedPlate {}.attributes, 1, name}}); };
    DescribedPlate tooManyChannels;
    tooManyChannels.channels = 17;
    std::string wideLead = description({DescribedPlate {}});
    wideLead.replace(wideLead.find("lead=\"1\""), 8, "lead=\"257\"");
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
            "ERROR: cannot load the recording description " + root + "/rec/d.xml: Line 3: input is not well formed"},
        {"a data file outside the folder", datafile("../outside.data0"), 2, 1,
            "ERROR: cannot open the playback data file " + root + "/rec/outside.data0 for P1: No such file or directory"},
        {"an absolute data file", datafile("/c/outside.data0"), 2, 1,
            "ERROR: cannot open the playback data file " + root + "/rec/outside.data0 for P1: No such file or directory"},
        {"a missing data file", datafile("none.data0"), 2, 1, "ERROR: cannot open the playback data file " + root + "/rec/none.data0 for P1: No such file or directory"},
        {"17 signals", attributes("serial=\"P1\" sampling=\"1000\" signals=\"17\""), 2, 0, "ERROR: playback device P1 has 17 signals, expected 1 to 16; device refused"},
        {"signals that are no number", attributes("serial=\"P1\" sampling=\"1000\" signals=\"six\""), 2, 0, "ERROR: playback device P1 has 0 signals, expected 1 to 16; device refused"},
        {"17 channels", description({tooManyChannels}), 2, 0, "ERROR: playback device P1 has 17 channels, expected at most 16; device refused"},
        {"a checksum frame length that does not fit", attributes("serial=\"P1\" sampling=\"1000\" signals=\"1\" datachecksummed=\"true\" checksumframelength=\"100000000\""), 2, 0,
            "ERROR: playback device P1 has checksum frames of 100000000 bytes, expected " + std::to_string(CChecksumFrameDecoder::WireLength(4))
                + "; device refused"},
        {"a rate near the largest int", attributes("serial=\"P1\" sampling=\"2147483647\" signals=\"1\""), 2, 0, "ERROR: playback device P1 has sampling 2147483647, expected 1 to 65535; device refused"},
        {"a rate beyond int", attributes("serial=\"P1\" sampling=\"99999999999\" signals=\"1\""), 2, 0, "ERROR: playback device P1 has sampling 2147483647, expected 1 to 65535; device refused"},
        {"no rate", attributes("serial=\"P1\" signals=\"1\""), 2, 0, "ERROR: playback device P1 has sampling 0, expected 1 to 65535; device refused"},
        {"a negative rate", attributes("serial=\"P1\" sampling=\"-1000\" signals=\"1\""), 2, 0, "ERROR: playback device P1 has sampling -1000, expected 1 to 65535; device refused"},
        {"the largest rate and version", attributes("serial=\"P1\" sampling=\"65535\" version=\"65535\" signals=\"1\""), 2, 1, ""},
        {"a version beyond 16 bits", attributes("serial=\"P1\" sampling=\"1000\" version=\"65536\" signals=\"1\""), 2, 0, "ERROR: playback device P1 has version 65536, expected 0 to 65535; device refused"},
        {"a lead beyond a byte", wideLead, 2, 0, "ERROR: playback device P1 has lead 257, expected 0 to 255; device refused"},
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
            EXPECT_EQ(playing(0), c.log.empty()) << "silent after an error";
        }
        EXPECT_EQ(rig.log.lines(), c.log.empty() ? std::vector<std::string> {} : std::vector<std::string> {c.log});
    }
    rig.log.clear();
    EXPECT_EQ(manager.RecordingCommand(2, "c:\\rec\\absent.xml"), -1);
    EXPECT_EQ(rig.log.countStartingWith("ERROR: cannot load the recording description"), 1);
}

namespace {

// A played-back plate of one signal at 1000 samples a second, its data file at path open; null
// when the file could not be opened.
std::unique_ptr<CUsbDevice> playbackPlate(const std::string& path, bool loop)
{
    DeviceInfo info {};
    info.sampling = 1000;
    std::snprintf(info.serial, sizeof info.serial, "P1");
    auto plate = std::make_unique<CUsbDevice>(LibraryContext(), info, 1, "\x01[Calibration matrix]\nFZ 1\n");
    return plate->OpenPlaybackFile(path, loop, false, 0) ? std::move(plate) : nullptr;
}

enum class Irregular { Fifo, Folder, Socket, DeviceLink, RegularLink };

// Puts something other than a regular file at path.
bool makeIrregular(const std::string& path, Irregular kind, const std::string& regular)
{
    std::remove(path.c_str());
    switch (kind) {
    case Irregular::Fifo:
        return mkfifo(path.c_str(), 0600) == 0;
    case Irregular::Folder:
        return mkdir(path.c_str(), 0700) == 0;
    case Irregular::DeviceLink:
        return symlink("/dev/null", path.c_str()) == 0;
    case Irregular::RegularLink:
        return symlink(regular.c_str(), path.c_str()) == 0;
    case Irregular::Socket: {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return bound;
    }
    }
    return false;
}

// Plays back descriptions and data files that are no regular files; what differs from the
// expected results and log lines, empty when nothing does.
std::string irregularPlaybackProblems()
{
    PlateRig rig("");
    CDeviceManager manager {LibraryContext()};
    QDir().mkpath(QString::fromStdString(rig.file("c/rec")));
    const std::string descriptionPath = rig.file("c/rec/d.xml");
    const std::string dataPath = rig.file("c/rec/d.data0");
    const std::string regular = rig.file("c/regular.data0");
    writeRecords(regular, {{1000, {1, 2, 3}}});
    const std::string notRegular = "it is not a regular file";
    const struct {
        const char* name;
        bool description; // else the data file
        Irregular kind;
        std::string reason;
    } cases[] = {
        {"a FIFO as description", true, Irregular::Fifo, notRegular},
        {"a folder as description", true, Irregular::Folder, notRegular},
        {"a device as description", true, Irregular::DeviceLink, "it is a symbolic link"},
        {"a socket as description", true, Irregular::Socket, "No such device or address"},
        {"a FIFO as data file", false, Irregular::Fifo, notRegular},
        {"a folder as data file", false, Irregular::Folder, notRegular},
        {"a device as data file", false, Irregular::DeviceLink, "it is a symbolic link"},
        {"a link to a regular data file", false, Irregular::RegularLink, "it is a symbolic link"},
        {"a socket as data file", false, Irregular::Socket, "No such device or address"},
    };
    std::string problems;
    for (const auto& c : cases) {
        rmdir(descriptionPath.c_str());
        rmdir(dataPath.c_str());
        std::remove(descriptionPath.c_str());
        std::remove(dataPath.c_str());
        if (!c.description)
            std::ofstream(descriptionPath) << description({DescribedPlate {}});
        if (!makeIrregular(c.description ? descriptionPath : dataPath, c.kind, regular)) {
            problems += std::string(c.name) + ": cannot be made\n";
            continue;
        }
        rig.log.clear();
        const int result = manager.RecordingCommand(2, "c:\\rec\\d.xml");
        const std::string expected = c.description
            ? "ERROR: cannot load the recording description " + descriptionPath + ": " + c.reason
            : "ERROR: cannot open the playback data file " + dataPath + " for P1: " + c.reason;
        if (result != (c.description ? -1 : 2) || rig.log.lines() != std::vector<std::string> {expected})
            problems += std::string(c.name) + ": result " + std::to_string(result) + ", log: " + (rig.log.lines().empty() ? "" : rig.log.lines()[0]) + "\n";
        if (!c.description && (manager.Devices().size() != 1 || manager.Devices()[0]->PlaybackDueIn() != INFINITE))
            problems += std::string(c.name) + ": the plate is not there and silent\n";
    }
    return problems;
}

} // namespace

// Opening a FIFO waits for a writer for ever: playback opens only regular files, and refuses a
// FIFO, device, folder or socket as description or data file at once, with an error line; a
// description or data file is not taken through a link, which would lead out of its folder. Run
// in a child process under a time limit, so that a hang fails the test rather than holding it.
TEST(PlaybackFiles, FilesThatAreNoRegularFilesAreRefusedAtOnce)
{
    constexpr unsigned timeLimitSeconds = 20;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(timeLimitSeconds);
            const std::string problems = irregularPlaybackProblems();
            std::fputs(problems.c_str(), stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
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
            const std::unique_ptr<CUsbDevice> played = playbackPlate(path, loop);
            ASSERT_TRUE(played);
            CUsbDevice& plate = *played;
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
        const std::unique_ptr<CUsbDevice> played = playbackPlate(path, true);
        ASSERT_TRUE(played);
        CUsbDevice& plate = *played;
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
    const std::unique_ptr<CUsbDevice> played = playbackPlate(path, false);
    ASSERT_TRUE(played);
    CUsbDevice& plate = *played;
    int reads = 0;
    for (; reads < 8 && plate.PlaybackDueIn() != INFINITE; ++reads) {
        rig.advanceMs(1);
        EXPECT_EQ(plate.ReadData(), 1);
    }
    EXPECT_EQ(reads, 3) << "two records and the end";
    EXPECT_EQ(rig.log.lines(), std::vector<std::string> {"ERROR: P1 playback record of " + std::to_string(oversize)
        + " bytes does not fit the buffer, 10 bytes dropped"});
}

// Records whose ticks do not advance would go round as fast as the file can be read: a pass over
// a looping file takes at least one sample interval per record, or per frame its bytes can hold
// (a traditional frame of one signal is at least 4 bytes), and never less than its ticks' span.
TEST(PlaybackRecords, ALoopGoesRoundNoFasterThanItsRecordsAndFrames)
{
    const std::vector<std::uint8_t> first(5, 0x41);
    const std::vector<std::uint8_t> none;
    const struct {
        const char* name;
        std::vector<Record> records;
        DWORD shortestPassMs;
    } cases[] = {
        {"one record of 256 frames", {{1000, std::vector<std::uint8_t>(1025, 0x41)}}, 256},
        {"eight records of 32 frames at one tick", {{1000, std::vector<std::uint8_t>(129, 0x41)}, {1000, std::vector<std::uint8_t>(128, 0x42)},
            {1000, std::vector<std::uint8_t>(128, 0x42)}, {1000, std::vector<std::uint8_t>(128, 0x42)}, {1000, std::vector<std::uint8_t>(128, 0x42)},
            {1000, std::vector<std::uint8_t>(128, 0x42)}, {1000, std::vector<std::uint8_t>(128, 0x42)}, {1000, std::vector<std::uint8_t>(128, 0x42)}}, 256},
        {"a record and eight empty reads at one tick", {{1000, first}, {1000, none}, {1000, none}, {1000, none}, {1000, none}, {1000, none},
            {1000, none}, {1000, none}, {1000, none}}, 9},
        {"two records 100 ms apart", {{1000, first}, {1100, {0x42}}}, 100},
    };
    constexpr DWORD playedMs = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlateRig rig("");
        const std::string path = rig.file("loop.data0");
        writeRecords(path, c.records);
        const std::unique_ptr<CUsbDevice> played = playbackPlate(path, true);
        ASSERT_TRUE(played);
        CUsbDevice& plate = *played;
        int passes = 0;
        for (DWORD ms = 0; ms < playedMs; ++ms) {
            rig.advanceMs(1);
            if (plate.ReadPlaybackRecord() == static_cast<int>(c.records.front().bytes.size()))
                ++passes;
            PlateTestAccess::RawRing(plate).Clear();
        }
        EXPECT_LE(passes, static_cast<int>(playedMs / c.shortestPassMs) + 1);
        EXPECT_GE(passes, static_cast<int>(playedMs / (2 * c.shortestPassMs + c.records.size() + 2)));
    }
}
