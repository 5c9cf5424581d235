#include "PlateDataFile.h"

#include "CSingleLock.h"
#include "DeviceClock.h"
#include "RegularFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr std::size_t playbackChunk = 4096;
constexpr DWORD longestPlaybackGapMs = 10000;
// No read of a plate comes near this; a longer record is corrupt.
constexpr std::uint32_t longestPlaybackRecord = 1 << 20;
// A plate without a sampling rate loops at one sample a second; no pass waits longer than the
// clock's comparisons reach.
constexpr double lowestPlaybackRate = 1.0;
constexpr double longestPassMs = 0x7FFFFFFF;

} // namespace

void PlateDataFile::WriteRecord(std::uint32_t length, const std::uint8_t* bytes)
{
    CSingleLock guard(&lock, true);
    if (!files.dataFile)
        return;
    const std::uint32_t tick = DeviceClock::Current().TickCount();
    std::fwrite(&tick, sizeof tick, 1, files.dataFile);
    std::fwrite(&length, sizeof length, 1, files.dataFile);
    if (length > 0)
        std::fwrite(bytes, 1, length, files.dataFile);
}

int PlateDataFile::ReadRecord(CByteRingBuffer& ring, const char* serial)
{
    CSingleLock guard(&lock, true);
    if (!files.playback || !files.dataFile || files.playbackEnded)
        return 0;
    const DWORD now = DeviceClock::Current().TickCount();
    if (files.nextDueTick != 0 && static_cast<std::int32_t>(now - files.nextDueTick) < 0)
        return 0;
    // Only a record header that cannot be read whole is the end: a record of length 0 is a
    // read that found nothing.
    std::uint32_t fields[2] = {};
    if (std::fread(fields, sizeof fields, 1, files.dataFile) != 1) {
        EndOfPlayback(serial, now);
        return 0;
    }
    const std::uint32_t tick = fields[0];
    const std::uint32_t length = fields[1];
    if (!RecordFits(length)) {
        if (!files.corruptRecordLogged)
            context.LogMessage("ERROR: %s playback record of %u bytes runs past the end of %s, taken as its end", serial, length, files.dataPath);
        files.corruptRecordLogged = true;
        EndOfPlayback(serial, now);
        return 0;
    }
    if (!ReadRecordBytes(length, ring, serial)) {
        EndOfPlayback(serial, now);
        return 0;
    }
    files.passDelivered = files.passDelivered || length > 0;
    if (!files.passStarted)
        files.passStartTick = now;
    files.passStarted = true;
    files.passIntervals += std::max<std::uint64_t>(1, length / static_cast<std::uint32_t>(std::max(files.pace.shortestFrameBytes, 1)));
    const DWORD gap = tick - files.lastRecordTick;
    files.nextDueTick = files.lastRecordTick != 0 && gap <= longestPlaybackGapMs ? now + gap : now;
    files.lastRecordTick = tick;
    return static_cast<int>(length);
}

bool PlateDataFile::RecordFits(std::uint32_t length)
{
    const long at = std::ftell(files.dataFile);
    return length <= longestPlaybackRecord && at >= 0 && static_cast<long long>(length) <= files.playbackFileSize - at;
}

bool PlateDataFile::ReadRecordBytes(std::uint32_t length, CByteRingBuffer& ring, const char* serial)
{
    // Recorded reads fit the ring as the live plate's did; bytes of a record that does not are
    // dropped rather than overwrite what waits for decoding.
    const std::uint32_t kept = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(std::max(ring.FreeSpace(), 0)));
    std::uint8_t chunk[playbackChunk];
    for (std::uint32_t done = 0; done < kept;) {
        const std::size_t wanted = std::min<std::size_t>(sizeof chunk, kept - done);
        if (std::fread(chunk, 1, wanted, files.dataFile) != wanted)
            return false;
        ring.Write(chunk, static_cast<int>(wanted));
        done += static_cast<std::uint32_t>(wanted);
    }
    if (kept < length) {
        context.LogMessage("ERROR: %s playback record of %u bytes does not fit the buffer, %u bytes dropped", serial, length, length - kept);
        return std::fseek(files.dataFile, static_cast<long>(length - kept), SEEK_CUR) == 0;
    }
    return true;
}

void PlateDataFile::EndOfPlayback(const char* serial, DWORD now)
{
    files.lastRecordTick = files.nextDueTick = 0;
    // A loop over a file that delivers nothing would read it again and again without a pause.
    if (files.loopPlayback && files.passDelivered) {
        std::rewind(files.dataFile);
        files.nextDueTick = NextPassTick(now);
        files.passDelivered = files.passStarted = false;
        files.passIntervals = 0;
        return;
    }
    if (files.loopPlayback)
        context.LogMessage("NOTE: %s playback file %s holds no data to loop, playback ended", serial, files.dataPath);
    files.playbackEnded = true;
}

DWORD PlateDataFile::NextPassTick(DWORD now) const
{
    // Records whose ticks do not advance would go round as fast as they can be read: a pass
    // lasts at least a sample interval per record, and per frame its bytes can hold, so that a
    // loop never runs ahead of the time its samples stand for.
    const double rate = std::max(files.pace.samplingRate, lowestPlaybackRate);
    const double shortestMs = std::min(std::ceil(static_cast<double>(files.passIntervals) * 1000.0 / rate), longestPassMs);
    const DWORD next = files.passStartTick + static_cast<DWORD>(shortestMs);
    // A tick of 0 stands for none.
    return static_cast<std::int32_t>(next - now) > 0 && next != 0 ? next : 0;
}

DWORD PlateDataFile::DueIn()
{
    CSingleLock guard(&lock, true);
    if (!files.playback || !files.dataFile || files.playbackEnded)
        return INFINITE;
    if (files.nextDueTick == 0)
        return 0;
    const std::int32_t left = static_cast<std::int32_t>(files.nextDueTick - DeviceClock::Current().TickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool PlateDataFile::OpenRecording(const std::string& path, bool append, const char* serial)
{
    CSingleLock guard(&lock, true);
    Close();
    if (path.size() >= sizeof files.dataPath) {
        context.LogMessage("ERROR: the recording path %s is too long", path.c_str());
        return false;
    }
    std::snprintf(files.dataPath, sizeof files.dataPath, "%s", path.c_str());
    // A recording never replaces a file or writes through a link: a name planted in the folder
    // would lead its bytes elsewhere.
    std::string problem;
    files.dataFile = append ? RegularFile::OpenForAppending(path, problem) : RegularFile::CreateNew(path, problem);
    if (!files.dataFile) {
        context.LogMessage("ERROR: cannot %s the recording file %s for %s: %s", append ? "continue" : "create", files.dataPath, serial, problem.c_str());
        return false;
    }
    recording = true;
    return true;
}

bool PlateDataFile::OpenPlayback(const std::string& path, bool loop, const PlaybackPace& pace, const char* serial)
{
    CSingleLock guard(&lock, true);
    Close();
    std::snprintf(files.dataPath, sizeof files.dataPath, "%s", path.c_str());
    std::string problem = "the path is too long";
    // Only a regular file in the description's folder: a link would lead elsewhere.
    files.dataFile = path.size() < sizeof files.dataPath ? RegularFile::OpenForReading(path, problem) : nullptr;
    const bool opened = files.dataFile && std::fseek(files.dataFile, 0, SEEK_END) == 0;
    if (opened) {
        files.playbackFileSize = std::ftell(files.dataFile);
        std::rewind(files.dataFile);
        files.playback = true;
        files.loopPlayback = loop;
        files.pace = pace;
    } else {
        context.LogMessage("ERROR: cannot open the playback data file %s for %s: %s", path.c_str(), serial, problem.c_str());
    }
    return opened;
}

bool PlateDataFile::IsRecording()
{
    CSingleLock guard(&lock, true);
    return recording && files.dataFile;
}

void PlateDataFile::Close()
{
    CSingleLock guard(&lock, true);
    files.loopPlayback = files.playback = recording = false;
    files.nextDueTick = files.lastRecordTick = 0;
    files.playbackEnded = files.corruptRecordLogged = files.passDelivered = files.passStarted = false;
    files.passIntervals = 0;
    if (files.dataFile) {
        std::fclose(files.dataFile);
        files.dataFile = nullptr;
    }
}

void PlateDataFile::Reset()
{
    CSingleLock guard(&lock, true);
    Close();
    files = {};
}
