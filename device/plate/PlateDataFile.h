#pragma once
// A plate's data file: the recording of its port reads, or the recording it plays back in place
// of a port. A record is the tick count, the length and the bytes of one read. The client's
// thread opens and closes the file while the polling thread writes and reads it, so every
// operation holds the file's lock.

#include "CByteRingBuffer.h"
#include "CMutex.h"
#include "DeviceContext.h"
#include "Ftd2xx.h"
#include "TalvonDevice.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// How fast a looping playback may go round: the plate's samples per second, and the fewest bytes
// one frame takes in a record.
struct PlaybackPace
{
    double samplingRate = 1000.0;
    int shortestFrameBytes = 1;
};

// The state of a data file, under its lock.
struct PlateFiles
{
    char dataPath[TalvonPathSize] = {};
    std::FILE* dataFile = nullptr;
    bool playback = false;
    bool loopPlayback = false;
    DWORD lastRecordTick = 0;
    DWORD nextDueTick = 0;
    // The playback file has ended for good (not looping); a corrupt record was reported; the
    // current pass over the file delivered bytes.
    bool playbackEnded = false;
    bool corruptRecordLogged = false;
    bool passDelivered = false;
    long long playbackFileSize = 0;
    PlaybackPace pace;
    // The current pass over a looping file: when its first record was read, and the sample
    // intervals it has taken at least (one per record, or one per frame its bytes can hold).
    bool passStarted = false;
    DWORD passStartTick = 0;
    std::uint64_t passIntervals = 0;
};

class PlateDataFile
{
public:
    // Log lines go to context, which outlives the file.
    explicit PlateDataFile(const DeviceContext& context) : context(context) {}
    ~PlateDataFile() { Close(); }
    PlateDataFile(const PlateDataFile&) = delete;
    PlateDataFile& operator=(const PlateDataFile&) = delete;

    // Creates the file at the local path path new (or, appending, continues the regular file
    // there) for the plate serial and records from now on; false, logged, when the file cannot be
    // created: its name exists, or it is a link or no regular file.
    bool OpenRecording(const std::string& path, bool append, const char* serial);
    // Opens the file to play back from for the plate serial; false, logged, when it cannot be
    // opened or is no regular file or a link. A loop goes round at pace at the fastest.
    bool OpenPlayback(const std::string& path, bool loop, const PlaybackPace& pace, const char* serial);
    void WriteRecord(std::uint32_t length, const std::uint8_t* bytes);
    // Puts the next due record's bytes into ring: the bytes, 0 when none is due.
    int ReadRecord(CByteRingBuffer& ring, const char* serial);
    // Milliseconds until the next record is due: 0 when it is, INFINITE when none will be.
    DWORD DueIn();
    bool IsRecording();
    // Without the lock, for the polling thread's check before each read: the file may have been
    // closed since, which WriteRecord finds under the lock.
    bool Recording() const { return recording; }
    void Close();
    // Closes the file and forgets its path.
    void Reset();
    const PlateFiles& State() const { return files; }

private:
    const DeviceContext& context;
    // The end of the playback file: starts over when looping and the pass delivered bytes, else
    // the file falls silent.
    void EndOfPlayback(const char* serial, DWORD now);
    // When the next pass over a looping file may begin, at now or later.
    DWORD NextPassTick(DWORD now) const;
    // Reads length bytes of the current record into ring; false when the file ended first.
    bool ReadRecordBytes(std::uint32_t length, CByteRingBuffer& ring, const char* serial);
    // Whether a record of length bytes fits in what is left of the playback file.
    bool RecordFits(std::uint32_t length);

    CMutex lock;
    PlateFiles files;
    std::atomic<bool> recording {false};
};
