#include "CDeviceManager.h"

#include "CSingleLock.h"
#include "DeviceLibrary.h"
#include "FileAttributes.h"
#include "LogMessage.h"
#include "ThreadApi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

constexpr double defaultPollSeconds = 10.0;
constexpr DWORD threadStopWaitMs = 35000;
const char* const recordingSwitchFile = "c:\\enabletalvondevicedatalogging.txt";

} // namespace

CDeviceManager::CDeviceManager()
{
    std::memset(&header, 0, sizeof header);
    header.magic = TalvonMagic;
}

int CDeviceManager::Status() const
{
    // Status changes come from several threads; clients read the field at any time.
    return __atomic_load_n(&header.status, __ATOMIC_SEQ_CST);
}

template <typename Body>
void CDeviceManager::UnderCallbackLock(Body body)
{
    CSyncObject* held = &callbackLock;
    held->Lock(INFINITE);
    try {
        body();
    } catch (...) {
        UnlockSafely(&held);
        throw;
    }
    UnlockSafely(&held);
}

void CDeviceManager::Reset()
{
    StopRecording();
    StopAndResetBuffer();
    FreePollBuffer();
    DeleteDevices();
    __atomic_store_n(&header.status, StatusOk, __ATOMIC_SEQ_CST);
    lastAutozeroState = 0;
    dispatchSuspended = false;
    acquireRate = 0;
    seqFillReporting = false;
    averagingAccumulated = 0;
    std::memset(averagingSums, 0, sizeof averagingSums);
    header.magic = TalvonMagic;
}

void CDeviceManager::Close(bool keepCallbacks)
{
    StopRecording();
    StopAndResetBuffer();
    if (!keepCallbacks) {
        UnderCallbackLock([this] {
            dataCallbacks.Clear();
            statusCallbacks.Clear();
            sortCallbacks.Clear();
        });
    }
    FreePollBuffer();
    DeleteDevices();
    __atomic_store_n(&header.status, StatusOk, __ATOMIC_SEQ_CST);
}

void CDeviceManager::Start()
{
    AllocatePollBuffer(defaultPollSeconds);
    if (!pollingThread) {
        stopEvent.Reset();
        dataReadyEvent.Reset();
        resetSyncEvent.Reset();
        AllocatePollBuffer(pollSeconds);
        // The polling and data threads start here once the plate layer exists.
    }
    dispatchSuspended = false;
}

void CDeviceManager::Stop()
{
    if (GetFileAttributesA(recordingSwitchFile) != INVALID_FILE_ATTRIBUTES)
        StopRecording();
    dispatchSuspended = true;
    if (!pollingThread)
        return;
    stopEvent.Signal();
    const HANDLE threads[2] = {pollingThread, dataThread};
    WaitForMultipleObjects(dataThread ? 2 : 1, threads, TRUE, threadStopWaitMs);
    CloseHandle(pollingThread);
    pollingThread = nullptr;
    if (dataThread) {
        CloseHandle(dataThread);
        dataThread = nullptr;
    }
}

void CDeviceManager::StopAndResetBuffer()
{
    Stop();
    ReallocatePollBuffer(pollSeconds);
}

void CDeviceManager::DeleteDevices()
{
    usbDevices.clear();
}

void CDeviceManager::Unload()
{
    try {
        Close(false);
    } catch (...) {
    }
}

int CDeviceManager::AddDataCallback(DataCallback fn, void* userData)
{
    if (!fn)
        return -1;
    UnderCallbackLock([&] { dataCallbacks.Add(fn, userData); });
    return 0;
}

int CDeviceManager::RemoveDataCallback(DataCallback fn, void* userData)
{
    if (!fn)
        return -1;
    int removed = 0;
    UnderCallbackLock([&] { removed = dataCallbacks.Remove(fn, userData); });
    return removed;
}

int CDeviceManager::AddStatusCallback(StatusCallback fn, void* userData)
{
    if (!fn)
        return -1;
    UnderCallbackLock([&] { statusCallbacks.Add(fn, userData); });
    return 0;
}

int CDeviceManager::RemoveStatusCallback(StatusCallback fn, void* userData)
{
    if (!fn)
        return -1;
    int removed = 0;
    UnderCallbackLock([&] { removed = statusCallbacks.Remove(fn, userData); });
    return removed;
}

int CDeviceManager::AddDeviceSortCallback(DeviceSortCallback fn, void* userData)
{
    if (!fn)
        return -1;
    UnderCallbackLock([&] { sortCallbacks.Add(fn, userData); });
    return 0;
}

int CDeviceManager::RemoveDeviceSortCallback(DeviceSortCallback fn, void* userData)
{
    if (!fn)
        return -1;
    int removed = 0;
    UnderCallbackLock([&] { removed = sortCallbacks.Remove(fn, userData); });
    return removed;
}

void CDeviceManager::SetProcCreateCallback(ProcCreateCallback fn, void* userData)
{
    procCreateCallback = fn;
    procCreateUserData = userData;
}

void CDeviceManager::SetStatus(int status)
{
    if (__atomic_exchange_n(&header.status, status, __ATOMIC_SEQ_CST) == status)
        return;
    UnderCallbackLock([&] { statusCallbacks.CallEach(Handle(), status); });
}

void CDeviceManager::ClearStatusError()
{
    SetStatus(StatusOk);
    dispatchSuspended = false;
}

void CDeviceManager::RestartData()
{
    dispatchSuspended = false;
}

void CDeviceManager::AllocatePollBuffer(double seconds)
{
    if (pollBuffer)
        return;
    CSingleLock guard(&pollLock, true);
    int channels = 0;
    for (int i = 0; i < header.deviceCount && i < TalvonMaxDevices; ++i)
        channels += header.devices[i].channelCount;
    // A length that is not a positive number, or one whose buffer could not be counted, takes
    // the default; a length below one second still gets one second of buffer.
    if (!(seconds > 0.0) || !std::isfinite(seconds)
        || std::trunc(seconds) * 1000.0 * std::max(channels, 1) > static_cast<double>(INT_MAX))
        seconds = defaultPollSeconds;
    pollSeconds = seconds;
    channelsPerSample = channels;
    if (channels > 0) {
        pollCapacity = static_cast<int>(std::max(std::trunc(seconds), 1.0)) * 1000;
        pollBuffer.reset(new (std::nothrow) double[static_cast<std::size_t>(pollCapacity) * channels]());
        if (!pollBuffer)
            LogMessage("ERROR: no memory for a poll buffer of %d samples", pollCapacity);
    }
    pollCount = 0;
    resetRequested = false;
}

void CDeviceManager::ReallocatePollBuffer(double seconds)
{
    if (pollingThread)
        return;
    FreePollBuffer();
    averagingAccumulated = 0;
    std::memset(averagingSums, 0, sizeof averagingSums);
    if (seconds != 0.0)
        AllocatePollBuffer(seconds);
}

void CDeviceManager::FreePollBuffer()
{
    CSingleLock guard(&pollLock, true);
    pollBuffer.reset();
    pollSeconds = 0.0;
    channelsPerSample = 0;
    pollCapacity = 0;
    pollCount = 0;
    resetRequested = false;
}

int CDeviceManager::ClearPollBuffer()
{
    CSingleLock guard(&pollLock, true);
    pollCount = 0;
    resetRequested = true;
    return 0;
}

int CDeviceManager::DataPoll(int, double*, int*)
{
    // Samples reach the poll buffer only from the polling thread, which comes with the plate layer.
    return -6;
}

int CDeviceManager::SetAveraging(int n)
{
    if (n == averagingCount)
        return 0;
    LogMessage("NOTE: Setting averaging to %d samples", n);
    averagingAccumulated = 0;
    std::memset(averagingSums, 0, sizeof averagingSums);
    averagingCount = (n >= 2 && n <= 20) ? n : 0;
    return 0;
}

void CDeviceManager::EnableSeqNumberCheck(bool on)
{
    seqFillReporting = on;
    TheDeviceLibrary().settings.seqNumChecking = on;
}

int CDeviceManager::ZeroNow()
{
    lastAutozeroState = 0;
    for (const std::unique_ptr<CUsbDevice>& plate : usbDevices)
        plate->ZeroNow();
    return 0;
}

int CDeviceManager::EnableAutozero(bool on)
{
    bool changed = false;
    for (const std::unique_ptr<CUsbDevice>& plate : usbDevices)
        changed = plate->EnableAutozero(on) || changed;
    // Asked again for what is already so (the server does on every status), the state reported
    // last stands; reporting it anew would call for the same answer again.
    if (changed)
        lastAutozeroState = 0;
    return 0;
}

int CDeviceManager::AutozeroState() const
{
    for (const std::unique_ptr<CUsbDevice>& plate : usbDevices) {
        const int state = plate->ZeroingState();
        if (state != 2)
            return state;
    }
    return usbDevices.empty() ? 0 : 2;
}

int CDeviceManager::SetLowpassFiltering(int n)
{
    for (const std::unique_ptr<CUsbDevice>& plate : usbDevices)
        plate->SetLowpassWindow(n);
    return 0;
}

double CDeviceManager::ZeroLevelNoise(int device, int channel) const
{
    if (device < 0 || device >= static_cast<int>(usbDevices.size()))
        return -100.0;
    const CUsbDevice& plate = *usbDevices[static_cast<std::size_t>(device)];
    if (channel < 0 || channel >= plate.channelCount)
        return -100.0;
    return plate.ZeroNoise(channel);
}

int CDeviceManager::SetAcquireRate(int rate)
{
    acquireRate = rate;
    const DWORD readTimeout = AcquireRateReadTimeout();
    for (const std::unique_ptr<CUsbDevice>& plate : usbDevices) {
        if (plate->checksummed)
            continue;
        plate->readTimeout = readTimeout;
        plate->SetTimeouts(plate->readTimeout, plate->writeTimeout);
    }
    return 0;
}

DWORD CDeviceManager::AcquireRateReadTimeout() const
{
    if (acquireRate >= 1 && acquireRate <= 50)
        return static_cast<DWORD>(acquireRate) * 20;
    return static_cast<DWORD>(TheDeviceLibrary().settings.readTimeout);
}

void CDeviceManager::SetUsbThreadPriority(int priority)
{
    if (pollingThread)
        SetThreadPriority(pollingThread, priority);
}

void CDeviceManager::RequestSyncCounterReset()
{
    resetSyncEvent.Signal();
}

int CDeviceManager::RecordingCommand(int type, const std::string& path)
{
    switch (type) {
    case 0:
        StopRecording();
        return 0;
    case 1:
        StartRecording(path);
        return 1;
    case 2:
        StartPlayback(path);
        return 2;
    default:
        return playbackMode ? 2 : IsRecording() ? 1 : 0;
    }
}

void CDeviceManager::StopRecording()
{
    playbackMode = false;
}

bool CDeviceManager::IsRecording() const
{
    // Only a plate can have an open recording file.
    return false;
}

void CDeviceManager::StartRecording(const std::string&)
{
    // Written with the XML document model and the plates' data files.
}

void CDeviceManager::StartPlayback(const std::string&)
{
    // Written with the XML document model and the playback plates.
}
