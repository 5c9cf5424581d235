#pragma once
// One force plate: its USB serial port (or a recording played back in its place), its identity and
// calibration, the buffers and decoders of its data stream, its sequence state and its zeroing and
// filter state. The plate owns all of it: the device manager, the sync and the recording work
// through its operations and read it through its read-only view. Everything here runs on the
// thread that owns the plate (discovery, or the polling thread), except the file operations,
// which hold the data file's lock, and the zeroing and filter requests and results, which hold
// the conditioning's lock.

#include "CByteRingBuffer.h"
#include "CChecksumFrameDecoder.h"
#include "CGrowBuffer.h"
#include "CTraditionalFrameDecoder.h"
#include "CalibrationText.h"
#include "DeviceContext.h"
#include "FrameSequence.h"
#include "Ftd2xx.h"
#include "PlateDataFile.h"
#include "SignalConditioning.h"
#include "TalvonDevice.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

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

// The converter port: its handle, the event it sets when bytes arrive, its time-outs.
struct PlatePort
{
    FT_HANDLE handle = nullptr;
    HANDLE rxEvent = nullptr;
    DWORD readTimeout = 200;
    DWORD writeTimeout = 100;
};

// What the plate reported about itself, and its part in sync.
struct PlateIdentity
{
    char serial[TalvonSerialLength + 1] = {};
    int signals = 0;
    double sampleRate = 1000.0;
    bool extendedInfoUnsupported = false;
    // The plate's information or calibration was refused; it delivers nothing.
    bool refused = false;
    bool syncCapable = false;
    bool synchronized = false;
    bool syncMaster = false;
};

// How a frame becomes calibrated values: the frame format and the calibration. The payload
// length follows the format: 2 bytes per signal and a sequence byte, one more when checksummed.
struct PlateDecoding
{
    bool checksummed = false;
    int payloadLength = 0;
    int channelCount = 0;
    int fzIndex = -1;
    double matrix[TalvonMaxChannels][TalvonMaxChannels] = {};
    int lastChecksumSequence = 0;
};

class CUsbDevice
{
public:
    static constexpr int RingSize = 131072;
    static constexpr int RolloverPeriod = FrameSequence::RolloverPeriod;

    // A live plate, not yet opened. context outlives the plate.
    explicit CUsbDevice(const DeviceContext& context);
    // A played-back plate from its recorded description: info is the header record (its channel
    // names and dimensions are read again from the EPROM text), eprom the lead byte and text.
    CUsbDevice(const DeviceContext& context, DeviceInfo& info, int signals, const char* eprom);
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
        decoding.channelCount = 0;
        decoding.fzIndex = 0;
        std::memset(decoding.matrix, 0, sizeof decoding.matrix);
    }
    void ApplyCalibration(const CalibrationMatrix& calibration)
    {
        std::memcpy(decoding.matrix, calibration.values, sizeof decoding.matrix);
        decoding.fzIndex = calibration.fzIndex;
        decoding.channelCount = calibration.rows;
    }
    void RefuseCalibration() { identity.refused = true; }

    // The data stream.
    // Moves what the port (or the playback file) has into rawRing and decodes whole frames into
    // decodedRing: 0 when nothing was waiting, negative on an error, else 1.
    int ReadData();
    // Decodes the whole frames waiting in rawRing into decodedRing.
    void DecodeWaiting();
    // Bytes of the stream from elsewhere than the port (a test, a benchmark): into rawRing, and
    // every whole frame decoded.
    void Receive(const std::uint8_t* bytes, int length);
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
    void AlignSequence(int aligned) { frameSequence.Align(aligned); }

    // Whole decoded samples waiting in decodedRing.
    int DecodedSamples() const;

    // Zeroing and the low-pass filter, asked for on any thread. The requests wait for the thread
    // that processes the samples, which applies them before its next sample, so that a window is
    // never cleared under its feet; what the plate reports already counts them.
    // Automatic zeroing on or off; false when it already was so and nothing changed.
    bool EnableAutozero(bool on) { return conditioning.EnableAutozero(on); }
    // One-shot zeroing over a short window, whatever was running.
    void ZeroNow() { conditioning.ZeroNow(); }
    // Moving average over n samples for 1 <= n <= 19, else off; nothing when n is the window
    // already asked for.
    void SetLowpassWindow(int n) { conditioning.SetLowpassWindow(n); }
    // AutozeroDone when a zero is done, else AutozeroRunning while zeroing runs, else AutozeroOff.
    int ZeroingState() const { return conditioning.State(); }
    // The noise of channel in the last completed window; NoiseNotZeroed while none is done.
    double ZeroNoise(int channel) const { return conditioning.Noise(channel); }

    // Merges one sample into the zeroing window; true when it completed the window.
    bool AccumulateZero(const double* values) { return conditioning.AccumulateZero(values, decoding.channelCount); }
    // Starts the zeroing window again.
    void RestartZeroWindow() { conditioning.RestartZeroWindow(); }

    // Recording and playback files (see PlateDataFile).
    // Creates (or, appending, continues) the data file at the local path path and records every
    // read from now on; false when the file cannot be opened.
    bool OpenRecordFile(const std::string& path, bool append = false);
    // Opens the data file to play back from and sets the frame format the recording describes;
    // false, logged, when the file cannot be opened or is no regular file (the plate then stays
    // silent). A looping file goes round no faster than its frames at the plate's sampling rate.
    bool OpenPlaybackFile(const std::string& path, bool loop, bool checksummedFrames, int frameLength);
    // The frame format of recorded frames, checksummed ones of frameLength bytes on the wire; a
    // refused plate keeps its payload length.
    void UseRecordedFrameFormat(bool checksummedFrames, int frameLength);
    // One record: the tick count, length, and the bytes of a port read.
    void WriteRecordingRecord(std::uint32_t length, const std::uint8_t* bytes) { dataFile.WriteRecord(length, bytes); }
    // Puts the next due record's bytes into rawRing: the bytes, 0 when none is due.
    int ReadPlaybackRecord() { return dataFile.ReadRecord(rawRing, identity.serial); }
    // Milliseconds until the next record is due: 0 when it is, INFINITE when none will be.
    DWORD PlaybackDueIn() { return dataFile.DueIn(); }
    bool IsRecording() { return dataFile.IsRecording(); }
    void CloseDataFile() { dataFile.Close(); }
    // Made from a recording: reads its data file, never a port.
    bool PlaysBack() const { return playbackPlate; }

    // A read-only view of the plate's state, for the classes that work alongside it and for
    // tests; every change goes through the operations above.
    const char* Serial() const { return identity.serial; }
    // The lead byte and the calibration text, NUL-terminated; null before either was read.
    const char* Eprom() const { return eprom.get(); }
    const DeviceContext& Context() const { return context; }
    const PlatePort& Port() const { return port; }
    const PlateIdentity& Identity() const { return identity; }
    const PlateDecoding& Decoding() const { return decoding; }
    const PlateSequence& SequenceState() const { return frameSequence.State(); }
    const PlateZeroing& Zeroing() const { return conditioning.Zeroing(); }
    const PlateFilter& Filter() const { return conditioning.Filter(); }
    const PlateFiles& Files() const { return dataFile.State(); }
    // Bytes waiting to be decoded, and decoded bytes waiting to be processed.
    int RawBytes() const { return rawRing.Count(); }
    int DecodedBytes() const { return decodedRing.Count(); }

private:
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

    // Tests arrange states that only a long stream would reach through it.
    friend struct PlateTestAccess;

    const DeviceContext& context;
    PlatePort port;
    PlateIdentity identity;
    PlateDecoding decoding;
    FrameSequence frameSequence {context};
    SignalConditioning conditioning;
    CByteRingBuffer rawRing {RingSize};
    CByteRingBuffer decodedRing {RingSize};
    CGrowBuffer staging;
    CGrowBuffer frame;
    CTraditionalFrameDecoder traditionalDecoder {context};
    CChecksumFrameDecoder checksumDecoder {context};
    // Lead byte and calibration text, NUL-terminated.
    std::unique_ptr<char[]> eprom;
    // Made from a recording: reads its data file, never a port.
    bool playbackPlate = false;
    PlateDataFile dataFile {context};
};
