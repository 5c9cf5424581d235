/*
 * Drives one plate through the FTDI D2XX driver, or replays one from a recorded file, and turns
 * its byte stream into calibrated, zeroed and optionally averaged channel values. Open sets up the
 * port and stops and resets the plate, QueryDeviceInfo reads its information and calibration text,
 * and EnterTraditionalMode or EnterChecksummedMode set the payload length and the decoder. On each
 * pass ReadData moves port bytes or a playback record into rawRing and decodes them in bursts into
 * decodedRing, and ProcessSamples turns one payload at a time into values, filling gaps it finds
 * in the sequence byte. Zeroing and lowpass changes come from other threads as requests under
 * zeroStateLock that ProcessSamples applies, while fileLock guards the data file shared by
 * recording, playback and closing.
 */
#include "CUsbDevice.h"

#include "CSingleLock.h"
#include "CalibrationText.h"
#include "DeviceClock.h"
#include "DeviceLibrary.h"
#include "LogMessage.h"
#include "PlateCommands.h"
#include "SyncApi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The preset of the stop handshake: still there when the plate said nothing.
constexpr std::uint8_t unanswered = 0xC9;

// The fields take 2 + 2 + 2 + 1 + 16 = 23 bytes, so the information reply is 1 + 23 = 24 bytes and
// the extended reply 3 + 23 = 26, its bytes 1-2 holding the layout word compared with the
// unsupported range.
constexpr int informationReplyLength = 24;
constexpr int extendedReplyLength = 26;
constexpr int informationFieldsOffset = 1;
constexpr int extendedFieldsOffset = 3;
// Bytes 1-2 of the extended reply in this range: the plate has no extended information.
constexpr int unsupportedLow = 110;
constexpr int unsupportedHigh = 119;

// Port settings applied by Open: 1.5 Mbaud, a 2 ms latency timer and 100 pipe-reset retries;
// outTransferSize is the out size passed by every SetUsbBufferSizes, and SetTimeouts refuses any
// time-out under lowestTimeoutMs.
constexpr DWORD plateBaudRate = 1500000;
constexpr UCHAR plateLatencyMs = 2;
constexpr DWORD resetPipeRetries = 100;
constexpr DWORD outTransferSize = 64;
constexpr DWORD lowestTimeoutMs = 20;
// The converter hands a burst of checksummed frames to the host at once when it sees this.
constexpr UCHAR burstEnd = 0x7C;

// Open sends Stop at most stopSends times and may give up on a silent plate from the sixth send;
// StopStreaming ignores the replies to its first three sends. Reset is tried at most three times,
// and Open pauses 15 ms after set-up and 300 ms after the stop handshake.
constexpr int stopSends = 32;
constexpr int stopSendsUnjudged = 3;
constexpr int silentStopSends = 6;
constexpr int resetSends = 3;
constexpr DWORD settleAfterSetUpMs = 15;
constexpr DWORD settleAfterStopMs = 300;

// The decoders wait for this many payloads' worth of bytes, so that decoding runs in bursts.
constexpr int payloadsBeforeDecoding = 5;
// Raw words are offset by rawZero before calibration: the bytes 0x10 0x80 give the word 0x8010,
// which becomes 16, and 0x7FF0 becomes -16.
constexpr int rawZero = 0x8000;
// After a gap, filling stays on for fillSeconds of samples (2500 frames at 1000 Hz); when that
// count runs out, gap checks pause for the next gapHoldOffFrames frames.
constexpr double fillSeconds = 2.5;
constexpr int gapHoldOffFrames = 1000;
// A step back of the sequence byte from above this is an 8-bit wrap; from here or below, a sync
// rollover.
constexpr int wrapThreshold = 210;
constexpr int rolloverPeriod = CUsbDevice::RolloverPeriod;
// The checksummed sequence is a 16-bit word; a drop to 0 when checksumSyncPeriod was expected is
// taken as a sync rollover rather than a lost frame.
constexpr int checksumSequenceWrap = 65536;
constexpr int checksumSyncPeriod = 2000;
// Zeroing: the windows in seconds of samples, the load below which a plate counts as empty, and
// the spread of a channel in the window at which a sample is rejected.
constexpr double autozeroSeconds = 3.5;
constexpr double oneShotSeconds = 0.75;
constexpr double unloadedFz = 40.0;
constexpr double rejectedSpread = 128.0;
// The longest lowpass window accepted; any other request turns the filter off.
constexpr int lowpassLongest = 19;

// Playback copies records in chunks of this size, and a recorded gap between reads longer than
// longestPlaybackGapMs is not waited for.
constexpr std::size_t playbackChunk = 4096;
constexpr DWORD longestPlaybackGapMs = 10000;
// No read of a plate comes near this; a longer record is corrupt.
constexpr std::uint32_t longestPlaybackRecord = 1 << 20;

// Little-endian 16-bit read: the bytes 0x34 0x12 give 0x1234.
int word(const std::uint8_t* bytes)
{
    return bytes[0] | (bytes[1] << 8);
}

} // namespace

// Construction and state.

CUsbDevice::CUsbDevice()
{
    // A plate made this way has no port until Open, but already has the receive event that
    // ResetState creates.
    ResetState();
}

// Builds a playback plate from a recorded information block and calibration text, with no port;
// ReadData then takes its bytes from the file that OpenPlaybackFile opens.
CUsbDevice::CUsbDevice(DeviceInfo& info, int signalCount, const char* epromText)
{
    ResetState();
    playbackPlate = true;
    sampleRate = info.sampling;
    std::memcpy(serial, info.serial, TalvonSerialLength);
    serial[TalvonSerialLength] = '\0';
    synchronized = info.synchronized != 0;
    syncMaster = info.syncMaster != 0;
    signals = signalCount;
    // A null text is kept as an empty string, so eprom holds a terminated buffer for the
    // calibration parser.
    const std::size_t length = epromText ? std::strlen(epromText) : 0;
    eprom.reset(new char[length + 1]());
    if (length > 0)
        std::memcpy(eprom.get(), epromText, length);
    // Only a plate whose matrix was parsed gets a payload length; otherwise it stays 0 and
    // ReadData returns 0 at once.
    if (TakeCalibration(info))
        payloadLength = 2 * signals + 1;
}

CUsbDevice::~CUsbDevice()
{
    CloseHandles();
}

// The data file is closed first, under fileLock; each handle is cleared after release, so a second
// call releases nothing more.
void CUsbDevice::CloseHandles()
{
    CloseDataFile();
    if (handle) {
        FT_Close(handle);
        handle = nullptr;
    }
    eprom.reset();
    if (rxEvent) {
        CloseHandle(rxEvent);
        rxEvent = nullptr;
    }
}

// Returns the plate to an unopened state: every handle is released, buffers, decoders, sequence,
// zeroing and file state go back to their defaults, and a fresh receive event is made at the end.
void CUsbDevice::ResetState()
{
    CloseHandles();
    std::memset(serial, 0, sizeof serial);
    synchronized = syncMaster = syncCapable = extendedInfoUnsupported = checksummed = refused = false;
    signals = payloadLength = channelCount = 0;
    sampleRate = 1000.0;
    std::memset(matrix, 0, sizeof matrix);
    lowpassWindow = lowpassWarmup = historyIndex = 0;
    std::memset(history, 0, sizeof history);
    rawRing.Clear();
    decodedRing.Clear();
    traditionalDecoder.Configure("", 0);
    traditionalDecoder.Clear();
    checksumDecoder.Configure("", 0, 0);
    checksumDecoder.Clear();
    lastChecksumSequence = 0;
    ClearSequenceState();
    for (double* values : {lastValues, zero, zeroSum, zeroMin, zeroMax, noise})
        std::fill(values, values + TalvonMaxChannels, 0.0);
    {
        // These fields are also read and written by client threads through the zeroing calls, so
        // they are reset under the same lock.
        CSingleLock guard(&zeroStateLock, true);
        autozeroMode = ZeroingMode::Off;
        autozeroEnabled = zeroDone = false;
        requestedZeroMode.reset();
        requestedLowpass = noRequest;
        lowpassAskedFor = 0;
        requestsWaiting = false;
    }
    zeroCount = zeroRejects = zeroWindow = 0;
    // With no force channel chosen, automatic zeroing does nothing until fzIndex is given one.
    fzIndex = -1;
    readTimeout = 200;
    writeTimeout = 100;
    std::memset(dataPath, 0, sizeof dataPath);
    recording = playback = loopPlayback = false;
    lastRecordTick = nextDueTick = 0;
    playbackPlate = playbackEnded = corruptRecordLogged = passDelivered = false;
    playbackFileSize = 0;
    // An auto-reset event, which Open hands to the driver to be signalled when bytes arrive.
    rxEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

// Forgets the sequence count, wraps, rollovers and pending fills, so the next frame is judged as a
// first one.
void CUsbDevice::ClearSequenceState()
{
    sequence = rollovers = wraps = 0;
    lastSequenceByte = 0;
    gapHoldOff = pendingFill = fillCountdown = 0;
    filling = false;
}

// Port set-up.

bool CUsbDevice::Open(const char* serialText)
{
    // At most 16 characters of the text are kept; the same text is tried as a serial number, then
    // as a device description.
    std::snprintf(serial, sizeof serial, "%.16s", serialText);
    if (FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK && FT_OpenEx(serial, FT_OPEN_BY_DESCRIPTION, &handle) != FT_OK) {
        handle = nullptr;
        return false;
    }
    // Every failure after the port opened closes it again and leaves handle null, so a failed Open
    // leaves no port behind.
    const auto fail = [this] {
        FT_Close(handle);
        handle = nullptr;
        return false;
    };
    Purge();
    // 8 data bits, 2 stop bits and no parity at plateBaudRate; the flow control, latency and retry
    // settings that follow are not checked.
    FT_STATUS status = FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetDataCharacteristics returned %d for %s", static_cast<int>(status), serial);
        return fail();
    }
    status = FT_SetBaudRate(handle, plateBaudRate);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetBaudRate returned %d for %s", static_cast<int>(status), serial);
        return fail();
    }
    FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0);
    FT_SetLatencyTimer(handle, plateLatencyMs);
    FT_SetResetPipeRetryCount(handle, resetPipeRetries);
    // The configured time-outs must each be at least lowestTimeoutMs, or Open fails.
    if (!SetTimeouts(static_cast<DWORD>(TheDeviceSettings().readTimeout), static_cast<DWORD>(TheDeviceSettings().writeTimeout)))
        return fail();
    // No event character for now; EnterChecksummedMode later sets burstEnd as the event character.
    FT_SetChars(handle, 0, 0, 0, 0);
    if (!Purge())
        return fail();
    DeviceClock::Current().Sleep(settleAfterSetUpMs);

    // Stop whatever the plate was doing; a plate that says nothing at all is not asked for long.
    for (int send = 1; send <= stopSends; ++send) {
        std::uint8_t reply = unanswered;
        const TransactResult exchange = Transact(&PlateCommand::Stop, 1, &reply, 1);
        if (reply == PlateCommand::Acknowledged || (send >= silentStopSends && reply == unanswered && exchange.bytesRead == 0))
            break;
    }
    DeviceClock::Current().Sleep(settleAfterStopMs);
    // Each Reset is preceded by a purge so that a late stop reply is not read as its answer; a
    // reset that is never acknowledged does not fail Open.
    for (int send = 0; send < resetSends; ++send) {
        Purge();
        std::uint8_t reply = 0;
        Transact(&PlateCommand::Reset, 1, &reply, 1);
        if (reply == PlateCommand::Acknowledged)
            break;
    }

    // The sequence starts over for the new stream, and from here the driver signals rxEvent
    // whenever a byte is received.
    ClearSequenceState();
    FT_EVENT_TARGET target {rxEvent, SetEvent};
    status = FT_SetEventNotification(handle, FT_EVENT_RXCHAR, &target);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetEventNotification returned %d for %s", static_cast<int>(status), serial);
        return fail();
    }
    return true;
}

// Empties both the driver's receive and transmit queues; false without a port or when the driver
// reports an error.
bool CUsbDevice::Purge()
{
    if (!handle) {
        LogMessage("ERROR: no usb object for %s", serial);
        return false;
    }
    const FT_STATUS status = FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX);
    if (status != FT_OK)
        LogMessage("ERROR: FT_Purge returned %d for %s", static_cast<int>(status), serial);
    return status == FT_OK;
}

// Sets the driver's USB in transfer size to inSize, with the out size held at 64 bytes.
bool CUsbDevice::SetUsbBufferSizes(int inSize)
{
    LogDiagnostic("DIAG: Setting insize to %d and outsize to %d for %s", inSize, static_cast<int>(outTransferSize), serial);
    return FT_SetUSBParameters(handle, static_cast<DWORD>(inSize), outTransferSize) == FT_OK;
}

// A time-out below 20 ms is refused before the driver is asked; the stored time-outs change only
// when the driver accepts the new ones.
bool CUsbDevice::SetTimeouts(DWORD readMs, DWORD writeMs)
{
    if (readMs < lowestTimeoutMs || writeMs < lowestTimeoutMs) {
        LogMessage("INFO: Timeouts too low to be set: %d and %d for %s", static_cast<int>(readMs), static_cast<int>(writeMs), serial);
        return false;
    }
    LogDiagnostic("DIAG: Setting read timeout to %d and write to %d for %s", static_cast<int>(readMs), static_cast<int>(writeMs), serial);
    const FT_STATUS status = FT_SetTimeouts(handle, readMs, writeMs);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetTimeouts returned %d for %s", static_cast<int>(status), serial);
        return false;
    }
    readTimeout = readMs;
    writeTimeout = writeMs;
    return true;
}

// Checksummed plates keep the time-outs given to EnterChecksummedMode; for others the new read
// time-out goes with the current write time-out.
void CUsbDevice::SetTraditionalReadTimeout(DWORD readMs)
{
    if (checksummed)
        return;
    readTimeout = readMs;
    SetTimeouts(readTimeout, writeTimeout);
}

// Commands.

int TransactResult::LogCode() const
{
    // One code for the log: the negated driver status on a driver error, -100 for a short write,
    // else the number of bytes read.
    constexpr int shortWriteCode = -100;
    if (driverStatus != FT_OK)
        return -static_cast<int>(driverStatus);
    return shortWrite ? shortWriteCode : bytesRead;
}

// Writes the command, then reads up to replyLength bytes, waiting no longer than the read
// time-out; a failed or short write skips the read, so bytesRead is not set.
TransactResult CUsbDevice::Transact(const std::uint8_t* cmd, int cmdLength, std::uint8_t* reply, int replyLength)
{
    TransactResult result;
    DWORD written = 0;
    result.driverStatus = FT_Write(handle, const_cast<std::uint8_t*>(cmd), static_cast<DWORD>(cmdLength), &written);
    if (result.driverStatus != FT_OK) {
        LogMessage("ERROR: FT_Write returned %d for %s", static_cast<int>(result.driverStatus), serial);
        return result;
    }
    if (written != static_cast<DWORD>(cmdLength)) {
        LogMessage("ERROR: %s write did not return expected length of %d, returned %d", serial, cmdLength, static_cast<int>(written));
        result.shortWrite = true;
        return result;
    }
    DWORD read = 0;
    result.driverStatus = FT_Read(handle, reply, static_cast<DWORD>(replyLength), &read);
    if (result.driverStatus != FT_OK) {
        LogMessage("ERROR: FT_Read returned %d for %s", static_cast<int>(result.driverStatus), serial);
        return result;
    }
    result.bytesRead = static_cast<int>(read);
    return result;
}

// Reads the basic information and calibration, then, when checksums are enabled with a positive
// pacing, tries the extended information, which replaces the basic block only if it is read and
// parsed whole; an extended read that fails otherwise leaves the basic result standing.
bool CUsbDevice::QueryDeviceInfo(DeviceInfo& info)
{
    std::memset(&info, 0, sizeof info);
    // refused is set by the parsers below when the signal count or the calibration is unusable.
    refused = false;
    if (!ReadDeviceInfo(info))
        return false;
    if (!TheDeviceSettings().disableChecksums && TheDeviceSettings().checksumPacing > 0) {
        DeviceInfo extended {};
        if (ReadExtendedDeviceInfo(extended))
            info = extended;
    }
    // A refused extended reply has already changed the plate.
    return !refused;
}

// The purges around the exchange keep stale bytes out of this reply and its leftovers out of the
// next command; a reply shorter than 24 bytes fails.
bool CUsbDevice::ReadDeviceInfo(DeviceInfo& info)
{
    std::uint8_t reply[informationReplyLength] = {};
    Purge();
    const int read = Transact(&PlateCommand::Information, 1, reply, informationReplyLength).bytesRead;
    Purge();
    return read >= informationReplyLength && TakeDeviceInfo(reply + informationFieldsOffset, info);
}

bool CUsbDevice::ReadExtendedDeviceInfo(DeviceInfo& info)
{
    extendedInfoUnsupported = false;
    std::uint8_t reply[extendedReplyLength] = {};
    Purge();
    const int read = Transact(&PlateCommand::ExtendedInformation, 1, reply, extendedReplyLength).bytesRead;
    Purge();
    if (read < extendedReplyLength)
        return false;
    // Example: bytes 1-2 of 0x70 0x00 give layout 112, inside 110-119, so the plate is marked as
    // having no extended information and the basic block stands.
    const int layout = word(reply + 1);
    if (layout >= unsupportedLow && layout <= unsupportedHigh) {
        extendedInfoUnsupported = true;
        return false;
    }
    return TakeDeviceInfo(reply + extendedFieldsOffset, info);
}

// Takes the fields into info and into the plate itself (sample rate, serial, signals, calibration,
// payload length); a signal count outside 1 to TalvonMaxChannels refuses the plate before any
// field is taken.
bool CUsbDevice::TakeDeviceInfo(const std::uint8_t* fields, DeviceInfo& info)
{
    // fields: version (2 bytes), EPROM length (2), sampling rate (2), signals (1), serial (16).
    const int reportedSignals = fields[6];
    if (reportedSignals < 1 || reportedSignals > TalvonMaxChannels) {
        LogMessage("ERROR: %s reports %d signals, expected 1 to %d; device refused", serial, reportedSignals, TalvonMaxChannels);
        refused = true;
        return false;
    }
    info.version = static_cast<std::uint16_t>(word(fields));
    info.versionLow = fields[0];
    info.versionHigh = fields[1];
    // The sync flags come from the plate's own state, not from the reply.
    info.syncMaster = syncMaster ? 1 : 0;
    info.synchronized = synchronized ? 1 : 0;
    const int sampling = word(fields + 4);
    // A reported rate of 391 is stored as 390.
    info.sampling = sampling == 391 ? 390 : sampling;
    sampleRate = info.sampling;
    std::memcpy(info.serial, fields + 7, TalvonSerialLength);
    // Trailing spaces of the 16-byte serial become terminators, so AB12 padded with spaces reads
    // as AB12.
    for (int i = TalvonSerialLength - 1; i >= 0 && info.serial[i] == ' '; --i)
        info.serial[i] = '\0';
    info.serial[TalvonSerialLength] = '\0';
    signals = reportedSignals;
    // The EPROM length field sizes the calibration read; a plate without a parsable matrix fails
    // here and is refused.
    if (!ReadEprom(word(fields + 2), info))
        return false;
    info.channelCount = channelCount;
    // Example: 6 signals give 13 bytes in traditional mode (sequence byte plus 12) and 14 in
    // checksummed mode (sequence word plus 12).
    payloadLength = 2 * signals + (checksummed ? 2 : 1);
    return true;
}

bool CUsbDevice::ReadEprom(int length, DeviceInfo& info)
{
    // Two spare zero bytes keep the text terminated even when the plate sends all length bytes; a
    // short or failed read is left for the calibration parser to judge.
    eprom.reset(new char[static_cast<std::size_t>(length) + 2]());
    Purge();
    Transact(&PlateCommand::Eprom, 1, reinterpret_cast<std::uint8_t*>(eprom.get()), length);
    Purge();
    return TakeCalibration(info);
}

// Parses the dimensions and calibration matrix from the EPROM text; zero parsed rows refuse the
// plate.
bool CUsbDevice::TakeCalibration(DeviceInfo& info)
{
    ParseDimensions(*this, info);
    const int rows = ParseCalibrationMatrix(*this, info);
    if (rows == 0) {
        LogMessage("ERROR: %s has no calibration matrix; device refused", serial);
        refused = true;
    }
    return rows > 0;
}

bool CUsbDevice::SetSyncMode(bool isMaster)
{
    // A plate that cannot sync counts as set, without a command being sent.
    if (!syncCapable)
        return true;
    // A two-byte command, SyncMode followed by the role; only an acknowledgement counts as
    // success.
    const std::uint8_t command[2] = {PlateCommand::SyncMode, isMaster ? PlateCommand::SyncMaster : PlateCommand::SyncSlave};
    std::uint8_t reply = 0;
    Transact(command, 2, &reply, 1);
    Purge();
    return reply == PlateCommand::Acknowledged;
}

void CUsbDevice::EnterTraditionalMode()
{
    // Traditional frames carry one sequence byte before the 2-byte signals, hence 2 * signals + 1.
    checksummed = false;
    payloadLength = 2 * signals + 1;
    traditionalDecoder.Configure(serial, payloadLength);
}

void CUsbDevice::EnterChecksummedMode(int pacing, DWORD readMs, DWORD writeMs)
{
    // Checksummed frames carry a 16-bit sequence word, hence 2 * signals + 2; the wire length adds
    // the framing the decoder expects.
    const int payload = 2 * signals + 2;
    const int wireLength = CChecksumFrameDecoder::WireLength(payload);
    LogDiagnostic("DIAG: Enabled device %s checksum mode: pacing=%d, frame length=%d", serial, pacing, wireLength);
    checksummed = true;
    payloadLength = payload;
    checksumDecoder.Configure(serial, payload, wireLength);
    FT_SetChars(handle, burstEnd, 1, 0, 0);
    // Room for a whole burst of frames, each with its delimiter, in 64-byte USB packets.
    SetUsbBufferSizes(((wireLength + 1) * pacing + 62) / 62 * 64);
    SetTimeouts(readMs, writeMs);
    Purge();
}

bool CUsbDevice::JoinSync(bool capable, bool asMaster)
{
    // Success makes the plate synchronized, and as master also marks it master; a refused mode
    // clears synchronized but leaves syncMaster as it was.
    syncCapable = capable;
    synchronized = SetSyncMode(asMaster);
    if (synchronized && asMaster)
        syncMaster = true;
    return synchronized;
}

bool CUsbDevice::StopStreaming()
{
    // A plate without a port has nothing to stop.
    if (!handle)
        return true;
    Purge();
    bool stopped = true;
    // Replies to the first three sends are not judged; from the fourth on, the first reply that is
    // not an acknowledgement ends the loop with false, so true needs sends 4 to 32 all
    // acknowledged.
    for (int send = 1; send <= stopSends; ++send) {
        std::uint8_t reply = 0;
        Transact(&PlateCommand::Stop, 1, &reply, 1);
        if (send > stopSendsUnjudged && reply != PlateCommand::Acknowledged) {
            stopped = false;
            break;
        }
    }
    Purge();
    return stopped;
}

// The data stream.

int CUsbDevice::ReadData()
{
    // Returns a negative driver code on error, 0 when the port had nothing to read, and 1 after
    // new port bytes or any playback pass, decoded yet or not; a plate without a payload length
    // reads nothing.
    if (payloadLength < 1)
        return 0;
    if (playbackPlate) {
        const int result = ReadPlaybackRecord();
        if (result < 0)
            return result;
    } else {
        const int result = ReadPort();
        if (result <= 0)
            return result;
    }
    // Decoding waits for five payloads' worth: with 13-byte payloads, 65 bytes must be in rawRing.
    if (rawRing.Count() >= payloadsBeforeDecoding * payloadLength) {
        if (checksummed)
            checksumDecoder.Decode(rawRing, decodedRing);
        else
            traditionalDecoder.Decode(rawRing, decodedRing);
    }
    return 1;
}

int CUsbDevice::ReadPort()
{
    // Asks the driver how many bytes wait; a count above INT_MAX is capped, and a driver error
    // becomes its negated status, returned after any empty pass is recorded.
    DWORD waiting = 0;
    const FT_STATUS status = FT_GetQueueStatus(handle, &waiting);
    int available = static_cast<int>(std::min<DWORD>(waiting, INT_MAX));
    if (status != FT_OK) {
        LogMessage("ERROR: FT_GetQueueStatus returned %d for %s", static_cast<int>(status), serial);
        available = -static_cast<int>(status);
    }
    // A pass without data is recorded too, so that the plates' records stay paired by pass.
    if (available == 0 && recording)
        WriteRecordingRecord(0, nullptr);
    if (available <= 0)
        return available;
    // More bytes than rawRing can hold are read only up to its free space less two, leaving the
    // rest in the driver's queue; a ring with fewer than three free bytes fails the read.
    if (available > rawRing.FreeSpace()) {
        available = rawRing.FreeSpace() - 2;
        if (available < 1) {
            LogMessage("ERROR: Buffer data size %d is less than 1 for %s", available, serial);
            return -1;
        }
    }
    LogTrace("TRACE: %s has %d bytes avail", serial, available);
    staging.GrowTo(static_cast<std::uint32_t>(available));
    // A read that finds nothing despite the reported count is tried once more before its result is
    // used.
    int result = ReadStaging(available);
    if (result == 0) {
        LogMessage("NOTE: %s port said %d bytes avail, but read zero. Re-reading", serial, available);
        result = ReadStaging(available);
    }
    // The bytes are recorded before they are checked, so the file holds each read as it came from
    // the port.
    if (recording && result >= 0)
        WriteRecordingRecord(static_cast<std::uint32_t>(result), staging.Data());
    if (result > static_cast<int>(staging.Size())) {
        LogMessage("ERROR: %s port read %d bytes into a %d byte buffer", serial, result, static_cast<int>(staging.Size()));
        return -1;
    }
    if (result < 0)
        return result;
    // Only a read that fits staging reaches the ring.
    rawRing.Write(staging.Data(), result);
    return 1;
}

int CUsbDevice::ReadStaging(int length)
{
    // Returns the bytes read, or the negated driver status when the read fails.
    DWORD read = 0;
    const FT_STATUS status = FT_Read(handle, staging.Data(), static_cast<DWORD>(length), &read);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_Read returned %d for %s", static_cast<int>(status), serial);
        return -static_cast<int>(status);
    }
    return static_cast<int>(std::min<DWORD>(read, INT_MAX));
}

void CUsbDevice::ResetBuffers()
{
    // Both rings and both decoders are emptied together, so no decoder keeps partial state for
    // bytes that are gone.
    rawRing.Clear();
    decodedRing.Clear();
    checksumDecoder.Clear();
    traditionalDecoder.Clear();
}

int CUsbDevice::DecodedSamples() const
{
    // Whole payloads waiting in decodedRing; leftover bytes of a partial payload are not counted.
    return payloadLength < 1 ? 0 : decodedRing.Count() / payloadLength;
}

int CUsbDevice::ProcessSamples(double* out)
{
    // Requests from other threads are applied here, on the reading thread, before the next sample
    // is made.
    if (requestsWaiting)
        ApplyRequests();
    // Pending fill samples count as available even when decodedRing is empty.
    if (DecodedSamples() + PendingFillCount() < 1)
        return 0;
    frame.GrowTo(static_cast<std::uint32_t>(payloadLength));
    const bool warm = lowpassWarmup > 0;
    const bool lowpass = lowpassWindow > 0;
    // A frame that CheckTraditionalSequence finds after a gap is put back and the loop turns; that
    // turn emits a fill sample instead, and the frame is read again once every fill has gone out.
    do {
        if (PendingFillCount() > 0) {
            FillMissingSamples(out);
            return channelCount;
        }
        if (decodedRing.Count() < payloadLength)
            return 0;
        decodedRing.Read(payloadLength, frame.Data());
    } while (!checksummed && TheDeviceSettings().seqNumChecking && CheckTraditionalSequence());
    if (checksummed)
        CheckChecksumSequence();

    // Values go into the history only while a lowpass is on or warming up, and never during a
    // one-shot zero, so a one-shot zero sees unfiltered values.
    const bool keep = autozeroMode != ZeroingMode::OneShot && (warm || lowpass);
    // The payload's sequence field is 1 byte in traditional frames and 2 in checksummed ones; the
    // raw words follow it.
    const int rawOffset = checksummed ? 2 : 1;
    const std::uint8_t* rawBytes = frame.Data() + rawOffset;
    // rawCount is bounded by the signals, the channel limit and the words the payload holds, so a
    // short payload cannot read past frame.
    const int rawCount = std::min({signals, static_cast<int>(TalvonMaxChannels), (payloadLength - rawOffset) / 2});
    double raw[TalvonMaxChannels];
    for (int j = 0; j < rawCount; ++j)
        raw[j] = word(rawBytes + 2 * j) - rawZero;
    // Each channel's sum runs in the order j = 0, 1, ...; four channels go side by side in
    // registers, so that their sums overlap instead of each waiting for its last addition. The
    // rows past channelCount are computed and dropped: the matrix has rows for every channel.
    static_assert(TalvonMaxChannels % 4 == 0, "channels are calibrated four at a time");
    double values[TalvonMaxChannels];
    for (int i = 0; i < channelCount; i += 4) {
        double v0 = -zero[i];
        double v1 = -zero[i + 1];
        double v2 = -zero[i + 2];
        double v3 = -zero[i + 3];
        for (int j = 0; j < rawCount; ++j) {
            v0 += raw[j] * matrix[i][j];
            v1 += raw[j] * matrix[i + 1][j];
            v2 += raw[j] * matrix[i + 2][j];
            v3 += raw[j] * matrix[i + 3][j];
        }
        values[i] = v0;
        values[i + 1] = v1;
        values[i + 2] = v2;
        values[i + 3] = v3;
    }
    // The window is capped at the history's rows and averages the rows ending at historyIndex: a
    // window of 3 at index 0 takes rows 0, HistoryRows - 1 and HistoryRows - 2.
    const int window = std::min(lowpassWindow, HistoryRows);
    for (int i = 0; i < channelCount; ++i) {
        double value = values[i];
        // While warming, each value is stored but left unaveraged; once warm, it is replaced by
        // the window's mean.
        if (keep) {
            history[historyIndex][i] = value;
            if (!warm) {
                double sum = 0;
                for (int back = 0; back < window; ++back)
                    sum += history[(historyIndex - back + HistoryRows) % HistoryRows][i];
                value = sum / window;
            }
        }
        out[i] = value;
        lastValues[i] = value;
    }

    // Zeroing sees the values after the zero offset and any averaging; AccumulateZero adds the
    // offset back.
    Zero(out);

    // Warm-up lasts HistoryRows samples after a window change, and each of them returns 0, so the
    // caller gets no sample while the history fills.
    if (warm) {
        --lowpassWarmup;
        historyIndex = (historyIndex + 1) % HistoryRows;
        return 0;
    }
    if (lowpass)
        historyIndex = (historyIndex + 1) % HistoryRows;
    return channelCount;
}

bool CUsbDevice::CheckTraditionalSequence()
{
    // Judges a traditional frame's sequence byte: true means the frame was put back because
    // samples are missing before it.
    const int previous = sequence;
    const std::uint8_t previousByte = lastSequenceByte;
    const std::uint8_t byte = frame.Data()[0];
    const int now = UpdateSequence(byte);
    const int gap = now - previous;
    // During the hold-off after a fill period, gaps are counted down but not judged.
    if (gapHoldOff > 0) {
        --gapHoldOff;
    } else if (gap > 1 && previous != 0 && rollovers > 0) {
        LogDiagnostic("DIAG: %s missing %d sequences: currentSeqNumber=%d, nowSeqNumber=%d, newSeqNumPeek=%d, prevSeqNumPeek=%d",
            syncMaster ? "Master" : "Slave", gap - 1, previous, now, byte, previousByte);
        // The frame comes again once the gap is filled; the fills and its second pass advance the
        // sequence by the gap, so this pass must not.
        lastSequenceByte = static_cast<std::uint8_t>(byte - 1);
        // Example: sequence 100 and a frame that makes it 104 give a gap of 4: sequence goes back
        // to 100, three fills follow as 101 to 103, and the frame read again steps from byte - 1
        // to byte, reaching 104.
        sequence = previous;
        pendingFill += gap - 1;
        // The fill period starts once per run of gaps, at fillSeconds of samples; later gaps
        // during it only add fills.
        if (!filling) {
            filling = true;
            fillCountdown = static_cast<int>(sampleRate * fillSeconds);
        }
        decodedRing.PutBack(payloadLength);
        return true;
    } else if (filling && --fillCountdown <= 0) {
        // A fill period that ran out without a new gap is followed by the hold-off.
        fillCountdown = 0;
        gapHoldOff = gapHoldOffFrames;
        filling = false;
    }
    return false;
}

void CUsbDevice::CheckChecksumSequence()
{
    // The first two bytes of a checksummed payload are its sequence word; a mismatch is only
    // logged, never filled.
    const int number = word(frame.Data());
    if (TheDeviceSettings().logSeqNumbers)
        LogMessage("INFO: %s checksum seq number = %d", serial, number);
    if (lastChecksumSequence != 0) {
        // Example: after 65535 a 0 becomes 65536, one step on; after 1999 a 0 is accepted as a
        // sync rollover; after 10 a 12 is logged as expecting 11. A last value of 0 skips the
        // check, as for the first frame.
        const int extended = number < lastChecksumSequence ? number + checksumSequenceWrap : number;
        const int expected = (lastChecksumSequence + 1) % checksumSequenceWrap;
        const bool syncRollover = expected == checksumSyncPeriod && (extended == checksumSequenceWrap || extended == 0);
        if (std::abs(extended - lastChecksumSequence) != 1 && !syncRollover)
            LogMessage("ERROR: %s expected checksum seq value of %d, got %d", serial, expected, extended);
    }
    lastChecksumSequence = number;
}

int CUsbDevice::UpdateSequence(std::uint8_t byte)
{
    // Turns the 8-bit sequence byte into a running count; nothing is counted until the first
    // rollover, so sequence stays 0 before it.
    const int last = lastSequenceByte;
    int step = byte - last;
    if (byte < last) {
        // A step back from above 210 is an 8-bit wrap: 250 then 3 gives 3 - 250 + 256 = 9.
        if (last > wrapThreshold) {
            step += 256;
            ++wraps;
        } else {
            const char* role = syncMaster ? " - master" : "";
            if (last >= rolloverPeriod)
                LogDiagnostic("DIAG: late rollover value of %d from %s%s", last, serial, role);
            // A step back from 210 or below is a sync rollover, and the step is measured modulo
            // rolloverPeriod.
            step = byte - last + rolloverPeriod;
            if (step < 0)
                LogDiagnostic("DIAG: diff value %d less than zero", step);
            wraps = 0;
            // The first rollover only starts the count, with a step of 0.
            if (rollovers == 0) {
                LogDiagnostic("DIAG: first rollover for %s%s", serial, role);
                step = 0;
            } else {
                // On a slave, a rollover 2 to 4 steps on records the missed samples as fills and
                // counts this frame as one step; the fills go out after this frame.
                if (!syncMaster && step >= 2 && step <= 4) {
                    pendingFill += step - 1;
                    LogDiagnostic("DIAG: Setting seq filling for slave by %d to now %d", step - 1, pendingFill);
                    step = 1;
                }
                if (step == 1)
                    LogDiagnostic("DIAG: rollover for device %s @ current seq %d/%d", serial, sequence, sequence + 1);
                else
                    LogDiagnostic("DIAG: rollover for device %s @ current seq %d/%d *** %d", serial, sequence, sequence + step, step);
            }
            ++rollovers;
        }
    }
    // A step that is a multiple of 32 is divided by 32, so 64 counts as 2 and 0 stays 0.
    if (step % 32 == 0)
        step /= 32;
    lastSequenceByte = byte;
    if (rollovers > 0)
        sequence += step;
    return sequence;
}

int CUsbDevice::PendingFillCount() const
{
    // Fills exist only for traditional frames with sequence checking on.
    return TheDeviceSettings().seqNumChecking && !checksummed && pendingFill > 0 ? pendingFill : 0;
}

void CUsbDevice::FillMissingSamples(double* out)
{
    // A fill repeats the last values sent and advances the sequence by one.
    if (pendingFill <= 0)
        return;
    std::copy(lastValues, lastValues + channelCount, out);
    --pendingFill;
    ++sequence;
}

// Zeroing.

bool CUsbDevice::EnableAutozero(bool on)
{
    // Returns false when the state is already as asked; otherwise a mode request waits for the
    // reading thread, replacing any one not yet applied.
    CSingleLock guard(&zeroStateLock, true);
    if (on == autozeroEnabled)
        return false;
    autozeroEnabled = on;
    requestedZeroMode = on ? ZeroingMode::Automatic : ZeroingMode::Off;
    requestsWaiting = true;
    return true;
}

void CUsbDevice::ZeroNow()
{
    CSingleLock guard(&zeroStateLock, true);
    // A one-shot request replaces any waiting mode request.
    requestedZeroMode = ZeroingMode::OneShot;
    requestsWaiting = true;
}

void CUsbDevice::SetLowpassWindow(int n)
{
    // An n outside 1 to 19 is remembered as 0, so the same valid n twice, or 0 after an
    // out-of-range n, sends no new request.
    CSingleLock guard(&zeroStateLock, true);
    if (n == lowpassAskedFor)
        return;
    lowpassAskedFor = n >= 1 && n <= lowpassLongest ? n : 0;
    requestedLowpass = n;
    requestsWaiting = true;
}

int CUsbDevice::ZeroingState() const
{
    CSingleLock guard(&zeroStateLock, true);
    return ZeroingStateLocked();
}

int CUsbDevice::ZeroingStateLocked() const
{
    // A waiting request has already cleared zeroDone as far as the caller can tell.
    if (requestedZeroMode)
        return *requestedZeroMode == ZeroingMode::Off ? AutozeroOff : AutozeroRunning;
    // Without a waiting request, a finished zero reports done before the mode is looked at.
    if (zeroDone)
        return AutozeroDone;
    return autozeroMode == ZeroingMode::Off ? AutozeroOff : AutozeroRunning;
}

double CUsbDevice::ZeroNoise(int channel) const
{
    CSingleLock guard(&zeroStateLock, true);
    // The noise is given only once zeroing is done and for a channel in range; otherwise
    // NoiseNotZeroed.
    if (ZeroingStateLocked() != AutozeroDone || channel < 0 || channel >= TalvonMaxChannels)
        return NoiseNotZeroed;
    return noise[channel];
}

void CUsbDevice::ApplyRequests()
{
    // Both kinds of request are taken and cleared in one locked step, so a request made meanwhile
    // waits for the next sample.
    CSingleLock guard(&zeroStateLock, true);
    requestsWaiting = false;
    if (requestedZeroMode)
        ArmZeroing(*requestedZeroMode);
    if (requestedLowpass != noRequest)
        ApplyLowpassWindow(requestedLowpass);
    requestedZeroMode.reset();
    requestedLowpass = noRequest;
}

void CUsbDevice::ArmZeroing(ZeroingMode mode)
{
    // Example: at 1000 Hz a one-shot window is 750 samples and an automatic one 3500.
    zeroWindow = static_cast<int>(sampleRate * (mode == ZeroingMode::OneShot ? oneShotSeconds : autozeroSeconds));
    autozeroMode = mode;
    zeroDone = false;
    RestartZeroWindow();
}

void CUsbDevice::ApplyLowpassWindow(int n)
{
    // Any change empties the history and restarts warm-up; an out-of-range n leaves the filter off
    // with warm-up at -1.
    std::memset(history, 0, sizeof history);
    historyIndex = 0;
    lowpassWindow = 0;
    lowpassWarmup = -1;
    if (n >= 1 && n <= lowpassLongest) {
        lowpassWindow = n;
        lowpassWarmup = HistoryRows;
    }
}

void CUsbDevice::Zero(const double* values)
{
    // Automatic zeroing needs a force channel in range; it gathers only while that channel reads
    // below 40, and a loaded sample restarts a window already begun.
    if (autozeroMode == ZeroingMode::Automatic && fzIndex >= 0 && fzIndex < channelCount) {
        if (values[fzIndex] >= unloadedFz) {
            // An empty window is already in its starting state.
            if (zeroCount > 0)
                RestartZeroWindow();
        } else if (AccumulateZero(values)) {
            CSingleLock guard(&zeroStateLock, true);
            zeroDone = true;
        }
    } else if (autozeroMode == ZeroingMode::OneShot && AccumulateZero(values)) {
        CSingleLock guard(&zeroStateLock, true);
        // A finished one-shot returns to automatic zeroing if it is enabled, otherwise to off.
        autozeroMode = autozeroEnabled ? ZeroingMode::Automatic : ZeroingMode::Off;
        zeroDone = true;
    }
}

bool CUsbDevice::AccumulateZero(const double* values)
{
    // Works on the unzeroed values, values plus the current zero; returns true when a window has
    // completed and a new zero is set.
    const int channels = std::min(channelCount, static_cast<int>(TalvonMaxChannels));
    bool accepted = true;
    // The window's first sample sets min and max and is always accepted.
    if (zeroCount == 0) {
        for (int i = 0; i < channels; ++i)
            zeroMin[i] = zeroMax[i] = values[i] + zero[i];
    } else {
        double spread = 0.0;
        for (int i = 0; i < channels; ++i) {
            const double unzeroed = values[i] + zero[i];
            zeroMin[i] = std::min(zeroMin[i], unzeroed);
            zeroMax[i] = std::max(zeroMax[i], unzeroed);
            spread = std::max(spread, zeroMax[i] - zeroMin[i]);
        }
        // A sample is accepted while every channel's min-to-max spread stays under 128; more than
        // zeroWindow / 4 rejections in a row, 188 for a 750-sample window, restart the window.
        accepted = spread < rejectedSpread;
        // The rejected sample stays in the spread, so a spike rejects the window until it starts over.
        if (!accepted && ++zeroRejects > zeroWindow / 4)
            RestartZeroWindow();
    }
    if (accepted) {
        for (int i = 0; i < channels; ++i)
            zeroSum[i] += values[i] + zero[i];
        ++zeroCount;
        zeroRejects = 0;
    }
    // The window completes after zeroWindow + 1 accepted samples, 751 for a window of 750.
    if (zeroCount <= zeroWindow || zeroCount <= 0)
        return false;
    // The noise is read on other threads; the zero only here.
    CSingleLock guard(&zeroStateLock, true);
    // The new zero is the window's mean, and the noise its min-to-max range, per channel.
    for (int i = 0; i < channels; ++i) {
        zero[i] = zeroSum[i] / zeroCount;
        noise[i] = std::fabs(zeroMax[i] - zeroMin[i]);
    }
    RestartZeroWindow();
    return true;
}

void CUsbDevice::RestartZeroWindow()
{
    // The window restarts with no samples and no rejections; zero and noise keep their last
    // values.
    std::fill(zeroSum, zeroSum + TalvonMaxChannels, 0.0);
    std::fill(zeroMin, zeroMin + TalvonMaxChannels, 0.0);
    std::fill(zeroMax, zeroMax + TalvonMaxChannels, 0.0);
    zeroCount = 0;
    zeroRejects = 0;
}

// Recording and playback files.

void CUsbDevice::WriteRecordingRecord(std::uint32_t length, const std::uint8_t* bytes)
{
    // Each record is a 4-byte tick, a 4-byte length and the bytes, in host byte order; nothing is
    // written when no file is open.
    CSingleLock guard(&fileLock, true);
    if (!dataFile)
        return;
    const std::uint32_t tick = DeviceClock::Current().TickCount();
    std::fwrite(&tick, sizeof tick, 1, dataFile);
    std::fwrite(&length, sizeof length, 1, dataFile);
    if (length > 0)
        std::fwrite(bytes, 1, length, dataFile);
}

int CUsbDevice::ReadPlaybackRecord()
{
    // Returns the record's length, or 0 when not playing, not yet due, or at the end.
    CSingleLock guard(&fileLock, true);
    if (!playback || !dataFile || playbackEnded)
        return 0;
    const DWORD now = DeviceClock::Current().TickCount();
    // The signed difference keeps the due test right across a wrap of the tick count.
    if (nextDueTick != 0 && static_cast<std::int32_t>(now - nextDueTick) < 0)
        return 0;
    // Only a record header that cannot be read whole is the end: a record of length 0 is a
    // read that found nothing.
    std::uint32_t fields[2] = {};
    if (std::fread(fields, sizeof fields, 1, dataFile) != 1) {
        EndOfPlayback();
        return 0;
    }
    const std::uint32_t tick = fields[0];
    const std::uint32_t length = fields[1];
    // A length over 1 MiB or past the file's end ends playback, logged once per file.
    if (!RecordFits(length)) {
        if (!corruptRecordLogged)
            LogMessage("ERROR: %s playback record of %u bytes runs past the end of %s, taken as its end", serial, length, dataPath);
        corruptRecordLogged = true;
        EndOfPlayback();
        return 0;
    }
    if (!ReadRecordBytes(length)) {
        EndOfPlayback();
        return 0;
    }
    // passDelivered records whether this pass over the file gave any bytes, for the loop test in
    // EndOfPlayback.
    passDelivered = passDelivered || length > 0;
    const DWORD gap = tick - lastRecordTick;
    // The gap between this record's tick and the one before sets when the next record is due:
    // ticks 1000 then 1016 make it due 16 ms after now; the first record, or a gap over 10 s, sets
    // no wait.
    nextDueTick = lastRecordTick != 0 && gap <= longestPlaybackGapMs ? now + gap : now;
    lastRecordTick = tick;
    return static_cast<int>(length);
}

bool CUsbDevice::RecordFits(std::uint32_t length)
{
    // Uses the size measured at open and the current position; a failed ftell counts as not
    // fitting.
    const long at = std::ftell(dataFile);
    return length <= longestPlaybackRecord && at >= 0 && static_cast<long long>(length) <= playbackFileSize - at;
}

bool CUsbDevice::ReadRecordBytes(std::uint32_t length)
{
    // Recorded reads fit the ring as the live plate's did; bytes of a record that does not are
    // dropped rather than overwrite what waits for decoding.
    const std::uint32_t kept = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(std::max(rawRing.FreeSpace(), 0)));
    // Copies up to the ring's free space in 4096-byte chunks; a short file read fails the record.
    std::uint8_t chunk[playbackChunk];
    for (std::uint32_t done = 0; done < kept;) {
        const std::size_t wanted = std::min<std::size_t>(sizeof chunk, kept - done);
        if (std::fread(chunk, 1, wanted, dataFile) != wanted)
            return false;
        rawRing.Write(chunk, static_cast<int>(wanted));
        done += static_cast<std::uint32_t>(wanted);
    }
    // The dropped tail is skipped in the file so the next record header is read from its own
    // place.
    if (kept < length) {
        LogMessage("ERROR: %s playback record of %u bytes does not fit the buffer, %u bytes dropped", serial, length, length - kept);
        return std::fseek(dataFile, static_cast<long>(length - kept), SEEK_CUR) == 0;
    }
    return true;
}

void CUsbDevice::EndOfPlayback()
{
    // Clears the timing so that the next pass, if any, starts without a wait.
    lastRecordTick = nextDueTick = 0;
    // A loop over a file that delivers nothing would read it again and again without a pause.
    if (loopPlayback && passDelivered) {
        std::rewind(dataFile);
        passDelivered = false;
        return;
    }
    if (loopPlayback)
        LogMessage("NOTE: %s playback file %s holds no data to loop, playback ended", serial, dataPath);
    playbackEnded = true;
}

DWORD CUsbDevice::PlaybackDueIn()
{
    // INFINITE when no record will come, 0 when one is due now, else the milliseconds left.
    CSingleLock guard(&fileLock, true);
    if (!playback || !dataFile || playbackEnded)
        return INFINITE;
    if (nextDueTick == 0)
        return 0;
    const std::int32_t left = static_cast<std::int32_t>(nextDueTick - DeviceClock::Current().TickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool CUsbDevice::OpenRecordFile(const std::string& path, bool append)
{
    // Any earlier file, recording or playback, is closed first.
    CSingleLock guard(&fileLock, true);
    CloseDataFile();
    // A path that does not fit dataPath with its terminator is refused.
    if (path.size() >= sizeof dataPath) {
        LogMessage("ERROR: the recording path %s is too long", path.c_str());
        return false;
    }
    std::snprintf(dataPath, sizeof dataPath, "%s", path.c_str());
    // append continues an existing file; otherwise the file is created empty.
    dataFile = std::fopen(dataPath, append ? "ab" : "wb");
    if (!dataFile) {
        LogMessage("ERROR: cannot create the recording file %s for %s", dataPath, serial);
        return false;
    }
    recording = true;
    return true;
}

bool CUsbDevice::OpenPlaybackFile(const std::string& path, bool loop, bool checksummedFrames, int frameLength)
{
    // Opens the file for reading and measures its size; the frame settings below are applied even
    // when the open fails.
    bool opened = false;
    {
        CSingleLock guard(&fileLock, true);
        CloseDataFile();
        std::snprintf(dataPath, sizeof dataPath, "%s", path.c_str());
        dataFile = path.size() < sizeof dataPath ? std::fopen(dataPath, "rb") : nullptr;
        opened = dataFile && std::fseek(dataFile, 0, SEEK_END) == 0;
        if (opened) {
            playbackFileSize = std::ftell(dataFile);
            std::rewind(dataFile);
            playback = true;
            loopPlayback = loop;
        }
    }
    checksummed = checksummedFrames;
    // A refused plate keeps its payload length; others get the length for the recorded frame type.
    if (!refused)
        payloadLength = 2 * signals + (checksummed ? 2 : 1);
    traditionalDecoder.Configure(serial, payloadLength);
    traditionalDecoder.Clear();
    // The checksum decoder is configured only for checksummed recordings.
    if (checksummed)
        checksumDecoder.Configure(serial, payloadLength, frameLength);
    return opened;
}

bool CUsbDevice::IsRecording()
{
    CSingleLock guard(&fileLock, true);
    return recording && dataFile;
}

void CUsbDevice::CloseDataFile()
{
    // Stops recording and playback and clears their timing and end flags whether or not a file was
    // open.
    CSingleLock guard(&fileLock, true);
    loopPlayback = playback = recording = false;
    nextDueTick = lastRecordTick = 0;
    playbackEnded = corruptRecordLogged = passDelivered = false;
    if (dataFile) {
        std::fclose(dataFile);
        dataFile = nullptr;
    }
}
