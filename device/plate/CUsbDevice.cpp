/*
 * Drives one force plate through the FTDI D2XX driver, or replays a recorded one. Open sets up the
 * port and stops and resets the plate. QueryDeviceInfo then reads the plate's identity, EPROM text
 * and calibration, and an Enter...Mode call or UseRecordedFrameFormat fixes the payload length and
 * the decoder. ReadData moves port or playback bytes into rawRing, where a decoder turns them into
 * whole payloads in decodedRing. ProcessSamples takes one payload at a time, checks its sequence
 * number, and turns its raw words into conditioned channel values through the calibration matrix.
 */
#include "CUsbDevice.h"

#include "CalibrationText.h"
#include "DeviceClock.h"
#include "PlateCommands.h"
#include "SyncApi.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The preset of the stop handshake: still there when the plate said nothing.
constexpr std::uint8_t unanswered = 0xC9;

// The information reply is one leading byte and 23 field bytes (2 + 2 + 2 + 1 + 16); the extended
// reply has three leading bytes before the same fields, 26 in all.
constexpr int informationReplyLength = 24;
constexpr int extendedReplyLength = 26;
constexpr int informationFieldsOffset = 1;
constexpr int extendedFieldsOffset = 3;
// Bytes 1-2 of the extended reply in this range: the plate has no extended information.
constexpr int unsupportedLow = 110;
constexpr int unsupportedHigh = 119;

constexpr DWORD plateBaudRate = 1500000;
constexpr UCHAR plateLatencyMs = 2;
constexpr DWORD resetPipeRetries = 100;
constexpr DWORD outTransferSize = 64;
constexpr DWORD lowestTimeoutMs = 20;
// The converter hands a burst of checksummed frames to the host at once when it sees this.
constexpr UCHAR burstEnd = 0x7C;

// Stop is sent at most 32 times. StopStreaming does not judge the first three replies, and Open
// gives up on a silent plate from the sixth send on.
constexpr int stopSends = 32;
constexpr int stopSendsUnjudged = 3;
constexpr int silentStopSends = 6;
constexpr int resetSends = 3;
constexpr DWORD settleAfterSetUpMs = 15;
constexpr DWORD settleAfterStopMs = 300;

// The decoders wait for this many payloads' worth of bytes, so that decoding runs in bursts.
constexpr int payloadsBeforeDecoding = 5;
// Raw words are centred on 0x8000: 0x8010 becomes 16 and 0x7FF0 becomes -16.
constexpr int rawZero = 0x8000;
// Checksummed sequence numbers are two bytes, so they wrap at 65536; 2000 is the expected value at
// which a jump to zero is let pass.
constexpr int checksumSequenceWrap = 65536;
constexpr int checksumSyncPeriod = 2000;


// Reads a little-endian 16-bit value: {0x34, 0x12} gives 0x1234.
int word(const std::uint8_t* bytes)
{
    return bytes[0] | (bytes[1] << 8);
}

} // namespace

// Construction and state.

CUsbDevice::CUsbDevice(const DeviceContext& context) : context(context)
{
    ResetState();
}

// Builds a playback plate: no port is opened, and the identity comes from info and the EPROM text.
// payloadLength is set only when that text yields a calibration matrix, so a plate without one
// stays idle in ReadData.
CUsbDevice::CUsbDevice(const DeviceContext& context, DeviceInfo& info, int signalCount, const char* epromText)
    : context(context)
{
    ResetState();
    playbackPlate = true;
    identity.sampleRate = info.sampling;
    std::memcpy(identity.serial, info.serial, TalvonSerialLength);
    // memcpy copies a fixed width, so the terminator is set by hand.
    identity.serial[TalvonSerialLength] = '\0';
    identity.synchronized = info.synchronized != 0;
    identity.syncMaster = info.syncMaster != 0;
    identity.signals = signalCount;
    const std::size_t length = epromText ? std::strlen(epromText) : 0;
    // The block is zero-filled, so the copied text always ends in a null, and a null epromText
    // gives an empty string.
    eprom.reset(new char[length + 1]());
    if (length > 0)
        std::memcpy(eprom.get(), epromText, length);
    if (TakeCalibration(info))
        decoding.payloadLength = 2 * identity.signals + 1;
}

CUsbDevice::~CUsbDevice()
{
    CloseHandles();
}

// Closes the data file, the port and the receive event, and frees the EPROM text; handles that are
// already null are skipped, so this can run twice.
void CUsbDevice::CloseHandles()
{
    CloseDataFile();
    if (port.handle) {
        FT_Close(port.handle);
        port.handle = nullptr;
    }
    eprom.reset();
    if (port.rxEvent) {
        CloseHandle(port.rxEvent);
        port.rxEvent = nullptr;
    }
}

void CUsbDevice::ResetState()
{
    // Handles are closed before port is cleared, or they would be lost without being closed.
    CloseHandles();
    identity = {};
    decoding = {};
    frameSequence.Clear();
    port = {};
    rawRing.Clear();
    decodedRing.Clear();
    traditionalDecoder.Configure("", 0);
    traditionalDecoder.Clear();
    checksumDecoder.Configure("", 0, 0);
    checksumDecoder.Clear();
    conditioning.Reset();
    dataFile.Reset();
    playbackPlate = false;
    // Creates a new auto-reset receive event, unsignalled, since the old one was closed above.
    port.rxEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void CUsbDevice::ClearSequenceState()
{
    frameSequence.Clear();
}

// Port set-up.

bool CUsbDevice::Open(const char* serialText)
{
    // At most 16 characters of the serial are kept; the same text is tried first as a serial
    // number, then as a description.
    std::snprintf(identity.serial, sizeof identity.serial, "%.16s", serialText);
    if (FT_OpenEx(identity.serial, FT_OPEN_BY_SERIAL_NUMBER, &port.handle) != FT_OK && FT_OpenEx(identity.serial, FT_OPEN_BY_DESCRIPTION, &port.handle) != FT_OK) {
        port.handle = nullptr;
        return false;
    }
    // Every failure after the port opens closes it again and leaves the handle null.
    const auto fail = [this] {
        FT_Close(port.handle);
        port.handle = nullptr;
        return false;
    };
    Purge();
    // The port runs at 1.5 Mbaud with 8 data bits, 2 stop bits, no parity, RTS/CTS flow control
    // and a 2 ms latency timer.
    FT_STATUS status = FT_SetDataCharacteristics(port.handle, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE);
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_SetDataCharacteristics returned %d for %s", static_cast<int>(status), identity.serial);
        return fail();
    }
    status = FT_SetBaudRate(port.handle, plateBaudRate);
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_SetBaudRate returned %d for %s", static_cast<int>(status), identity.serial);
        return fail();
    }
    FT_SetFlowControl(port.handle, FT_FLOW_RTS_CTS, 0, 0);
    FT_SetLatencyTimer(port.handle, plateLatencyMs);
    FT_SetResetPipeRetryCount(port.handle, resetPipeRetries);
    // SetTimeouts refuses values under 20 ms, which fails the open.
    if (!SetTimeouts(static_cast<DWORD>(context.settings.readTimeout), static_cast<DWORD>(context.settings.writeTimeout)))
        return fail();
    // No event or error character is used while the plate is set up; EnterChecksummedMode sets one
    // later.
    FT_SetChars(port.handle, 0, 0, 0, 0);
    if (!Purge())
        return fail();
    DeviceClock::Current().Sleep(settleAfterSetUpMs);

    // Stop whatever the plate was doing; a plate that says nothing at all is not asked for long.
    for (int send = 1; send <= stopSends; ++send) {
        std::uint8_t reply = unanswered;
        const TransactResult exchange = Transact(&PlateCommand::Stop, 1, &reply, 1);
        // The loop ends on an acknowledgement. From the sixth send on, it also ends when the reply
        // byte still holds its preset and nothing was read. A plate that answers with anything
        // else gets all 32 sends.
        if (reply == PlateCommand::Acknowledged || (send >= silentStopSends && reply == unanswered && exchange.bytesRead == 0))
            break;
    }
    DeviceClock::Current().Sleep(settleAfterStopMs);
    // Up to three resets are sent, each after a purge so that the reply is not mixed with older
    // bytes.
    for (int send = 0; send < resetSends; ++send) {
        Purge();
        std::uint8_t reply = 0;
        Transact(&PlateCommand::Reset, 1, &reply, 1);
        if (reply == PlateCommand::Acknowledged)
            break;
    }

    ClearSequenceState();
    // From here on, the driver signals rxEvent whenever characters arrive.
    FT_EVENT_TARGET target {port.rxEvent, SetEvent};
    status = FT_SetEventNotification(port.handle, FT_EVENT_RXCHAR, &target);
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_SetEventNotification returned %d for %s", static_cast<int>(status), identity.serial);
        return fail();
    }
    return true;
}

bool CUsbDevice::Purge()
{
    // Without a port, the purge is logged and reported as failed.
    if (!port.handle) {
        context.LogMessage("ERROR: no usb object for %s", identity.serial);
        return false;
    }
    const FT_STATUS status = FT_Purge(port.handle, FT_PURGE_RX | FT_PURGE_TX);
    if (status != FT_OK)
        context.LogMessage("ERROR: FT_Purge returned %d for %s", static_cast<int>(status), identity.serial);
    return status == FT_OK;
}

bool CUsbDevice::SetUsbBufferSizes(int inSize)
{
    context.LogDiagnostic("DIAG: Setting insize to %d and outsize to %d for %s", inSize, static_cast<int>(outTransferSize), identity.serial);
    return FT_SetUSBParameters(port.handle, static_cast<DWORD>(inSize), outTransferSize) == FT_OK;
}

bool CUsbDevice::SetTimeouts(DWORD readMs, DWORD writeMs)
{
    // Both values must be at least 20 ms; on a refusal or a driver error, the stored timeouts stay
    // as they were.
    if (readMs < lowestTimeoutMs || writeMs < lowestTimeoutMs) {
        context.LogMessage("INFO: Timeouts too low to be set: %d and %d for %s", static_cast<int>(readMs), static_cast<int>(writeMs), identity.serial);
        return false;
    }
    context.LogDiagnostic("DIAG: Setting read timeout to %d and write to %d for %s", static_cast<int>(readMs), static_cast<int>(writeMs), identity.serial);
    const FT_STATUS status = FT_SetTimeouts(port.handle, readMs, writeMs);
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_SetTimeouts returned %d for %s", static_cast<int>(status), identity.serial);
        return false;
    }
    port.readTimeout = readMs;
    port.writeTimeout = writeMs;
    return true;
}

void CUsbDevice::SetTraditionalReadTimeout(DWORD readMs)
{
    // Checksummed mode keeps the timeouts given to EnterChecksummedMode.
    if (decoding.checksummed)
        return;
    // The read value is stored first and then passed with the current write timeout.
    port.readTimeout = readMs;
    SetTimeouts(port.readTimeout, port.writeTimeout);
}

// Commands.

int TransactResult::LogCode() const
{
    // A driver error gives the negated status, a short write gives -100, and otherwise the result
    // is the count read; a driver status of 4 logs as -4.
    constexpr int shortWriteCode = -100;
    if (driverStatus != FT_OK)
        return -static_cast<int>(driverStatus);
    return shortWrite ? shortWriteCode : bytesRead;
}

TransactResult CUsbDevice::Transact(const std::uint8_t* cmd, int cmdLength, std::uint8_t* reply, int replyLength)
{
    TransactResult result;
    DWORD written = 0;
    result.driverStatus = FT_Write(port.handle, const_cast<std::uint8_t*>(cmd), static_cast<DWORD>(cmdLength), &written);
    if (result.driverStatus != FT_OK) {
        context.LogMessage("ERROR: FT_Write returned %d for %s", static_cast<int>(result.driverStatus), identity.serial);
        return result;
    }
    // A short write skips the read, so no reply is taken.
    if (written != static_cast<DWORD>(cmdLength)) {
        context.LogMessage("ERROR: %s write did not return expected length of %d, returned %d", identity.serial, cmdLength, static_cast<int>(written));
        result.shortWrite = true;
        return result;
    }
    DWORD read = 0;
    // The read can end with fewer than replyLength bytes when the read timeout passes; callers
    // check bytesRead or the reply byte.
    result.driverStatus = FT_Read(port.handle, reply, static_cast<DWORD>(replyLength), &read);
    if (result.driverStatus != FT_OK) {
        context.LogMessage("ERROR: FT_Read returned %d for %s", static_cast<int>(result.driverStatus), identity.serial);
        return result;
    }
    result.bytesRead = static_cast<int>(read);
    return result;
}

bool CUsbDevice::QueryDeviceInfo(DeviceInfo& info)
{
    // info starts zeroed for every query.
    std::memset(&info, 0, sizeof info);
    identity.refused = false;
    if (!ReadDeviceInfo(info))
        return false;
    // The extended reply is asked for only when checksums are enabled and paced. It replaces info
    // only when it is read and accepted; otherwise the basic fields stay.
    if (!context.settings.disableChecksums && context.settings.checksumPacing > 0) {
        DeviceInfo extended {};
        if (ReadExtendedDeviceInfo(extended))
            info = extended;
    }
    // A refused extended reply has already changed the plate.
    return !identity.refused;
}

bool CUsbDevice::ReadDeviceInfo(DeviceInfo& info)
{
    std::uint8_t reply[informationReplyLength] = {};
    // Purges on both sides keep stale stream bytes out of this reply, and leftovers of it out of
    // the next command.
    Purge();
    const int read = Transact(&PlateCommand::Information, 1, reply, informationReplyLength).bytesRead;
    Purge();
    // A reply shorter than 24 bytes fails without being parsed.
    return read >= informationReplyLength && TakeDeviceInfo(reply + informationFieldsOffset, info);
}

bool CUsbDevice::ReadExtendedDeviceInfo(DeviceInfo& info)
{
    identity.extendedInfoUnsupported = false;
    std::uint8_t reply[extendedReplyLength] = {};
    Purge();
    const int read = Transact(&PlateCommand::ExtendedInformation, 1, reply, extendedReplyLength).bytesRead;
    Purge();
    if (read < extendedReplyLength)
        return false;
    // An unsupported layout is recorded in identity and the call fails, so QueryDeviceInfo keeps
    // the basic info.
    const int layout = word(reply + 1);
    if (layout >= unsupportedLow && layout <= unsupportedHigh) {
        identity.extendedInfoUnsupported = true;
        return false;
    }
    return TakeDeviceInfo(reply + extendedFieldsOffset, info);
}

bool CUsbDevice::TakeDeviceInfo(const std::uint8_t* fields, DeviceInfo& info)
{
    // fields: version (2 bytes), EPROM length (2), sampling rate (2), signals (1), serial (16).
    const int reportedSignals = fields[6];
    // A count outside 1 to TalvonMaxChannels refuses the plate before anything is taken into info.
    if (reportedSignals < 1 || reportedSignals > TalvonMaxChannels) {
        context.LogMessage("ERROR: %s reports %d signals, expected 1 to %d; device refused", identity.serial, reportedSignals, TalvonMaxChannels);
        identity.refused = true;
        return false;
    }
    info.version = static_cast<std::uint16_t>(word(fields));
    info.versionLow = fields[0];
    info.versionHigh = fields[1];
    // The sync flags come from what this object already holds, not from the reply.
    info.syncMaster = identity.syncMaster ? 1 : 0;
    info.synchronized = identity.synchronized ? 1 : 0;
    const int sampling = word(fields + 4);
    // A reported 391 is stored as 390; every other rate is stored as it stands.
    info.sampling = sampling == 391 ? 390 : sampling;
    identity.sampleRate = info.sampling;
    std::memcpy(info.serial, fields + 7, TalvonSerialLength);
    // Trailing spaces of the fixed-width serial become nulls: a serial padded as "AB12    " ends
    // up "AB12".
    for (int i = TalvonSerialLength - 1; i >= 0 && info.serial[i] == ' '; --i)
        info.serial[i] = '\0';
    info.serial[TalvonSerialLength] = '\0';
    identity.signals = reportedSignals;
    // The EPROM length is the second field; a missing calibration fails the whole read.
    if (!ReadEprom(word(fields + 2), info))
        return false;
    info.channelCount = decoding.channelCount;
    // The payload is two bytes per signal after a sequence number of two bytes (checksummed) or
    // one byte: 8 signals give 18 or 17 bytes.
    decoding.payloadLength = 2 * identity.signals + (decoding.checksummed ? 2 : 1);
    return true;
}

bool CUsbDevice::ReadEprom(int length, DeviceInfo& info)
{
    // The buffer is two bytes past length and zero-filled, so the text ends in a null even when
    // all length bytes arrive. The count read is not checked; only what TakeCalibration makes of
    // the text decides the result.
    eprom.reset(new char[static_cast<std::size_t>(length) + 2]());
    Purge();
    Transact(&PlateCommand::Eprom, 1, reinterpret_cast<std::uint8_t*>(eprom.get()), length);
    Purge();
    return TakeCalibration(info);
}

bool CUsbDevice::TakeCalibration(DeviceInfo& info)
{
    ParseDimensions(*this, info);
    const int rows = ParseCalibrationMatrix(*this, info);
    // A calibration with no matrix rows refuses the plate.
    if (rows == 0) {
        context.LogMessage("ERROR: %s has no calibration matrix; device refused", identity.serial);
        identity.refused = true;
    }
    return rows > 0;
}

bool CUsbDevice::SetSyncMode(bool isMaster)
{
    // A plate that cannot sync reports success without being asked.
    if (!identity.syncCapable)
        return true;
    const std::uint8_t command[2] = {PlateCommand::SyncMode, isMaster ? PlateCommand::SyncMaster : PlateCommand::SyncSlave};
    std::uint8_t reply = 0;
    Transact(command, 2, &reply, 1);
    Purge();
    // Only an acknowledgement counts; no reply leaves reply at 0.
    return reply == PlateCommand::Acknowledged;
}

void CUsbDevice::EnterTraditionalMode()
{
    decoding.checksummed = false;
    decoding.payloadLength = 2 * identity.signals + 1;
    traditionalDecoder.Configure(identity.serial, decoding.payloadLength);
}

void CUsbDevice::EnterChecksummedMode(int pacing, DWORD readMs, DWORD writeMs)
{
    const int payload = 2 * identity.signals + 2;
    // For 8 signals, the payload is 18 bytes and the wire length is 23 (20 unpacked bytes plus 3
    // high-bit bytes); with pacing 10, the in size below is (24 * 10 + 62) / 62 * 64 = 256.
    const int wireLength = CChecksumFrameDecoder::WireLength(payload);
    context.LogDiagnostic("DIAG: Enabled device %s checksum mode: pacing=%d, frame length=%d", identity.serial, pacing, wireLength);
    decoding.checksummed = true;
    decoding.payloadLength = payload;
    checksumDecoder.Configure(identity.serial, payload, wireLength);
    FT_SetChars(port.handle, burstEnd, 1, 0, 0);
    // Room for a whole burst of frames, each with its delimiter, in 64-byte USB packets.
    SetUsbBufferSizes(((wireLength + 1) * pacing + 62) / 62 * 64);
    SetTimeouts(readMs, writeMs);
    Purge();
}

bool CUsbDevice::JoinSync(bool capable, bool asMaster)
{
    identity.syncCapable = capable;
    // A plate that cannot sync counts as synchronized; syncMaster is only ever set here, never
    // cleared.
    identity.synchronized = SetSyncMode(asMaster);
    if (identity.synchronized && asMaster)
        identity.syncMaster = true;
    return identity.synchronized;
}

bool CUsbDevice::StopStreaming()
{
    // Without a port, there is nothing to stop.
    if (!port.handle)
        return true;
    Purge();
    bool stopped = true;
    for (int send = 1; send <= stopSends; ++send) {
        std::uint8_t reply = 0;
        Transact(&PlateCommand::Stop, 1, &reply, 1);
        // All 32 stops are sent. Replies to the first three are not judged; from the fourth on,
        // the first reply other than an acknowledgement ends the loop with false.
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
    // A zero payload length means the plate was never configured or was refused, so nothing is
    // read.
    if (decoding.payloadLength < 1)
        return 0;
    // Playback goes on to decoding even when it returned 0; only errors stop it.
    if (playbackPlate) {
        const int result = ReadPlaybackRecord();
        if (result < 0)
            return result;
    } else {
        const int result = ReadPort();
        // A port pass with no data or with an error ends here.
        if (result <= 0)
            return result;
    }
    // Decoding waits for five payloads of bytes: with 17-byte payloads, that is 85 bytes.
    if (rawRing.Count() >= payloadsBeforeDecoding * decoding.payloadLength)
        DecodeWaiting();
    return 1;
}

void CUsbDevice::DecodeWaiting()
{
    if (decoding.checksummed)
        checksumDecoder.Decode(rawRing, decodedRing);
    else
        traditionalDecoder.Decode(rawRing, decodedRing);
}

void CUsbDevice::Receive(const std::uint8_t* bytes, int length)
{
    // Unlike ReadData, bytes handed in here are decoded at once, however few they are.
    rawRing.Write(bytes, length);
    DecodeWaiting();
}

int CUsbDevice::ReadPort()
{
    DWORD waiting = 0;
    const FT_STATUS status = FT_GetQueueStatus(port.handle, &waiting);
    // The queue size is clamped to INT_MAX; a driver error turns into its negated status.
    int available = static_cast<int>(std::min<DWORD>(waiting, INT_MAX));
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_GetQueueStatus returned %d for %s", static_cast<int>(status), identity.serial);
        available = -static_cast<int>(status);
    }
    // A pass without data is recorded too, so that the plates' records stay paired by pass.
    if (available == 0 && dataFile.Recording())
        WriteRecordingRecord(0, nullptr);
    if (available <= 0)
        return available;
    // When more bytes wait than the ring can take, two bytes less than its free space are read,
    // and the rest stay queued in the driver: with 1000 bytes free, 998 are read. Two or fewer
    // free bytes is an error.
    if (available > rawRing.FreeSpace()) {
        available = rawRing.FreeSpace() - 2;
        if (available < 1) {
            context.LogMessage("ERROR: Buffer data size %d is less than 1 for %s", available, identity.serial);
            return -1;
        }
    }
    context.LogTrace("TRACE: %s has %d bytes avail", identity.serial, available);
    staging.GrowTo(static_cast<std::uint32_t>(available));
    int result = ReadStaging(available);
    // The read is retried once when the driver reported bytes but the read gave none.
    if (result == 0) {
        context.LogMessage("NOTE: %s port said %d bytes avail, but read zero. Re-reading", identity.serial, available);
        result = ReadStaging(available);
    }
    // The read is recorded before its size is checked, including a zero result.
    if (dataFile.Recording() && result >= 0)
        WriteRecordingRecord(static_cast<std::uint32_t>(result), staging.Data());
    if (result > static_cast<int>(staging.Size())) {
        context.LogMessage("ERROR: %s port read %d bytes into a %d byte buffer", identity.serial, result, static_cast<int>(staging.Size()));
        return -1;
    }
    if (result < 0)
        return result;
    rawRing.Write(staging.Data(), result);
    return 1;
}

int CUsbDevice::ReadStaging(int length)
{
    DWORD read = 0;
    const FT_STATUS status = FT_Read(port.handle, staging.Data(), static_cast<DWORD>(length), &read);
    if (status != FT_OK) {
        context.LogMessage("ERROR: FT_Read returned %d for %s", static_cast<int>(status), identity.serial);
        return -static_cast<int>(status);
    }
    return static_cast<int>(std::min<DWORD>(read, INT_MAX));
}

void CUsbDevice::ResetBuffers()
{
    rawRing.Clear();
    decodedRing.Clear();
    // The decoders' buffers go too, along with the traditional frame in progress and its pending
    // escape.
    checksumDecoder.Clear();
    traditionalDecoder.Clear();
}

int CUsbDevice::DecodedSamples() const
{
    // Only whole payloads count: 40 decoded bytes of 17-byte payloads give 2.
    return decoding.payloadLength < 1 ? 0 : decodedRing.Count() / decoding.payloadLength;
}

int CUsbDevice::ProcessSamples(double* out)
{
    // Pending conditioning requests are applied on every call, even one that yields no sample.
    conditioning.ApplyRequests(identity.sampleRate);
    if (DecodedSamples() + PendingFillCount() < 1)
        return 0;
    frame.GrowTo(static_cast<std::uint32_t>(decoding.payloadLength));
    // Filled samples come out first, one per call. When the traditional check reports a gap, it
    // puts the payload back and the loop runs again, so any pending fill goes out before the
    // payload is read again.
    do {
        if (PendingFillCount() > 0) {
            FillMissingSamples(out);
            return decoding.channelCount;
        }
        if (decodedRing.Count() < decoding.payloadLength)
            return 0;
        decodedRing.Read(decoding.payloadLength, frame.Data());
    } while (!decoding.checksummed && context.settings.seqNumChecking && CheckTraditionalSequence());
    if (decoding.checksummed)
        CheckChecksumSequence();

    // Raw words start after the sequence number, which is two bytes in checksummed payloads and
    // one byte otherwise.
    const int rawOffset = decoding.checksummed ? 2 : 1;
    const std::uint8_t* rawBytes = frame.Data() + rawOffset;
    // The raw words taken never outnumber the signals, TalvonMaxChannels or the words the payload
    // holds.
    const int rawCount = std::min({identity.signals, static_cast<int>(TalvonMaxChannels), (decoding.payloadLength - rawOffset) / 2});
    double raw[TalvonMaxChannels];
    // Each 16-bit raw word is centred on zero: bytes 0x10 0x80 give 16.
    for (int j = 0; j < rawCount; ++j)
        raw[j] = word(rawBytes + 2 * j) - rawZero;
    // Each channel's sum runs in the order j = 0, 1, ...; four channels go side by side in
    // registers, so that their sums overlap instead of each waiting for its last addition. The
    // rows past channelCount are computed and dropped: the matrix has rows for every channel.
    static_assert(TalvonMaxChannels % 4 == 0, "channels are calibrated four at a time");
    const double* zero = conditioning.Zero();
    double values[TalvonMaxChannels];
    for (int i = 0; i < decoding.channelCount; i += 4) {
        // Each value starts at minus its channel's zero, so values[i] is the sum over j of raw[j]
        // * matrix[i][j], less zero[i].
        double v0 = -zero[i];
        double v1 = -zero[i + 1];
        double v2 = -zero[i + 2];
        double v3 = -zero[i + 3];
        for (int j = 0; j < rawCount; ++j) {
            v0 += raw[j] * decoding.matrix[i][j];
            v1 += raw[j] * decoding.matrix[i + 1][j];
            v2 += raw[j] * decoding.matrix[i + 2][j];
            v3 += raw[j] * decoding.matrix[i + 3][j];
        }
        values[i] = v0;
        values[i + 1] = v1;
        values[i + 2] = v2;
        values[i + 3] = v3;
    }
    // Condition writes the output channels, and its count is returned.
    return conditioning.Condition(values, out, decoding.channelCount, decoding.fzIndex);
}

bool CUsbDevice::CheckTraditionalSequence()
{
    // Check decides from the first payload byte; on false, the payload stays consumed.
    if (!frameSequence.Check(frame.Data()[0], identity.serial, identity.syncMaster, identity.sampleRate))
        return false;
    decodedRing.PutBack(decoding.payloadLength);
    return true;
}

void CUsbDevice::CheckChecksumSequence()
{
    // The sequence number is the two-byte little-endian word at the front of the payload.
    const int number = word(frame.Data());
    if (context.settings.logSeqNumbers)
        context.LogMessage("INFO: %s checksum seq number = %d", identity.serial, number);
    // A stored 0 skips the check, as it does at the start and after a frame numbered 0.
    if (decoding.lastChecksumSequence != 0) {
        // A smaller number is taken as a wrap: after 65535, a 0 extends to 65536, one step on.
        const int extended = number < decoding.lastChecksumSequence ? number + checksumSequenceWrap : number;
        const int expected = (decoding.lastChecksumSequence + 1) % checksumSequenceWrap;
        // One more jump is let pass: after 1999 the expected value is 2000, and a number of 0
        // (extended to 65536) is not logged.
        const bool syncRollover = expected == checksumSyncPeriod && (extended == checksumSequenceWrap || extended == 0);
        if (std::abs(extended - decoding.lastChecksumSequence) != 1 && !syncRollover)
            context.LogMessage("ERROR: %s expected checksum seq value of %d, got %d", identity.serial, expected, extended);
    }
    decoding.lastChecksumSequence = number;
}

int CUsbDevice::UpdateSequence(std::uint8_t byte)
{
    return frameSequence.Update(byte, identity.serial, identity.syncMaster);
}

int CUsbDevice::PendingFillCount() const
{
    const int pending = frameSequence.State().pendingFill;
    // Fills are owed only in traditional mode with sequence checking on; otherwise none are
    // reported.
    return context.settings.seqNumChecking && !decoding.checksummed && pending > 0 ? pending : 0;
}

void CUsbDevice::FillMissingSamples(double* out)
{
    if (frameSequence.State().pendingFill <= 0)
        return;
    // A filled sample repeats the filter's last value for each channel.
    std::copy(conditioning.Filter().lastValues, conditioning.Filter().lastValues + decoding.channelCount, out);
    frameSequence.TakeFill();
}

// Recording and playback files.

bool CUsbDevice::OpenRecordFile(const std::string& path, bool append)
{
    return dataFile.OpenRecording(path, append, identity.serial);
}

bool CUsbDevice::OpenPlaybackFile(const std::string& path, bool loop, bool checksummedFrames, int frameLength)
{
    // The format is fixed first, so that payloadLength is known for the pace.
    UseRecordedFrameFormat(checksummedFrames, frameLength);
    // A checksummed frame takes its whole wire length, a traditional one its payload and delimiter
    // at least (escapes only add to it).
    const int shortestFrame = decoding.checksummed ? frameLength : decoding.payloadLength + 1;
    // With 17-byte payloads, a traditional frame is at least 18 bytes; the pace never uses less
    // than 1.
    return dataFile.OpenPlayback(path, loop, PlaybackPace {identity.sampleRate, std::max(shortestFrame, 1)}, identity.serial);
}

void CUsbDevice::UseRecordedFrameFormat(bool checksummedFrames, int frameLength)
{
    decoding.checksummed = checksummedFrames;
    // A refused plate keeps the payload length it already has.
    if (!identity.refused)
        decoding.payloadLength = 2 * identity.signals + (decoding.checksummed ? 2 : 1);
    // The traditional decoder is always reset to the new length; the checksum decoder is reset
    // only in checksummed mode.
    traditionalDecoder.Configure(identity.serial, decoding.payloadLength);
    traditionalDecoder.Clear();
    if (decoding.checksummed)
        checksumDecoder.Configure(identity.serial, decoding.payloadLength, frameLength);
}
