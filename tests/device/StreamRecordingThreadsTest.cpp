// Recording what simulated plates send and playing it back through the device manager's threads:
// the files a recording makes, records that hold exactly what the driver delivered, playback that
// delivers the live samples again, paced by the records' ticks, and a recording that outlives a
// restart of the plates.

#include "Eventually.h"
#include "ManagerRig.h"
#include "PlateFrames.h"
#include "StreamRecordingFiles.h"
#include "XMLDoc.h"

#include <QDir>
#include <fstream>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace talvon::sim;

namespace {

// Plates on cable 1 in traditional frames, or one checksummed plate; a subject steps on and
// jumps, and at 3 s the plates fall silent, so that a session ends with everything delivered.
std::string session(int plates, bool checksummed)
{
    std::string scenario = "loop = 0\n";
    for (int i = 1; i <= plates; ++i) {
        scenario += "[plate]\nserial = TP00010" + std::to_string(i) + "\n";
        if (!checksummed)
            scenario += "cable = 1\nchecksum = no\n";
    }
    scenario += "[events]\n";
    for (int i = 1; i <= plates; ++i) {
        const std::string plate = " plate=" + std::to_string(i) + "\n";
        scenario += "0.8 stepon mass=70" + plate + "1.8 jump" + plate + "3 silent" + plate;
    }
    return scenario;
}

// The wire bytes of the traditional frames a plate sent in one run of streaming.
Bytes traditionalWire(const std::vector<FrameRecord>& frames)
{
    Bytes wire {kFrameDelimiter};
    for (const FrameRecord& frame : frames) {
        if (!frame.lost)
            appendTraditionalFrame(wire, traditionalPayload(static_cast<std::uint8_t>(frame.sequence), frame.raw));
    }
    return wire;
}

// The byte counts of the plate's reads that returned data, in order.
std::vector<std::uint32_t> readCounts(ManagerRig& rig, const std::string& serial)
{
    std::vector<std::uint32_t> counts;
    for (const CallRecord& call : rig.plates.callRecords("FT_Read")) {
        const std::size_t arrow = call.arguments.find("-> ");
        if (call.device == serial && arrow != std::string::npos && call.status == FT_OK) {
            const auto count = static_cast<std::uint32_t>(std::stoul(call.arguments.substr(arrow + 3)));
            if (count > 0)
                counts.push_back(count);
        }
    }
    return counts;
}

// The server's answer to every status: clear it and keep automatic zeroing on.
void answerLikeTheServer(ManagerRig& rig)
{
    rig.client.onStatus = [&rig](int status) {
        if (status != StatusOk)
            rig.manager.ClearStatusError();
        rig.manager.EnableAutozero(true);
    };
}

std::size_t recordedBytes(const std::string& path)
{
    std::size_t bytes = 0;
    for (const Record& record : readRecords(path))
        bytes += record.bytes.size();
    return bytes;
}

// When the data thread delivered how many samples, on the library's clock.
struct Arrivals
{
    DeviceClock* clock;
    std::mutex mutex;
    std::vector<std::pair<DWORD, int>> blocks;

    static void TALVON_STDCALL Note(TalvonHandle, int count, int, const double*, void* self)
    {
        auto& arrivals = *static_cast<Arrivals*>(self);
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        arrivals.blocks.emplace_back(arrivals.clock->TickCount(), count);
    }
};

void makeFolder(ManagerRig& rig, const char* folder)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(rig.plates.file(folder))));
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isLinkTo(const std::string& path, const std::string& target)
{
    char buffer[4096];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length > 0 && std::string(buffer, static_cast<std::size_t>(length)) == target;
}

// The process's processor time, all threads together.
double processCpuSeconds()
{
    timespec time {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

} // namespace

TEST(StreamRecordingThreadsTest, TwoPlatesRecordExactlyTheBytesTheDriverDelivered)
{
    ManagerRig rig(session(2, false));
    rig.plates.settings->disableChecksums = true;
    rig.plates.driver().setJournal(0, true);
    rig.plates.driver().setJournal(1, true);
    makeFolder(rig, "c/rec");
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.letTimePass(300));
    EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 0);
    EXPECT_EQ(rig.manager.RecordingCommand(1, "c:\\rec\\trial.xml"), 1);
    EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 1);
    ASSERT_TRUE(rig.letTimePass(1000));
    rig.manager.Stop();
    EXPECT_EQ(rig.manager.RecordingCommand(0, ""), 0);
    EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 0);

    if (!QStandardPaths::findExecutable(QStringLiteral("xmllint")).isEmpty()) {
        EXPECT_EQ(std::system(("xmllint --noout '" + rig.plates.file("c/rec/trial.xml") + "'").c_str()), 0);
    }
    const std::unique_ptr<XMLDoc> description = LoadXmlDocument(rig.plates.file("c/rec/trial.xml"));
    ASSERT_TRUE(description);
    ASSERT_TRUE(description->Root());
    EXPECT_EQ(description->Root()->GetName(), "Devices");
    const std::vector<const XMLelement*> devices = childElements(*description->Root(), "Device");
    ASSERT_EQ(devices.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const XMLelement& device = *devices[static_cast<std::size_t>(i)];
        const std::string serial = "TP00010" + std::to_string(i + 1);
        EXPECT_EQ(device.GetAttributeValue("serial"), serial);
        EXPECT_EQ(device.GetAttributeValue("signals"), "6");
        EXPECT_EQ(device.GetAttributeValue("synchronized"), "true");
        EXPECT_EQ(device.GetAttributeValue("synchMaster"), i == 0 ? "true" : "false");
        EXPECT_EQ(device.GetAttributeValue("datachecksummed"), "false");
        EXPECT_EQ(device.GetAttributeValue("unitsamplesize"), "13");
        EXPECT_EQ(childElements(device, "Channel").size(), 6u);
        ASSERT_EQ(childElements(device, "Datafile").size(), 1u);
        EXPECT_EQ(childElements(device, "Datafile")[0]->GetText(), "trial.data" + std::to_string(i));
        EXPECT_EQ(childElements(device, "Datafile")[0]->GetAttributeValue("loop"), "false");
        ASSERT_EQ(childElements(device, "EPROM").size(), 1u);

        const std::vector<Record> records = readRecords(rig.plates.file(("c/rec/trial.data" + std::to_string(i)).c_str()));
        ASSERT_GT(records.size(), 100u);
        Bytes recorded;
        std::vector<std::uint32_t> lengths;
        for (std::size_t k = 0; k < records.size(); ++k) {
            EXPECT_TRUE(k == 0 || records[k].tick >= records[k - 1].tick) << k;
            recorded.insert(recorded.end(), records[k].bytes.begin(), records[k].bytes.end());
            if (!records[k].bytes.empty())
                lengths.push_back(static_cast<std::uint32_t>(records[k].bytes.size()));
        }
        // The records are the plate's stream, cut as the reads cut it.
        const Bytes wire = traditionalWire(rig.plates.driver().journal(static_cast<std::size_t>(i)));
        EXPECT_NE(std::search(wire.begin(), wire.end(), recorded.begin(), recorded.end()), wire.end());
        const std::vector<std::uint32_t> counts = readCounts(rig, serial);
        EXPECT_NE(std::search(counts.begin(), counts.end(), lengths.begin(), lengths.end()), counts.end());
    }
}

// Recorded through the switch file from the first byte after the start, then played back through
// the same threads: the very samples come out again, in the time the recording took.
TEST(StreamRecordingThreadsTest, PlaybackDeliversTheLiveSamplesAgain)
{
    const struct {
        const char* name;
        int plates;
        bool checksummed;
    } cases[] = {
        {"two plates on one sync cable, traditional frames", 2, false},
        {"one checksummed plate", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerRig rig(session(c.plates, c.checksummed));
        rig.plates.settings->disableChecksums = !c.checksummed;
        answerLikeTheServer(rig);
        rig.registerData();
        makeFolder(rig, "c");
        const std::string switchFile = rig.plates.file("c/enabletalvondevicedatalogging.txt");
        ASSERT_TRUE(QFile(QString::fromStdString(switchFile)).open(QIODevice::WriteOnly));
        ASSERT_EQ(rig.start(), 0);
        ASSERT_TRUE(rig.letTimePass(4500));
        ASSERT_TRUE(QFile::remove(QString::fromStdString(switchFile)));
        rig.manager.Stop();
        EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 1);
        EXPECT_EQ(rig.manager.RecordingCommand(0, ""), 0);
        const std::vector<std::vector<double>> live = rig.client.values();
        ASSERT_GT(live.size(), 1500u);

        const QStringList recorded = QDir(QString::fromStdString(rig.plates.file("c"))).entryList({"talvondevicedata-*"}, QDir::Files);
        ASSERT_EQ(recorded.size(), c.plates + 1) << recorded.join(' ').toStdString();
        const std::string description = "c:\\" + recorded.filter(QRegularExpression("^[^.]*$")).value(0).toStdString();
        std::vector<Record> records = readRecords(rig.plates.file(("c/" + description.substr(3) + ".data0").c_str()));
        while (!records.empty() && records.back().bytes.empty())
            records.pop_back();
        ASSERT_FALSE(records.empty());
        // From the first read to the last one that brought data.
        const DWORD recordedSpan = records.back().tick - records.front().tick;

        rig.manager.Reset();
        EXPECT_EQ(rig.manager.RecordingCommand(2, description), 2);
        EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 2);
        EXPECT_EQ(rig.manager.Handle()->deviceCount, c.plates);
        EXPECT_EQ(rig.manager.Handle()->syncAll, c.plates > 1 ? 1 : 0);
        const DWORD started = rig.clock.TickCount();
        ASSERT_EQ(rig.start(), 0);
        ASSERT_TRUE(eventually([&] { return rig.client.samples() >= static_cast<long long>(2 * live.size()); }));
        const DWORD took = rig.clock.TickCount() - started;
        ASSERT_TRUE(rig.letTimePass(500));
        rig.manager.Stop();
        const std::vector<std::vector<double>> all = rig.client.values();
        const std::vector<std::vector<double>> played(all.begin() + static_cast<std::ptrdiff_t>(live.size()), all.end());
        EXPECT_EQ(played.size(), live.size());
        EXPECT_TRUE(played == live);
        EXPECT_GE(took + 200, recordedSpan);
        // A playback plate has no port, and that is no fault.
        EXPECT_EQ(rig.plates.log.countStartingWith("ERROR: no usb object"), 0);
    }
}

// A restart of the same plates goes on recording into the same files; plates that changed end
// the recording, and the query says so.
TEST(StreamRecordingThreadsTest, ARestartOfThePlatesGoesOnRecordingOnlyWithTheSamePlates)
{
    const struct {
        const char* name;
        const char* fault;
        bool goesOn;
    } cases[] = {
        {"a read error restarts the same plate", "ioerror plate=1", true},
        {"the plate is unplugged", "unplug plate=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerRig rig("[plate]\nserial = TP000101\n");
        makeFolder(rig, "c");
        ASSERT_EQ(rig.start(), 0);
        ASSERT_EQ(rig.manager.RecordingCommand(1, "c:\\trial.xml"), 1);
        ASSERT_TRUE(rig.letTimePass(500));
        const std::size_t before = recordedBytes(rig.plates.file("c/trial.data0"));
        rig.control(c.fault);
        ASSERT_TRUE(eventually([&] { return rig.plates.log.countStartingWith("DEVICE FAULT:") > 0; }));
        ASSERT_TRUE(rig.letTimePass(3000));
        rig.manager.Stop();
        const std::size_t after = recordedBytes(rig.plates.file("c/trial.data0"));
        EXPECT_EQ(rig.manager.RecordingCommand(5, ""), c.goesOn ? 1 : 0);
        EXPECT_EQ(rig.plates.log.count("ERROR: the plates changed after a restart, recording to c:\\trial.xml stopped"), c.goesOn ? 0 : 1);
        if (c.goesOn) {
            EXPECT_GT(after, before + 20000);
        }
    }
}

// Stopped while acquisition runs, a playback's plates fall silent; the silence is reported as a
// fault, and the restart after it finds the live plates.
TEST(StreamRecordingThreadsTest, APlaybackStoppedWhileRunningGivesWayToTheLivePlates)
{
    ManagerRig rig("[plate]\nserial = TP000101\n");
    makeFolder(rig, "c");
    ASSERT_EQ(rig.start(), 0);
    ASSERT_EQ(rig.manager.RecordingCommand(1, "c:\\short.xml"), 1);
    ASSERT_TRUE(rig.letTimePass(2000));
    rig.manager.Stop();
    rig.manager.Reset();
    ASSERT_EQ(rig.manager.RecordingCommand(2, "c:\\short.xml"), 2);
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.letTimePass(500));
    ASSERT_TRUE(rig.manager.Devices().at(0)->PlaysBack());
    EXPECT_EQ(rig.manager.RecordingCommand(0, ""), 0);
    EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 0);
    ASSERT_TRUE(eventually([&] { return rig.client.sawStatus(StatusFaultNoData); }));
    ASSERT_TRUE(eventually([&] { return rig.client.statusesSince(StatusFaultNoData).back() == StatusRunning; }));
    rig.manager.Stop();
    ASSERT_EQ(rig.manager.Devices().size(), 1u);
    EXPECT_FALSE(rig.manager.Devices()[0]->PlaysBack());
}

// Records with the ticks 1000, 1010, 1030, 50000 and 50005: the first two come at once, the third
// 10 ms later, the fourth 20 ms after the third and the fifth with it, as the gap before the
// fourth is over 10 s.
TEST(StreamRecordingThreadsTest, RecordsArePacedByTheirTicksOnTheLibrarysClock)
{
    ManagerRig rig("");
    makeFolder(rig, "c/paced");
    const std::uint32_t ticks[] = {1000, 1010, 1030, 50000, 50005};
    std::vector<Record> records;
    int sequence = 0;
    for (std::uint32_t tick : ticks) {
        Bytes frames;
        if (records.empty())
            frames.push_back(kFrameDelimiter);
        for (int i = 0; i < 10; ++i, ++sequence)
            appendTraditionalFrame(frames, traditionalPayload(static_cast<std::uint8_t>(sequence), {static_cast<std::uint16_t>(0x8000 + sequence)}));
        records.push_back({tick, frames});
    }
    writeRecords(rig.plates.file("c/paced/paced.data0"), records);
    std::ofstream(rig.plates.file("c/paced/paced.xml"))
        << "<Devices><Device serial=\"P1\" sampling=\"1000\" signals=\"1\"><Channel>FZ</Channel>"
           "<EPROM lead=\"1\">[Calibration matrix]\nFZ 1</EPROM><Datafile loop=\"false\">paced.data0</Datafile></Device></Devices>";
    Arrivals arrivals {&rig.clock, {}, {}};
    rig.manager.AddDataCallback(Arrivals::Note, &arrivals);
    ASSERT_EQ(rig.manager.RecordingCommand(2, "c:\\paced\\paced.xml"), 2);
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        int samples = 0;
        for (const auto& block : arrivals.blocks)
            samples += block.second;
        return samples == 50;
    }));
    rig.manager.Stop();
    std::set<DWORD> after;
    {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        for (const auto& block : arrivals.blocks) {
            if (block.second > 0)
                after.insert(block.first - arrivals.blocks.front().first);
        }
    }
    // The data thread hands samples over within a millisecond of their read: deliveries a
    // millisecond apart belong to the same reads.
    std::vector<DWORD> times;
    for (DWORD time : after) {
        if (times.empty() || time > times.back() + 1)
            times.push_back(time);
    }
    ASSERT_EQ(times.size(), 3u);
    EXPECT_NEAR(times[1], 10.0, 1.0);
    EXPECT_NEAR(times[2] - times[1], 20.0, 1.0);
}

// The switch file's recordings are named by the time, so others can foresee the names and plant
// links there to a file elsewhere. Taken names are skipped, recording files are only ever created
// new (mode 0640 at most), and a recording asked for at a taken name is refused: nothing is
// written through a link or over a file.
TEST(StreamRecordingThreadsTest, RecordingNeverWritesThroughAPlantedLinkOrOverAFile)
{
    ManagerRig rig("[plate]\nserial = TP000101\n");
    makeFolder(rig, "c/rec");
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const std::string victim = outside.filePath("victim").toStdString();
    std::ofstream(victim) << "precious";
    const std::string switchFile = rig.plates.file("c/enabletalvondevicedatalogging.txt");
    ASSERT_TRUE(QFile(QString::fromStdString(switchFile)).open(QIODevice::WriteOnly));
    // The names of the next minute, each description and its plate's data file.
    std::vector<std::string> planted;
    const auto now = static_cast<unsigned>(std::time(nullptr));
    for (unsigned seconds = now - 1; seconds <= now + 60; ++seconds) {
        const std::string name = rig.plates.file("c/talvondevicedata-") + std::to_string(seconds);
        for (const std::string& link : {name, name + ".data0"}) {
            ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0) << link;
            planted.push_back(link);
        }
    }
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.letTimePass(500));
    rig.manager.Stop();
    EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 0) << "the switch file's recording ends with the stop";
    EXPECT_EQ(fileText(victim), "precious");
    for (const std::string& link : planted)
        EXPECT_TRUE(isLinkTo(link, victim)) << link;
    const QStringList recorded = QDir(QString::fromStdString(rig.plates.file("c"))).entryList({"talvondevicedata-*-1*"}, QDir::Files);
    ASSERT_EQ(recorded.size(), 2) << recorded.join(' ').toStdString();
    for (const QString& name : recorded) {
        struct stat status {};
        ASSERT_EQ(lstat(rig.plates.file(("c/" + name).toStdString().c_str()).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name.toStdString();
        EXPECT_EQ(status.st_mode & 0137, 0u) << name.toStdString() << " is open to more than its group's reading";
        EXPECT_GT(status.st_size, 0) << name.toStdString();
    }
    ASSERT_TRUE(QFile::remove(QString::fromStdString(switchFile)));

    // Asked for by name, a recording whose description or data file exists is refused.
    ASSERT_EQ(rig.start(), 0);
    const std::string data = rig.plates.file("c/rec/trial.data0");
    const std::string description = rig.plates.file("c/rec/trial.xml");
    const struct {
        const char* name;
        std::string taken;
        bool link;
        std::string log;
    } cases[] = {
        {"a link at the data file", data, true, "ERROR: cannot create the recording file " + data + " for TP000101: the name exists"},
        {"a link at the description", description, true, "ERROR: cannot write the recording description " + description + ": the name exists"},
        {"an earlier recording", description, false, "ERROR: cannot write the recording description " + description + ": the name exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(data.c_str());
        std::remove(description.c_str());
        if (c.link)
            ASSERT_EQ(symlink(victim.c_str(), c.taken.c_str()), 0);
        else
            std::ofstream(c.taken) << "earlier";
        rig.plates.log.clear();
        EXPECT_EQ(rig.manager.RecordingCommand(1, "c:\\rec\\trial.xml"), -1);
        EXPECT_EQ(rig.manager.RecordingCommand(5, ""), 0);
        EXPECT_EQ(rig.plates.log.lines(), std::vector<std::string> {c.log});
        EXPECT_EQ(fileText(victim), "precious");
        EXPECT_TRUE(c.link ? isLinkTo(c.taken, victim) : fileText(c.taken) == "earlier");
        const std::string other = c.taken == data ? description : data;
        EXPECT_NE(access(other.c_str(), F_OK), 0) << "nothing of a refused recording is left";
    }
    rig.manager.Stop();
}

// A looping file whose ticks never advance once kept the polling thread busy for as long as it
// played. Played on the machine's clock for a second each, such a loop delivers no more samples
// than the time stands for at its rate, and the process stays nearly idle meanwhile.
TEST(StreamRecordingThreadsTest, ALoopWhoseTicksNeverAdvancePlaysInRealTimeAndIdles)
{
    // 256 frames of one signal, sequence bytes 0 to 255, so that each pass wraps as a plate does.
    Bytes frames {kFrameDelimiter};
    for (int i = 0; i < 256; ++i)
        appendTraditionalFrame(frames, traditionalPayload(static_cast<std::uint8_t>(i), {static_cast<std::uint16_t>(0x8000 + i)}));
    const struct {
        const char* name;
        std::vector<Record> records;
    } cases[] = {
        {"one record", {{1000, frames}}},
        {"every record at one tick", {{1000, Bytes(frames.begin(), frames.begin() + 500)}, {1000, Bytes(frames.begin() + 500, frames.end())},
            {1000, {}}, {1000, {}}}},
    };
    constexpr auto played = std::chrono::milliseconds(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlateRig rig("");
        // The machine's clock: the spin showed only in real time.
        DeviceClock::Replace(nullptr);
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(rig.file("c/loop"))));
        writeRecords(rig.file("c/loop/loop.data0"), c.records);
        std::ofstream(rig.file("c/loop/loop.xml"))
            << "<Devices><Device serial=\"P1\" sampling=\"1000\" signals=\"1\"><Channel>FZ</Channel>"
               "<EPROM lead=\"1\">[Calibration matrix]\nFZ 1</EPROM><Datafile loop=\"true\">loop.data0</Datafile></Device></Devices>";
        ClientWatch client;
        CDeviceManager manager {LibraryContext()};
        manager.AddDataCallback(ClientWatch::Data, &client);
        ASSERT_EQ(manager.RecordingCommand(2, "c:\\loop\\loop.xml"), 2);
        const double cpuBefore = processCpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(manager.Start(), 0);
        std::this_thread::sleep_for(played);
        const long long samples = client.samples();
        manager.Stop();
        const double cpu = processCpuSeconds() - cpuBefore;
        const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        EXPECT_LE(samples, tookMs + 256) << "one sample a millisecond, and a pass ahead";
        EXPECT_GE(samples, tookMs / 4) << "it plays";
        EXPECT_LT(cpu, 0.3 * static_cast<double>(tookMs) / 1000.0) << "processor seconds in " << tookMs << " ms";
        manager.Close(false);
    }
}
