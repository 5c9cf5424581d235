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

constexpr int stopSends = 32;
constexpr int stopSendsUnjudged = 3;
constexpr int silentStopSends = 6;
constexpr int resetSends = 3;
constexpr DWORD settleAfterSetUpMs = 15;
constexpr DWORD settleAfterStopMs = 300;

// The decoders wait for this many payloads' worth of bytes, so that decoding runs in bursts.
constexpr int payloadsBeforeDecoding = 5;
constexpr int rawZero = 0x8000;
constexpr double fillSeconds = 2.5;
constexpr int gapHoldOffFrames = 1000;
// A step back of the sequence byte from above this is an 8-bit wrap; from here or below, a sync
// rollover.
constexpr int wrapThreshold = 210;
constexpr int rolloverPeriod = CUsbDevice::RolloverPeriod;
constexpr int checksumSequenceWrap = 65536;
constexpr int checksumSyncPeriod = 2000;
// Zeroing: the windows in seconds of samples, the load below which a plate counts as empty, and
// the spread of a channel in the window at which a sample is rejected.
constexpr double autozeroSeconds = 3.5;
constexpr double oneShotSeconds = 0.75;
constexpr double unloadedFz = 40.0;
constexpr double rejectedSpread = 128.0;
constexpr int lowpassLongest = 19;

constexpr std::size_t playbackChunk = 4096;
constexpr DWORD longestPlaybackGapMs = 10000;
// No read of a plate comes near this; a longer record is corrupt.
constexpr std::uint32_t longestPlaybackRecord = 1 << 20;

int word(const std::uint8_t* bytes)
{
    return bytes[0] | (bytes[1] << 8);
}

} // namespace

// Construction and state.

CUsbDevice::CUsbDevice()
{
    ResetState();
}

CUsbDevice::CUsbDevice(DeviceInfo& info, int signalCount, const char* epromText)
{
    ResetState();
    playbackPlate = true;
    identity.sampleRate = info.sampling;
    std::memcpy(identity.serial, info.serial, TalvonSerialLength);
    identity.serial[TalvonSerialLength] = '\0';
    identity.synchronized = info.synchronized != 0;
    identity.syncMaster = info.syncMaster != 0;
    identity.signals = signalCount;
    const std::size_t length = epromText ? std::strlen(epromText) : 0;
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
    CloseHandles();
    identity = {};
    decoding = {};
    sequenceState = {};
    filter = {};
    port = {};
    rawRing.Clear();
    decodedRing.Clear();
    traditionalDecoder.Configure("", 0);
    traditionalDecoder.Clear();
    checksumDecoder.Configure("", 0, 0);
    checksumDecoder.Clear();
    {
        CSingleLock guard(&zeroStateLock, true);
        zeroing = {};
        requestedZeroMode.reset();
        requestedLowpass = noRequest;
        lowpassAskedFor = 0;
        requestsWaiting = false;
    }
    {
        CSingleLock guard(&fileLock, true);
        files = {};
        recording = false;
    }
    playbackPlate = false;
    port.rxEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void CUsbDevice::ClearSequenceState()
{
    sequenceState = {};
}

// Port set-up.

bool CUsbDevice::Open(const char* serialText)
{
    std::snprintf(identity.serial, sizeof identity.serial, "%.16s", serialText);
    if (FT_OpenEx(identity.serial, FT_OPEN_BY_SERIAL_NUMBER, &port.handle) != FT_OK && FT_OpenEx(identity.serial, FT_OPEN_BY_DESCRIPTION, &port.handle) != FT_OK) {
        port.handle = nullptr;
        return false;
    }
    const auto fail = [this] {
        FT_Close(port.handle);
        port.handle = nullptr;
        return false;
    };
    Purge();
    FT_STATUS status = FT_SetDataCharacteristics(port.handle, FT_BITS_8, FT_STOP_BITS_2, FT_PARITY_NONE);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetDataCharacteristics returned %d for %s", static_cast<int>(status), identity.serial);
        return fail();
    }
    status = FT_SetBaudRate(port.handle, plateBaudRate);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetBaudRate returned %d for %s", static_cast<int>(status), identity.serial);
        return fail();
    }
    FT_SetFlowControl(port.handle, FT_FLOW_RTS_CTS, 0, 0);
    FT_SetLatencyTimer(port.handle, plateLatencyMs);
    FT_SetResetPipeRetryCount(port.handle, resetPipeRetries);
    if (!SetTimeouts(static_cast<DWORD>(TheDeviceSettings().readTimeout), static_cast<DWORD>(TheDeviceSettings().writeTimeout)))
        return fail();
    FT_SetChars(port.handle, 0, 0, 0, 0);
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
    for (int send = 0; send < resetSends; ++send) {
        Purge();
        std::uint8_t reply = 0;
        Transact(&PlateCommand::Reset, 1, &reply, 1);
        if (reply == PlateCommand::Acknowledged)
            break;
    }

    ClearSequenceState();
    FT_EVENT_TARGET target {port.rxEvent, SetEvent};
    status = FT_SetEventNotification(port.handle, FT_EVENT_RXCHAR, &target);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetEventNotification returned %d for %s", static_cast<int>(status), identity.serial);
        return fail();
    }
    return true;
}

bool CUsbDevice::Purge()
{
    if (!port.handle) {
        LogMessage("ERROR: no usb object for %s", identity.serial);
        return false;
    }
    const FT_STATUS status = FT_Purge(port.handle, FT_PURGE_RX | FT_PURGE_TX);
    if (status != FT_OK)
        LogMessage("ERROR: FT_Purge returned %d for %s", static_cast<int>(status), identity.serial);
    return status == FT_OK;
}

bool CUsbDevice::SetUsbBufferSizes(int inSize)
{
    LogDiagnostic("DIAG: Setting insize to %d and outsize to %d for %s", inSize, static_cast<int>(outTransferSize), identity.serial);
    return FT_SetUSBParameters(port.handle, static_cast<DWORD>(inSize), outTransferSize) == FT_OK;
}

bool CUsbDevice::SetTimeouts(DWORD readMs, DWORD writeMs)
{
    if (readMs < lowestTimeoutMs || writeMs < lowestTimeoutMs) {
        LogMessage("INFO: Timeouts too low to be set: %d and %d for %s", static_cast<int>(readMs), static_cast<int>(writeMs), identity.serial);
        return false;
    }
    LogDiagnostic("DIAG: Setting read timeout to %d and write to %d for %s", static_cast<int>(readMs), static_cast<int>(writeMs), identity.serial);
    const FT_STATUS status = FT_SetTimeouts(port.handle, readMs, writeMs);
    if (status != FT_OK) {
        LogMessage("ERROR: FT_SetTimeouts returned %d for %s", static_cast<int>(status), identity.serial);
        return false;
    }
    port.readTimeout = readMs;
    port.writeTimeout = writeMs;
    return true;
}

void CUsbDevice::SetTraditionalReadTimeout(DWORD readMs)
{
    if (decoding.checksummed)
        return;
    port.readTimeout = readMs;
    SetTimeouts(port.readTimeout, port.writeTimeout);
}

// Commands.

int TransactResult::LogCode() const
{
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
        LogMessage("ERROR: FT_Write returned %d for %s", static_cast<int>(result.driverStatus), identity.serial);
        return result;
    }
    if (written != static_cast<DWORD>(cmdLength)) {
        LogMessage("ERROR: %s write did not return expected length of %d, returned %d", identity.serial, cmdLength, static_cast<int>(written));
        result.shortWrite = true;
        return result;
    }
    DWORD read = 0;
    result.driverStatus = FT_Read(port.handle, reply, static_cast<DWORD>(replyLength), &read);
    if (result.driverStatus != FT_OK) {
        LogMessage("ERROR: FT_Read returned %d for %s", static_cast<int>(result.driverStatus), identity.serial);
        return result;
    }
    result.bytesRead = static_cast<int>(read);
    return result;
}

bool CUsbDevice::QueryDeviceInfo(DeviceInfo& info)
{
    std::memset(&info, 0, sizeof info);
    identity.refused = false;
    if (!ReadDeviceInfo(info))
        return false;
    if (!TheDeviceSettings().disableChecksums && TheDeviceSettings().checksumPacing > 0) {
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
    Purge();
    const int read = Transact(&PlateCommand::Information, 1, reply, informationReplyLength).bytesRead;
    Purge();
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
    if (reportedSignals < 1 || reportedSignals > TalvonMaxChannels) {
        LogMessage("ERROR: %s reports %d signals, expected 1 to %d; device refused", identity.serial, reportedSignals, TalvonMaxChannels);
        identity.refused = true;
        return false;
    }
    info.version = static_cast<std::uint16_t>(word(fields));
    info.versionLow = fields[0];
    info.versionHigh = fields[1];
    info.syncMaster = identity.syncMaster ? 1 : 0;
    info.synchronized = identity.synchronized ? 1 : 0;
    const int sampling = word(fields + 4);
    info.sampling = sampling == 391 ? 390 : sampling;
    identity.sampleRate = info.sampling;
    std::memcpy(info.serial, fields + 7, TalvonSerialLength);
    for (int i = TalvonSerialLength - 1; i >= 0 && info.serial[i] == ' '; --i)
        info.serial[i] = '\0';
    info.serial[TalvonSerialLength] = '\0';
    identity.signals = reportedSignals;
    if (!ReadEprom(word(fields + 2), info))
        return false;
    info.channelCount = decoding.channelCount;
    decoding.payloadLength = 2 * identity.signals + (decoding.checksummed ? 2 : 1);
    return true;
}

bool CUsbDevice::ReadEprom(int length, DeviceInfo& info)
{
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
    if (rows == 0) {
        LogMessage("ERROR: %s has no calibration matrix; device refused", identity.serial);
        identity.refused = true;
    }
    return rows > 0;
}

bool CUsbDevice::SetSyncMode(bool isMaster)
{
    if (!identity.syncCapable)
        return true;
    const std::uint8_t command[2] = {PlateCommand::SyncMode, isMaster ? PlateCommand::SyncMaster : PlateCommand::SyncSlave};
    std::uint8_t reply = 0;
    Transact(command, 2, &reply, 1);
    Purge();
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
    const int wireLength = CChecksumFrameDecoder::WireLength(payload);
    LogDiagnostic("DIAG: Enabled device %s checksum mode: pacing=%d, frame length=%d", identity.serial, pacing, wireLength);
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
    identity.synchronized = SetSyncMode(asMaster);
    if (identity.synchronized && asMaster)
        identity.syncMaster = true;
    return identity.synchronized;
}

bool CUsbDevice::StopStreaming()
{
    if (!port.handle)
        return true;
    Purge();
    bool stopped = true;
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
    if (decoding.payloadLength < 1)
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
    rawRing.Write(bytes, length);
    DecodeWaiting();
}

int CUsbDevice::ReadPort()
{
    DWORD waiting = 0;
    const FT_STATUS status = FT_GetQueueStatus(port.handle, &waiting);
    int available = static_cast<int>(std::min<DWORD>(waiting, INT_MAX));
    if (status != FT_OK) {
        LogMessage("ERROR: FT_GetQueueStatus returned %d for %s", static_cast<int>(status), identity.serial);
        available = -static_cast<int>(status);
    }
    // A pass without data is recorded too, so that the plates' records stay paired by pass.
    if (available == 0 && recording)
        WriteRecordingRecord(0, nullptr);
    if (available <= 0)
        return available;
    if (available > rawRing.FreeSpace()) {
        available = rawRing.FreeSpace() - 2;
        if (available < 1) {
            LogMessage("ERROR: Buffer data size %d is less than 1 for %s", available, identity.serial);
            return -1;
        }
    }
    LogTrace("TRACE: %s has %d bytes avail", identity.serial, available);
    staging.GrowTo(static_cast<std::uint32_t>(available));
    int result = ReadStaging(available);
    if (result == 0) {
        LogMessage("NOTE: %s port said %d bytes avail, but read zero. Re-reading", identity.serial, available);
        result = ReadStaging(available);
    }
    if (recording && result >= 0)
        WriteRecordingRecord(static_cast<std::uint32_t>(result), staging.Data());
    if (result > static_cast<int>(staging.Size())) {
        LogMessage("ERROR: %s port read %d bytes into a %d byte buffer", identity.serial, result, static_cast<int>(staging.Size()));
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
        LogMessage("ERROR: FT_Read returned %d for %s", static_cast<int>(status), identity.serial);
        return -static_cast<int>(status);
    }
    return static_cast<int>(std::min<DWORD>(read, INT_MAX));
}

void CUsbDevice::ResetBuffers()
{
    rawRing.Clear();
    decodedRing.Clear();
    checksumDecoder.Clear();
    traditionalDecoder.Clear();
}

int CUsbDevice::DecodedSamples() const
{
    return decoding.payloadLength < 1 ? 0 : decodedRing.Count() / decoding.payloadLength;
}

int CUsbDevice::ProcessSamples(double* out)
{
    if (requestsWaiting)
        ApplyRequests();
    if (DecodedSamples() + PendingFillCount() < 1)
        return 0;
    frame.GrowTo(static_cast<std::uint32_t>(decoding.payloadLength));
    const bool warm = filter.lowpassWarmup > 0;
    const bool lowpass = filter.lowpassWindow > 0;
    do {
        if (PendingFillCount() > 0) {
            FillMissingSamples(out);
            return decoding.channelCount;
        }
        if (decodedRing.Count() < decoding.payloadLength)
            return 0;
        decodedRing.Read(decoding.payloadLength, frame.Data());
    } while (!decoding.checksummed && TheDeviceSettings().seqNumChecking && CheckTraditionalSequence());
    if (decoding.checksummed)
        CheckChecksumSequence();

    const bool keep = zeroing.autozeroMode != ZeroingMode::OneShot && (warm || lowpass);
    const int rawOffset = decoding.checksummed ? 2 : 1;
    const std::uint8_t* rawBytes = frame.Data() + rawOffset;
    const int rawCount = std::min({identity.signals, static_cast<int>(TalvonMaxChannels), (decoding.payloadLength - rawOffset) / 2});
    double raw[TalvonMaxChannels];
    for (int j = 0; j < rawCount; ++j)
        raw[j] = word(rawBytes + 2 * j) - rawZero;
    // Each channel's sum runs in the order j = 0, 1, ...; four channels go side by side in
    // registers, so that their sums overlap instead of each waiting for its last addition. The
    // rows past channelCount are computed and dropped: the matrix has rows for every channel.
    static_assert(TalvonMaxChannels % 4 == 0, "channels are calibrated four at a time");
    double values[TalvonMaxChannels];
    for (int i = 0; i < decoding.channelCount; i += 4) {
        double v0 = -zeroing.zero[i];
        double v1 = -zeroing.zero[i + 1];
        double v2 = -zeroing.zero[i + 2];
        double v3 = -zeroing.zero[i + 3];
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
    const int window = std::min(filter.lowpassWindow, HistoryRows);
    for (int i = 0; i < decoding.channelCount; ++i) {
        double value = values[i];
        if (keep) {
            filter.history[filter.historyIndex][i] = value;
            if (!warm) {
                double sum = 0;
                for (int back = 0; back < window; ++back)
                    sum += filter.history[(filter.historyIndex - back + HistoryRows) % HistoryRows][i];
                value = sum / window;
            }
        }
        out[i] = value;
        filter.lastValues[i] = value;
    }

    Zero(out);

    if (warm) {
        --filter.lowpassWarmup;
        filter.historyIndex = (filter.historyIndex + 1) % HistoryRows;
        return 0;
    }
    if (lowpass)
        filter.historyIndex = (filter.historyIndex + 1) % HistoryRows;
    return decoding.channelCount;
}

bool CUsbDevice::CheckTraditionalSequence()
{
    const int previous = sequenceState.sequence;
    const std::uint8_t previousByte = sequenceState.lastSequenceByte;
    const std::uint8_t byte = frame.Data()[0];
    const int now = UpdateSequence(byte);
    const int gap = now - previous;
    if (sequenceState.gapHoldOff > 0) {
        --sequenceState.gapHoldOff;
    } else if (gap > 1 && previous != 0 && sequenceState.rollovers > 0) {
        LogDiagnostic("DIAG: %s missing %d sequences: currentSeqNumber=%d, nowSeqNumber=%d, newSeqNumPeek=%d, prevSeqNumPeek=%d",
            identity.syncMaster ? "Master" : "Slave", gap - 1, previous, now, byte, previousByte);
        // The frame comes again once the gap is filled; the fills and its second pass advance the
        // sequence by the gap, so this pass must not.
        sequenceState.lastSequenceByte = static_cast<std::uint8_t>(byte - 1);
        sequenceState.sequence = previous;
        sequenceState.pendingFill += gap - 1;
        if (!sequenceState.filling) {
            sequenceState.filling = true;
            sequenceState.fillCountdown = static_cast<int>(identity.sampleRate * fillSeconds);
        }
        decodedRing.PutBack(decoding.payloadLength);
        return true;
    } else if (sequenceState.filling && --sequenceState.fillCountdown <= 0) {
        sequenceState.fillCountdown = 0;
        sequenceState.gapHoldOff = gapHoldOffFrames;
        sequenceState.filling = false;
    }
    return false;
}

void CUsbDevice::CheckChecksumSequence()
{
    const int number = word(frame.Data());
    if (TheDeviceSettings().logSeqNumbers)
        LogMessage("INFO: %s checksum seq number = %d", identity.serial, number);
    if (decoding.lastChecksumSequence != 0) {
        const int extended = number < decoding.lastChecksumSequence ? number + checksumSequenceWrap : number;
        const int expected = (decoding.lastChecksumSequence + 1) % checksumSequenceWrap;
        const bool syncRollover = expected == checksumSyncPeriod && (extended == checksumSequenceWrap || extended == 0);
        if (std::abs(extended - decoding.lastChecksumSequence) != 1 && !syncRollover)
            LogMessage("ERROR: %s expected checksum seq value of %d, got %d", identity.serial, expected, extended);
    }
    decoding.lastChecksumSequence = number;
}

int CUsbDevice::UpdateSequence(std::uint8_t byte)
{
    const int last = sequenceState.lastSequenceByte;
    int step = byte - last;
    if (byte < last) {
        if (last > wrapThreshold) {
            step += 256;
            ++sequenceState.wraps;
        } else {
            const char* role = identity.syncMaster ? " - master" : "";
            if (last >= rolloverPeriod)
                LogDiagnostic("DIAG: late rollover value of %d from %s%s", last, identity.serial, role);
            step = byte - last + rolloverPeriod;
            if (step < 0)
                LogDiagnostic("DIAG: diff value %d less than zero", step);
            sequenceState.wraps = 0;
            if (sequenceState.rollovers == 0) {
                LogDiagnostic("DIAG: first rollover for %s%s", identity.serial, role);
                step = 0;
            } else {
                if (!identity.syncMaster && step >= 2 && step <= 4) {
                    sequenceState.pendingFill += step - 1;
                    LogDiagnostic("DIAG: Setting seq filling for slave by %d to now %d", step - 1, sequenceState.pendingFill);
                    step = 1;
                }
                if (step == 1)
                    LogDiagnostic("DIAG: rollover for device %s @ current seq %d/%d", identity.serial, sequenceState.sequence, sequenceState.sequence + 1);
                else
                    LogDiagnostic("DIAG: rollover for device %s @ current seq %d/%d *** %d", identity.serial, sequenceState.sequence, sequenceState.sequence + step, step);
            }
            ++sequenceState.rollovers;
        }
    }
    if (step % 32 == 0)
        step /= 32;
    sequenceState.lastSequenceByte = byte;
    if (sequenceState.rollovers > 0)
        sequenceState.sequence += step;
    return sequenceState.sequence;
}

int CUsbDevice::PendingFillCount() const
{
    return TheDeviceSettings().seqNumChecking && !decoding.checksummed && sequenceState.pendingFill > 0 ? sequenceState.pendingFill : 0;
}

void CUsbDevice::FillMissingSamples(double* out)
{
    if (sequenceState.pendingFill <= 0)
        return;
    std::copy(filter.lastValues, filter.lastValues + decoding.channelCount, out);
    --sequenceState.pendingFill;
    ++sequenceState.sequence;
}

// Zeroing.

bool CUsbDevice::EnableAutozero(bool on)
{
    CSingleLock guard(&zeroStateLock, true);
    if (on == zeroing.autozeroEnabled)
        return false;
    zeroing.autozeroEnabled = on;
    requestedZeroMode = on ? ZeroingMode::Automatic : ZeroingMode::Off;
    requestsWaiting = true;
    return true;
}

void CUsbDevice::ZeroNow()
{
    CSingleLock guard(&zeroStateLock, true);
    requestedZeroMode = ZeroingMode::OneShot;
    requestsWaiting = true;
}

void CUsbDevice::SetLowpassWindow(int n)
{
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
    if (zeroing.zeroDone)
        return AutozeroDone;
    return zeroing.autozeroMode == ZeroingMode::Off ? AutozeroOff : AutozeroRunning;
}

double CUsbDevice::ZeroNoise(int channel) const
{
    CSingleLock guard(&zeroStateLock, true);
    if (ZeroingStateLocked() != AutozeroDone || channel < 0 || channel >= TalvonMaxChannels)
        return NoiseNotZeroed;
    return zeroing.noise[channel];
}

void CUsbDevice::ApplyRequests()
{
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
    zeroing.zeroWindow = static_cast<int>(identity.sampleRate * (mode == ZeroingMode::OneShot ? oneShotSeconds : autozeroSeconds));
    zeroing.autozeroMode = mode;
    zeroing.zeroDone = false;
    RestartZeroWindow();
}

void CUsbDevice::ApplyLowpassWindow(int n)
{
    std::memset(filter.history, 0, sizeof filter.history);
    filter.historyIndex = 0;
    filter.lowpassWindow = 0;
    filter.lowpassWarmup = -1;
    if (n >= 1 && n <= lowpassLongest) {
        filter.lowpassWindow = n;
        filter.lowpassWarmup = HistoryRows;
    }
}

void CUsbDevice::Zero(const double* values)
{
    if (zeroing.autozeroMode == ZeroingMode::Automatic && decoding.fzIndex >= 0 && decoding.fzIndex < decoding.channelCount) {
        if (values[decoding.fzIndex] >= unloadedFz) {
            // An empty window is already in its starting state.
            if (zeroing.zeroCount > 0)
                RestartZeroWindow();
        } else if (AccumulateZero(values)) {
            CSingleLock guard(&zeroStateLock, true);
            zeroing.zeroDone = true;
        }
    } else if (zeroing.autozeroMode == ZeroingMode::OneShot && AccumulateZero(values)) {
        CSingleLock guard(&zeroStateLock, true);
        zeroing.autozeroMode = zeroing.autozeroEnabled ? ZeroingMode::Automatic : ZeroingMode::Off;
        zeroing.zeroDone = true;
    }
}

bool CUsbDevice::AccumulateZero(const double* values)
{
    const int channels = std::min(decoding.channelCount, static_cast<int>(TalvonMaxChannels));
    bool accepted = true;
    if (zeroing.zeroCount == 0) {
        for (int i = 0; i < channels; ++i)
            zeroing.zeroMin[i] = zeroing.zeroMax[i] = values[i] + zeroing.zero[i];
    } else {
        double spread = 0.0;
        for (int i = 0; i < channels; ++i) {
            const double unzeroed = values[i] + zeroing.zero[i];
            zeroing.zeroMin[i] = std::min(zeroing.zeroMin[i], unzeroed);
            zeroing.zeroMax[i] = std::max(zeroing.zeroMax[i], unzeroed);
            spread = std::max(spread, zeroing.zeroMax[i] - zeroing.zeroMin[i]);
        }
        accepted = spread < rejectedSpread;
        // The rejected sample stays in the spread, so a spike rejects the window until it starts over.
        if (!accepted && ++zeroing.zeroRejects > zeroing.zeroWindow / 4)
            RestartZeroWindow();
    }
    if (accepted) {
        for (int i = 0; i < channels; ++i)
            zeroing.zeroSum[i] += values[i] + zeroing.zero[i];
        ++zeroing.zeroCount;
        zeroing.zeroRejects = 0;
    }
    if (zeroing.zeroCount <= zeroing.zeroWindow || zeroing.zeroCount <= 0)
        return false;
    // The noise is read on other threads; the zero only here.
    CSingleLock guard(&zeroStateLock, true);
    for (int i = 0; i < channels; ++i) {
        zeroing.zero[i] = zeroing.zeroSum[i] / zeroing.zeroCount;
        zeroing.noise[i] = std::fabs(zeroing.zeroMax[i] - zeroing.zeroMin[i]);
    }
    RestartZeroWindow();
    return true;
}

void CUsbDevice::RestartZeroWindow()
{
    std::fill(zeroing.zeroSum, zeroing.zeroSum + TalvonMaxChannels, 0.0);
    std::fill(zeroing.zeroMin, zeroing.zeroMin + TalvonMaxChannels, 0.0);
    std::fill(zeroing.zeroMax, zeroing.zeroMax + TalvonMaxChannels, 0.0);
    zeroing.zeroCount = 0;
    zeroing.zeroRejects = 0;
}

// Recording and playback files.

void CUsbDevice::WriteRecordingRecord(std::uint32_t length, const std::uint8_t* bytes)
{
    CSingleLock guard(&fileLock, true);
    if (!files.dataFile)
        return;
    const std::uint32_t tick = DeviceClock::Current().TickCount();
    std::fwrite(&tick, sizeof tick, 1, files.dataFile);
    std::fwrite(&length, sizeof length, 1, files.dataFile);
    if (length > 0)
        std::fwrite(bytes, 1, length, files.dataFile);
}

int CUsbDevice::ReadPlaybackRecord()
{
    CSingleLock guard(&fileLock, true);
    if (!files.playback || !files.dataFile || files.playbackEnded)
        return 0;
    const DWORD now = DeviceClock::Current().TickCount();
    if (files.nextDueTick != 0 && static_cast<std::int32_t>(now - files.nextDueTick) < 0)
        return 0;
    // Only a record header that cannot be read whole is the end: a record of length 0 is a
    // read that found nothing.
    std::uint32_t fields[2] = {};
    if (std::fread(fields, sizeof fields, 1, files.dataFile) != 1) {
        EndOfPlayback();
        return 0;
    }
    const std::uint32_t tick = fields[0];
    const std::uint32_t length = fields[1];
    if (!RecordFits(length)) {
        if (!files.corruptRecordLogged)
            LogMessage("ERROR: %s playback record of %u bytes runs past the end of %s, taken as its end", identity.serial, length, files.dataPath);
        files.corruptRecordLogged = true;
        EndOfPlayback();
        return 0;
    }
    if (!ReadRecordBytes(length)) {
        EndOfPlayback();
        return 0;
    }
    const DWORD gap = tick - files.lastRecordTick;
    files.nextDueTick = files.lastRecordTick != 0 && gap <= longestPlaybackGapMs ? now + gap : now;
    files.lastRecordTick = tick;
    return static_cast<int>(length);
}

bool CUsbDevice::RecordFits(std::uint32_t length)
{
    const long at = std::ftell(files.dataFile);
    return length <= longestPlaybackRecord && at >= 0 && static_cast<long long>(length) <= files.playbackFileSize - at;
}

bool CUsbDevice::ReadRecordBytes(std::uint32_t length)
{
    // Recorded reads fit the ring as the live plate's did; bytes of a record that does not are
    // dropped rather than overwrite what waits for decoding.
    const std::uint32_t kept = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(std::max(rawRing.FreeSpace(), 0)));
    std::uint8_t chunk[playbackChunk];
    for (std::uint32_t done = 0; done < kept;) {
        const std::size_t wanted = std::min<std::size_t>(sizeof chunk, kept - done);
        if (std::fread(chunk, 1, wanted, files.dataFile) != wanted)
            return false;
        rawRing.Write(chunk, static_cast<int>(wanted));
        done += static_cast<std::uint32_t>(wanted);
    }
    if (kept < length) {
        LogMessage("ERROR: %s playback record of %u bytes does not fit the buffer, %u bytes dropped", identity.serial, length, length - kept);
        return std::fseek(files.dataFile, static_cast<long>(length - kept), SEEK_CUR) == 0;
    }
    return true;
}

void CUsbDevice::EndOfPlayback()
{
    files.lastRecordTick = files.nextDueTick = 0;
    if (files.loopPlayback)
        std::rewind(files.dataFile);
    else
        files.playbackEnded = true;
}

DWORD CUsbDevice::PlaybackDueIn()
{
    CSingleLock guard(&fileLock, true);
    if (!files.playback || !files.dataFile || files.playbackEnded)
        return INFINITE;
    if (files.nextDueTick == 0)
        return 0;
    const std::int32_t left = static_cast<std::int32_t>(files.nextDueTick - DeviceClock::Current().TickCount());
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

bool CUsbDevice::OpenRecordFile(const std::string& path, bool append)
{
    CSingleLock guard(&fileLock, true);
    CloseDataFile();
    if (path.size() >= sizeof files.dataPath) {
        LogMessage("ERROR: the recording path %s is too long", path.c_str());
        return false;
    }
    std::snprintf(files.dataPath, sizeof files.dataPath, "%s", path.c_str());
    files.dataFile = std::fopen(files.dataPath, append ? "ab" : "wb");
    if (!files.dataFile) {
        LogMessage("ERROR: cannot create the recording file %s for %s", files.dataPath, identity.serial);
        return false;
    }
    recording = true;
    return true;
}

bool CUsbDevice::OpenPlaybackFile(const std::string& path, bool loop, bool checksummedFrames, int frameLength)
{
    bool opened = false;
    {
        CSingleLock guard(&fileLock, true);
        CloseDataFile();
        std::snprintf(files.dataPath, sizeof files.dataPath, "%s", path.c_str());
        files.dataFile = path.size() < sizeof files.dataPath ? std::fopen(files.dataPath, "rb") : nullptr;
        opened = files.dataFile && std::fseek(files.dataFile, 0, SEEK_END) == 0;
        if (opened) {
            files.playbackFileSize = std::ftell(files.dataFile);
            std::rewind(files.dataFile);
            files.playback = true;
            files.loopPlayback = loop;
        }
    }
    UseRecordedFrameFormat(checksummedFrames, frameLength);
    return opened;
}

void CUsbDevice::UseRecordedFrameFormat(bool checksummedFrames, int frameLength)
{
    decoding.checksummed = checksummedFrames;
    if (!identity.refused)
        decoding.payloadLength = 2 * identity.signals + (decoding.checksummed ? 2 : 1);
    traditionalDecoder.Configure(identity.serial, decoding.payloadLength);
    traditionalDecoder.Clear();
    if (decoding.checksummed)
        checksumDecoder.Configure(identity.serial, decoding.payloadLength, frameLength);
}

bool CUsbDevice::IsRecording()
{
    CSingleLock guard(&fileLock, true);
    return recording && files.dataFile;
}

void CUsbDevice::CloseDataFile()
{
    CSingleLock guard(&fileLock, true);
    files.loopPlayback = files.playback = recording = false;
    files.nextDueTick = files.lastRecordTick = 0;
    files.playbackEnded = files.corruptRecordLogged = false;
    if (files.dataFile) {
        std::fclose(files.dataFile);
        files.dataFile = nullptr;
    }
}
