// A recording played back: the description and a plate's data file loaded through the manager's
// playback request, then read as the polling thread reads them, on a clock that moves only when
// a record is due.
//
// The first byte chooses the input's form. Below 0x80 it describes one plate (bit 0: loop, bit 1:
// checksummed frames, bits 2-5: signals - 1) and the rest is its data file; the plate is then
// followed by a model of the file's rules, and every read must agree with it: each record's bytes
// are handed to the decoder as they stand in the file (the decoded frames and values match the
// model's), no record is longer than the limit or the rest of the file, a cut or corrupt record
// ends the pass with its log line, the next record is due when the recorded gap says (at most ten
// seconds), a file ends for good unless looping, a loop that delivers nothing ends too, and a
// loop's next pass waits until the pass has taken a sample interval per record, or per frame its
// bytes can hold.
// From 0x80 on, the bytes up to the first NUL are the description itself and the rest the data
// file: whatever plates it gives are read to a bound, and their waits stay bounded. The
// description's folder also holds a FIFO and a folder, which a description may name as its data
// file: they are refused at once, never waited on.
#include "CDeviceManager.h"
#include "CChecksumFrameDecoder.h"
#include "CTraditionalFrameDecoder.h"
#include "DeviceClock.h"
#include "DeviceContext.h"
#include "FuzzCheck.h"
#include "FuzzScratch.h"
#include "TalvonRoot.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sys/stat.h>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* descriptionPath = "c:\\rec\\trial.xml";
constexpr const char* serial = "FUZZ1";
constexpr std::uint32_t longestRecord = 1 << 20;
constexpr std::uint32_t longestGapMs = 10000;
constexpr int payloadsBeforeDecoding = 5;
constexpr int loopPasses = 3;
// Up to three raw values in one exact double: the calibration weighs them 1, 2^16 and 2^32.
constexpr int weighedSignals = 3;

// The plate's log lines about its playback file.
std::vector<std::string> playbackLines;

// The library's log lines: formatted (to catch bad arguments), those about the playback file kept
// for the checks, none queued for the log file.
class PlaybackLog : public DeviceLog
{
public:
    void LogMessage(const char* format, va_list arguments) override
    {
        char line[4096];
        std::vsnprintf(line, sizeof line, format, arguments);
        const std::string text = line;
        for (const char* level : {"ERROR: ", "NOTE: "}) {
            if (text.rfind(level + std::string(serial) + " playback", 0) == 0)
                playbackLines.push_back(text);
        }
    }
};

PlaybackLog playbackLog;

DeviceContext& playbackContext()
{
    // The values are compared frame by frame; filling sequence gaps would shift them.
    static DeviceContext context = [] {
        DeviceSettings settings;
        settings.seqNumChecking = false;
        return DeviceContext {settings, playbackLog};
    }();
    return context;
}

class FuzzClock : public DeviceClock
{
public:
    DWORD TickCount() override { return now; }
    LONGLONG PerformanceCounter() override { return now; }
    LONGLONG PerformanceFrequency() override { return 1000; }
    void Sleep(DWORD milliseconds) override { now += milliseconds; }

    DWORD now = 1000;
};

FuzzClock fuzzClock;
std::string root;

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(file.good());
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return std::remove(path);
}

void removeRoot()
{
    nftw(root.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
}

std::string description(int signals, bool checksummed, bool loop)
{
    const int checksummedPayload = 2 * signals + 2;
    std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<Devices>\n <Device serial=\"" + std::string(serial)
        + "\" sampling=\"1000\" signals=\"" + std::to_string(signals) + "\" datachecksummed=\"" + (checksummed ? "true" : "false")
        + "\" checksumframelength=\"" + std::to_string(checksummed ? CChecksumFrameDecoder::WireLength(checksummedPayload) : 0) + "\">\n";
    text += "  <EPROM lead=\"1\">[Calibration matrix]\nFZ";
    for (int j = 0; j < signals && j < weighedSignals; ++j)
        text += " " + std::to_string(1ULL << (16 * j));
    text += "</EPROM>\n  <Datafile loop=\"" + std::string(loop ? "true" : "false") + "\">trial.data0</Datafile>\n </Device>\n</Devices>\n";
    return text;
}

// A record waits for its gap, a loop's pass for a second per record or byte at the slowest rate.
std::uint64_t longestWaitMs(const std::string& data)
{
    return std::max<std::uint64_t>(longestGapMs, (data.size() + 1) * 1000);
}

std::uint32_t fieldAt(const std::string& file, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, file.data() + at, sizeof value);
    return value;
}

// What the plate should do with its data file, read by the file's rules: records of a tick and
// a length, then the bytes of one port read.
class ModelPlayback
{
public:
    ModelPlayback(const std::string& file, bool loop, bool checksummed, int signals)
        : file(file), loop(loop), checksummed(checksummed), signals(signals), payload(2 * signals + (checksummed ? 2 : 1))
    {
        raw.Clear();
        decoded.Clear();
        traditional.Configure(serial, payload);
        traditional.Clear();
        checksum.Configure(serial, payload, CChecksumFrameDecoder::WireLength(payload));
        checksum.Clear();
    }

    // ReadData at the clock's time now.
    void Read(DWORD now)
    {
        if (!ended && (nextDue == 0 || static_cast<std::int32_t>(now - nextDue) >= 0))
            ReadRecord(now);
        if (raw.Count() >= payloadsBeforeDecoding * payload) {
            if (checksummed)
                checksum.Decode(raw, decoded);
            else
                traditional.Decode(raw, decoded);
        }
    }

    DWORD DueIn(DWORD now) const
    {
        if (ended)
            return INFINITE;
        if (nextDue == 0)
            return 0;
        const std::int32_t left = static_cast<std::int32_t>(nextDue - now);
        return left > 0 ? static_cast<DWORD>(left) : 0;
    }

    int DecodedSamples() const { return decoded.Count() / payload; }

    // The value of the next decoded frame as the plate's calibration gives it.
    double NextValue()
    {
        std::uint8_t frame[2 * TalvonMaxChannels + 2];
        FUZZ_CHECK(decoded.Read(payload, frame) == payload);
        const std::uint8_t* words = frame + (checksummed ? 2 : 1);
        double value = 0;
        for (int j = 0; j < signals && j < weighedSignals; ++j)
            value += static_cast<double>((words[2 * j] | (words[2 * j + 1] << 8)) - 0x8000) * static_cast<double>(1ULL << (16 * j));
        return value;
    }

    const std::vector<std::string>& ExpectedLog() const { return log; }
    int Passes() const { return passes; }
    bool Ended() const { return ended; }

private:
    void ReadRecord(DWORD now)
    {
        if (file.size() - at < 8) {
            EndPass(now);
            return;
        }
        const std::uint32_t tick = fieldAt(file, at);
        const std::uint32_t length = fieldAt(file, at + 4);
        at += 8;
        if (length > longestRecord || length > file.size() - at) {
            if (!corruptLogged)
                log.push_back("ERROR: " + std::string(serial) + " playback record of " + std::to_string(length)
                    + " bytes runs past the end of " + dataPath() + ", taken as its end");
            corruptLogged = true;
            EndPass(now);
            return;
        }
        const std::uint32_t kept = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(raw.FreeSpace()));
        raw.Write(reinterpret_cast<const std::uint8_t*>(file.data() + at), static_cast<int>(kept));
        if (kept < length)
            log.push_back("ERROR: " + std::string(serial) + " playback record of " + std::to_string(length)
                + " bytes does not fit the buffer, " + std::to_string(length - kept) + " bytes dropped");
        at += length;
        delivered = delivered || length > 0;
        if (!passStarted)
            passStart = now;
        passStarted = true;
        const auto shortestFrame = static_cast<std::uint32_t>(checksummed ? CChecksumFrameDecoder::WireLength(payload) : payload + 1);
        passIntervals += std::max<std::uint64_t>(1, length / shortestFrame);
        const DWORD gap = tick - lastTick;
        nextDue = lastTick != 0 && gap <= longestGapMs ? now + gap : now;
        lastTick = tick;
    }

    void EndPass(DWORD now)
    {
        lastTick = nextDue = 0;
        ++passes;
        if (loop && delivered) {
            // The description's rate is 1000 samples a second: an interval is a millisecond.
            const DWORD next = passStart + static_cast<DWORD>(passIntervals);
            nextDue = static_cast<std::int32_t>(next - now) > 0 && next != 0 ? next : 0;
            at = 0;
            delivered = passStarted = false;
            passIntervals = 0;
            return;
        }
        if (loop)
            log.push_back("NOTE: " + std::string(serial) + " playback file " + dataPath() + " holds no data to loop, playback ended");
        ended = true;
    }

    static std::string dataPath() { return root + "/c/rec/trial.data0"; }

    // As large as the plate's, and made once: two fresh 128 KiB rings per input cost more than
    // the reading.
    static inline CByteRingBuffer raw {CUsbDevice::RingSize};
    static inline CByteRingBuffer decoded {CUsbDevice::RingSize};
    const std::string& file;
    const bool loop;
    const bool checksummed;
    const int signals;
    const int payload;
    CTraditionalFrameDecoder traditional {playbackContext()};
    CChecksumFrameDecoder checksum {playbackContext()};
    std::size_t at = 0;
    DWORD lastTick = 0;
    DWORD nextDue = 0;
    bool ended = false;
    bool corruptLogged = false;
    bool delivered = false;
    bool passStarted = false;
    DWORD passStart = 0;
    std::uint64_t passIntervals = 0;
    int passes = 0;
    std::vector<std::string> log;
};

// One read as the polling thread makes it, by plate and model; then every decoded frame is
// processed and compared.
void readBoth(CUsbDevice& plate, ModelPlayback& model)
{
    FUZZ_CHECK(plate.ReadData() == 1);
    model.Read(fuzzClock.now);
    FUZZ_CHECK(plate.DecodedSamples() == model.DecodedSamples());
    double values[TalvonMaxChannels];
    while (model.DecodedSamples() > 0) {
        FUZZ_CHECK(plate.ProcessSamples(values) == 1);
        FUZZ_CHECK(values[0] == model.NextValue());
    }
    FUZZ_CHECK(plate.DecodedSamples() == 0);
}

void playDescribedPlate(CDeviceManager& manager, std::uint8_t form, const std::string& data)
{
    const bool loop = form & 1;
    const bool checksummed = form & 2;
    const int signals = ((form >> 2) & 15) + 1;
    writeFile(root + "/c/rec/trial.xml", description(signals, checksummed, loop));
    writeFile(root + "/c/rec/trial.data0", data);
    FUZZ_CHECK(manager.RecordingCommand(2, descriptionPath) == 2);
    FUZZ_CHECK(manager.Devices().size() == 1);
    CUsbDevice& plate = *manager.Devices()[0];
    ModelPlayback model(data, loop, checksummed, signals);

    // Each read either ends a pass or takes a record of at least its eight header bytes.
    const std::size_t readsPerPass = data.size() / 8 + 1;
    std::size_t reads = 0;
    while (!model.Ended() && model.Passes() < loopPasses) {
        FUZZ_CHECK(++reads <= readsPerPass * loopPasses);
        const DWORD due = plate.PlaybackDueIn();
        FUZZ_CHECK(due == model.DueIn(fuzzClock.now));
        FUZZ_CHECK(due <= longestWaitMs(data));
        if (due > 0) {
            // Early: nothing new is read.
            readBoth(plate, model);
            fuzzClock.now += due;
        }
        readBoth(plate, model);
    }
    FUZZ_CHECK(plate.PlaybackDueIn() == model.DueIn(fuzzClock.now));
    FUZZ_CHECK(playbackLines == model.ExpectedLog());
}

void playDescription(CDeviceManager& manager, const std::string& text, const std::string& data)
{
    writeFile(root + "/c/rec/trial.xml", text);
    writeFile(root + "/c/rec/trial.data0", data);
    const int result = manager.RecordingCommand(2, descriptionPath);
    FUZZ_CHECK(result == 2 || result == -1);
    FUZZ_CHECK(manager.Devices().size() <= TalvonMaxDevices);
    const std::size_t reads = (data.size() / 8 + 1) * loopPasses;
    double values[TalvonMaxChannels];
    for (const std::unique_ptr<CUsbDevice>& plate : manager.Devices()) {
        for (std::size_t read = 0; read < reads; ++read) {
            const DWORD due = plate->PlaybackDueIn();
            if (due == INFINITE)
                break;
            FUZZ_CHECK(due <= longestWaitMs(data));
            fuzzClock.now += due;
            FUZZ_CHECK(plate->ReadData() >= 0);
            for (int samples = plate->DecodedSamples(); samples > 0; --samples)
                FUZZ_CHECK(plate->ProcessSamples(values) <= TalvonMaxChannels);
            FUZZ_CHECK(plate->DecodedSamples() == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Each fuzzing process plays its files in a root of its own.
    std::string folder = fuzzScratchFolder() + "/talvon-fuzz-playback-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder.data()));
    root = folder;
    std::atexit(removeRoot);
    setenv("TALVON_ROOT", root.c_str(), 1);
    FUZZ_CHECK(!talvon::rootSubfolder("c/rec").empty());
    FUZZ_CHECK(mkfifo((root + "/c/rec/fifo").c_str(), 0600) == 0);
    FUZZ_CHECK(!talvon::rootSubfolder("c/rec/folder").empty());
    DeviceClock::Replace(&fuzzClock);
    // A description that cannot be read is also reported on the standard error, once per input.
    std::cerr.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CDeviceManager manager(playbackContext());
    if (size < 1)
        return 0;
    playbackLines.clear();
    fuzzClock.now = 1000;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] < 0x80) {
        playDescribedPlate(manager, data[0], rest);
    } else {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        playDescription(manager, rest.substr(0, end), end < rest.size() ? rest.substr(end + 1) : std::string());
    }
    manager.RecordingCommand(0, "");
    return 0;
}
