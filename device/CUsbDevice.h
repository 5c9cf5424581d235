#pragma once
// One force plate: its USB serial port (or a recording played back in its place), its identity and
// calibration, the buffers and decoders of its data stream, its sequence state and its zeroing and
// filter state. The device manager owns the plates and works on their fields directly; everything
// here runs on the thread that owns the plate (discovery, or the polling thread), except the file
// operations, which hold fileLock, and the zeroing and filter requests and results, which hold
// zeroStateLock.

#include "CByteRingBuffer.h"
#include "CCriticalSection.h"
#include "CChecksumFrameDecoder.h"
#include "CGrowBuffer.h"
#include "CMutex.h"
#include "CTraditionalFrameDecoder.h"
#include "CalibrationText.h"
#include "Ftd2xx.h"
#include "TalvonDevice.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

// How a plate zeroes: not at all, whenever it is unloaded, or once over a short window.
enum class ZeroingMode { Off = 0, Automatic = 1, OneShot = 2 };

// One command exchange: the driver's status kept apart from what the plate answered.
struct TransactResult
{
    // The status of the first driver call that failed, FT_OK when none did.
    FT_STATUS driverStatus = FT_OK;
    // The driver took fewer command bytes than were sent.
    bool shortWrite = false;
    // Reply bytes read; fewer than asked for when the read time-out ran out.
    int bytesRead = 0;

    bool Delivered() const { return driverStatus == FT_OK && !shortWrite; }
    // The one number the log gives: bytes read, the negated driver status, or -100 for a short
    // write.
    int LogCode() const;
};

class CUsbDevice
{
public:
    static constexpr int RingSize = 131072;
    static constexpr int HistoryRows = 20;
    // Frames between two sync pulses of traditional frames: the master's sequence byte rolls over
    // with each, a slave's starts over.
    static constexpr int RolloverPeriod = 208;

    // A live plate, not yet opened.
    CUsbDevice();
    // A played-back plate from its recorded description: info is the header record (its channel
    // names and dimensions are read again from the EPROM text), eprom the lead byte and text.
    CUsbDevice(DeviceInfo& info, int signals, const char* eprom);
    // Closes the data file and the port.
    ~CUsbDevice();
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    // Releases the port, the data file and the EPROM text and puts every field back to its
    // starting value, with a new arrival event.
    void ResetState();

    // Port set-up.
    // Opens the converter by serial number (else by description) with the plate's line settings,
    // stops the plate and registers rxEvent for arriving bytes.
    bool Open(const char* serialText);
    // Empties the port's receive and transmit queues.
    bool Purge();
    bool SetUsbBufferSizes(int inSize);
    // Both at least 20 ms.
    bool SetTimeouts(DWORD readMs, DWORD writeMs);
    // The read time-out of traditional frames, kept also when the port refuses it; a plate in
    // checksummed mode keeps its own.
    void SetTraditionalReadTimeout(DWORD readMs);

    // Commands.
    // Writes cmd and reads up to replyLength bytes into reply; failures are logged. The caller
    // presets the reply, so an unanswered command leaves the preset.
    TransactResult Transact(const std::uint8_t* cmd, int cmdLength, std::uint8_t* reply, int replyLength);
    // Fills info from the information reply, and from the extended one when the plate has it.
    // False when the plate did not answer or was refused.
    bool QueryDeviceInfo(DeviceInfo& info);
    bool ReadDeviceInfo(DeviceInfo& info);
    bool ReadExtendedDeviceInfo(DeviceInfo& info);
    // Reads length bytes of EPROM text and the calibration and dimensions in it; false when the
    // text is refused.
    bool ReadEprom(int length, DeviceInfo& info);
    // Sync master or slave; true for a plate that takes no part in sync.
    bool SetSyncMode(bool isMaster);
    // Takes part in sync when capable, as master or slave: whether the plate is synchronized.
    // Only a synchronized master counts as the master.
    bool JoinSync(bool capable, bool asMaster);
    bool StopStreaming();

    // Frame format, once the plate has agreed to it. Traditional frames carry 2 bytes per signal
    // and a sequence byte; checksummed frames a further byte, and the decoder and the port are
    // set for bursts of pacing frames with the given time-outs.
    void EnterTraditionalMode();
    void EnterChecksummedMode(int pacing, DWORD readMs, DWORD writeMs);

    // Calibration read from the EPROM text: cleared before it is read, then applied, or refused
    // (the plate then delivers nothing).
    // Inline, as the calibration reader is also built without the plate.
    void ClearCalibration()
    {
        channelCount = 0;
        fzIndex = 0;
        std::memset(matrix, 0, sizeof matrix);
    }
    void ApplyCalibration(const CalibrationMatrix& calibration)
    {
        std::memcpy(matrix, calibration.values, sizeof matrix);
        fzIndex = calibration.fzIndex;
        channelCount = calibration.rows;
    }
    void RefuseCalibration() { refused = true; }

    // The data stream.
    // Moves what the port (or the playback file) has into rawRing and decodes whole frames into
    // decodedRing: 0 when nothing was waiting, negative on an error, else 1.
    int ReadData();
    // Empties both rings and drops the decoders' frames in progress.
    void ResetBuffers();
    // Turns at most one decoded frame (or one missing frame) into channelCount calibrated values
    // in out: channelCount, or 0 when no sample came out.
    int ProcessSamples(double* out);
    // Extends a traditional frame's sequence byte; returns the new sequence.
    int UpdateSequence(std::uint8_t byte);
    int PendingFillCount() const;
    // One missing sample: a copy of the last values.
    void FillMissingSamples(double* out);
    // Clears the sequence state of traditional frames.
    void ClearSequenceState();
    // Sets the extended sequence that aligning the plates with one another found for this one.
    void AlignSequence(int aligned) { sequence = aligned; }

    // Whole decoded samples waiting in decodedRing.
    int DecodedSamples() const;

    // Zeroing and the low-pass filter, asked for on any thread. The requests wait for the thread
    // that processes the samples, which applies them before its next sample, so that a window is
    // never cleared under its feet; what the plate reports already counts them.
    // Automatic zeroing on or off; false when it already was so and nothing changed.
    bool EnableAutozero(bool on);
    // One-shot zeroing over a short window, whatever was running.
    void ZeroNow();
    // Moving average over n samples for 1 <= n <= 19, else off; nothing when n is the window
    // already asked for.
    void SetLowpassWindow(int n);
    // AutozeroDone when a zero is done, else AutozeroRunning while zeroing runs, else AutozeroOff.
    int ZeroingState() const;
    // The noise of channel in the last completed window; NoiseNotZeroed while none is done.
    double ZeroNoise(int channel) const;

    // Merges one sample into the zeroing window; true when it completed the window.
    bool AccumulateZero(const double* values);
    // Starts the zeroing window again.
    void RestartZeroWindow();

    // Recording and playback files. Each holds fileLock, as the client's thread opens and closes
    // the files while the polling thread writes and reads them.
    // Creates (or, appending, continues) the data file at the local path path and records every
    // read from now on; false when the file cannot be opened.
    bool OpenRecordFile(const std::string& path, bool append = false);
    // Opens the data file to play back from and sets the frame format the recording describes;
    // false when the file cannot be opened (the plate then stays silent).
    bool OpenPlaybackFile(const std::string& path, bool loop, bool checksummedFrames, int frameLength);
    // One record: the tick count, length, and the bytes of a port read.
    void WriteRecordingRecord(std::uint32_t length, const std::uint8_t* bytes);
    // Puts the next due record's bytes into rawRing: the bytes, 0 when none is due.
    int ReadPlaybackRecord();
    // Milliseconds until the next record is due: 0 when it is, INFINITE when none will be.
    DWORD PlaybackDueIn();
    bool IsRecording();
    void CloseDataFile();
    // Made from a recording: reads its data file, never a port.
    bool PlaysBack() const { return playbackPlate; }

    FT_HANDLE handle = nullptr;
    char serial[TalvonSerialLength + 1] = {};
    bool synchronized = false;
    bool syncMaster = false;
    bool syncCapable = false;
    bool extendedInfoUnsupported = false;
    bool checksummed = false;
    // The plate's information or calibration was refused; it delivers nothing.
    bool refused = false;
    int signals = 0;
    int payloadLength = 0;
    int channelCount = 0;
    double sampleRate = 1000.0;
    double matrix[TalvonMaxChannels][TalvonMaxChannels] = {};
    int lowpassWindow = 0;
    int lowpassWarmup = 0;
    int historyIndex = 0;
    double history[HistoryRows][TalvonMaxChannels] = {};
    CByteRingBuffer rawRing {RingSize};
    CByteRingBuffer decodedRing {RingSize};
    CGrowBuffer staging;
    CGrowBuffer frame;
    CTraditionalFrameDecoder traditionalDecoder;
    CChecksumFrameDecoder checksumDecoder;
    int lastChecksumSequence = 0;
    int sequence = 0;
    int rollovers = 0;
    int wraps = 0;
    std::uint8_t lastSequenceByte = 0;
    int gapHoldOff = 0;
    int pendingFill = 0;
    int fillCountdown = 0;
    bool filling = false;
    double lastValues[TalvonMaxChannels] = {};
    double zero[TalvonMaxChannels] = {};
    double zeroSum[TalvonMaxChannels] = {};
    double zeroMin[TalvonMaxChannels] = {};
    double zeroMax[TalvonMaxChannels] = {};
    // noise, autozeroMode and zeroDone are written under zeroStateLock, by the processing
    // thread only, which reads them without the lock.
    double noise[TalvonMaxChannels] = {};
    ZeroingMode autozeroMode = ZeroingMode::Off;
    // Under zeroStateLock: the setting as the latest request left it.
    bool autozeroEnabled = false;
    bool zeroDone = false;
    int zeroCount = 0;
    int zeroRejects = 0;
    int zeroWindow = 0;
    int fzIndex = -1;
    DWORD readTimeout = 200;
    DWORD writeTimeout = 100;
    char dataPath[TalvonPathSize] = {};
    // Under fileLock, but for recording, which the polling thread reads before it takes the lock.
    std::FILE* dataFile = nullptr;
    CMutex fileLock;
    std::atomic<bool> recording {false};
    bool playback = false;
    bool loopPlayback = false;
    DWORD lastRecordTick = 0;
    DWORD nextDueTick = 0;
    // Lead byte and calibration text, NUL-terminated.
    std::unique_ptr<char[]> eprom;
    HANDLE rxEvent = nullptr;

private:
    static constexpr int noRequest = -1;

    // Applies the waiting zeroing and filter requests; processing thread only.
    void ApplyRequests();
    // Starts zeroing over a new window in mode, with the window of that mode.
    void ArmZeroing(ZeroingMode mode);
    void ApplyLowpassWindow(int n);
    // The zeroing step of a processed sample.
    void Zero(const double* values);
    int ZeroingStateLocked() const;

    // Fills info and the plate from the fields of an information reply, which begin with the
    // firmware version.
    bool TakeDeviceInfo(const std::uint8_t* fields, DeviceInfo& info);
    // Reads the dimensions and the calibration matrix from the EPROM text; false when refused.
    bool TakeCalibration(DeviceInfo& info);
    // Reads the port into staging and then rawRing: 1, or 0 / negative as ReadData returns them.
    int ReadPort();
    int ReadStaging(int length);
    // The step of the sequence check of a traditional frame; true when it found a gap and gave
    // the frame back.
    bool CheckTraditionalSequence();
    void CheckChecksumSequence();
    void CloseHandles();
    // The end of the playback file: starts over when looping and the pass delivered bytes, else
    // the plate falls silent.
    void EndOfPlayback();
    // Reads length bytes of the current record into rawRing; false when the file ended first.
    bool ReadRecordBytes(std::uint32_t length);
    // Whether a record of length bytes fits in what is left of the playback file.
    bool RecordFits(std::uint32_t length);

    mutable CCriticalSection zeroStateLock;
    // Under zeroStateLock: the zeroing mode a request re-arms in, the filter window a request
    // asks for, and the window of the latest request, applied or not.
    std::optional<ZeroingMode> requestedZeroMode;
    int requestedLowpass = noRequest;
    int lowpassAskedFor = 0;
    std::atomic<bool> requestsWaiting {false};
    bool playbackPlate = false;
    // Under fileLock: the playback file has ended for good (not looping); a corrupt record was
    // reported; the current pass over the file delivered bytes.
    bool playbackEnded = false;
    bool corruptRecordLogged = false;
    bool passDelivered = false;
    long long playbackFileSize = 0;
};
