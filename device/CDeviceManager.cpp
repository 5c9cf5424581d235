/*
 * Runs the library's life cycle for the plates. Start allocates the poll buffer and starts a
 * polling thread and a data thread, Stop suspends delivery and stops them, and Reset and Close
 * stop them and free the buffer and plates. The polling thread discovers and restarts plates,
 * waits on their receive events, reads them all, aligns sync and fills the poll buffer, then
 * signals dataReadyEvent. The data thread wakes on that event and either delivers a pending fault
 * or drains the buffer to the client callbacks. Status lives in header.status, changed atomically
 * and reported to clients only when it changes.
 */
#include "CDeviceManager.h"

#include "DeviceClock.h"
#include "KeepAwake.h"
#include "StreamingStart.h"

#include <cstring>

namespace {

// Start checks pollingReady at this interval while the polling thread finishes its first restart.
constexpr DWORD readyPollMs = 150;
// Passed as the wait to every poll buffer operation that takes the buffer's lock.
constexpr DWORD pollLockWaitMs = 185;
// The polling thread's waits: without plates or while faulted, while data flows, and after more
// than slowDataEmptyReads passes without data.
constexpr DWORD idleWaitMs = 2150;
constexpr DWORD dataWaitMs = 125;
constexpr DWORD slowDataWaitMs = 200;
constexpr int slowDataEmptyReads = 10;
// RestartDevices pauses this long after rebuilding the buffer and before purging the ports.
constexpr DWORD settleBeforePurgeMs = 300;

// The manager whose thread this is, on the library's own threads.
thread_local const CDeviceManager* threadOwner = nullptr;

// All sleeps and waits go through the current DeviceClock.
DeviceClock& Clock()
{
    return DeviceClock::Current();
}

} // namespace

CDeviceManager::CDeviceManager(DeviceContext& context) : context(context)
{
    // Zeroing leaves deviceCount and status at 0 until discovery fills the header.
    std::memset(&header, 0, sizeof header);
    header.magic = TalvonMagic;
}

CDeviceManager::~CDeviceManager()
{
    if (threads.Started())
        Stop();
}

int CDeviceManager::Status() const
{
    // Status changes come from several threads; clients read the field at any time.
    return __atomic_load_n(&header.status, __ATOMIC_SEQ_CST);
}

bool CDeviceManager::RefusesControl(const char* operation) const
{
    // Control is refused on a thread whose threadOwner is this manager, which RunThread sets, or
    // inside a client callback; any other thread, including another manager's threads, may call.
    if (threadOwner != this && !ClientCallbacks::InsideCallback())
        return false;
    context.LogMessage("ERROR: %s called on one of the library's threads or inside a callback, refused", operation);
    return true;
}

void CDeviceManager::RunThread(int threadKind, void (CDeviceManager::*loop)())
{
    // Set before the loop so RefusesControl knows this thread; an exception from the loop is
    // logged here and the thread ends.
    threadOwner = this;
    clients.ThreadStarted(threadKind);
    try {
        (this->*loop)();
    } catch (...) {
        context.LogMessage("ERROR: thread 0x%x of the library ended on an unexpected failure", threadKind);
    }
}

// Life cycle.

void CDeviceManager::Reset()
{
    if (RefusesControl("talvon_Init"))
        return;
    // Recording stops first, then the threads, then the buffer and plates are freed; rate 0 makes
    // read time-outs fall back to the ReadTimeout setting.
    recordingControl.Stop();
    StopAndResetBuffer();
    pollBuffer.Free();
    DeleteIdleDevices();
    plateSync.Reset();
    collector.Reset();
    // Stored directly, not through SetStatus, so no status callback fires during a reset.
    __atomic_store_n(&header.status, StatusOk, __ATOMIC_SEQ_CST);
    faulted = false;
    pendingFault = 0;
    plates.ForgetAutozeroReport();
    clients.ResumeData();
    acquireRate.Set(0);
    pollBuffer.RestartAveraging();
    header.magic = TalvonMagic;
}

void CDeviceManager::Close(bool keepCallbacks)
{
    if (RefusesControl("talvon_Close"))
        return;
    recordingControl.Stop();
    StopAndResetBuffer();
    // With keepCallbacks the client registrations survive the close.
    if (!keepCallbacks)
        clients.Clear();
    pollBuffer.Free();
    DeleteIdleDevices();
    faulted = false;
    __atomic_store_n(&header.status, StatusOk, __ATOMIC_SEQ_CST);
}

int CDeviceManager::Start()
{
    if (RefusesControl("talvon_Start"))
        return ErrorRefused;
    AllocatePollBuffer(PollBuffer::DefaultSeconds);
    if (!threads.Started()) {
        // Threads neither started nor ended are still running from an earlier start, so a second
        // set is not started.
        if (!threads.EarlierEnded()) {
            context.LogMessage("ERROR: threads of an earlier start are still running, not starting again");
            return ErrorRefused;
        }
        stopEvent.Reset();
        dataReadyEvent.Reset();
        resetSyncEvent.Reset();
        pendingFault = 0;
        AllocatePollBuffer(pollBuffer.Seconds());
        // A partial start is torn down through Stop.
        if (!threads.Start(PollingThreadEntry, DataThreadEntry, this)) {
            if (threads.Started())
                Stop();
            return ErrorRefused;
        }
        // The polling thread ends early only when its loop failed.
        while (!pollingReady && !threads.PollingEnded())
            Clock().Sleep(readyPollMs);
    }
    // On a manager already started, Start only resumes delivery and returns 0.
    clients.ResumeData();
    return 0;
}

int CDeviceManager::Stop()
{
    if (RefusesControl("talvon_Stop"))
        return ErrorRefused;
    recordingControl.StopOnSwitch();
    clients.SuspendData();
    threads.Stop();
    return 0;
}

int CDeviceManager::StopAndResetBuffer()
{
    if (Stop() != 0)
        return ErrorRefused;
    // ReallocatePollBuffer does nothing while any thread runs, so the buffer survives a Stop that
    // left threads running.
    ReallocatePollBuffer(pollBuffer.Seconds());
    return 0;
}

void CDeviceManager::Unload()
{
    try {
        // Any exception from Close is swallowed, so unloading never throws.
        Close(false);
    } catch (...) {
    }
}

void CDeviceManager::InstallPlates(PlateList::Plates& installed)
{
    pollBuffer.RestartAveraging();
    // The swap happens under the plate lock; afterwards `installed` holds the previous plates, so
    // the caller owns and destroys them.
    plates.Locked([&](PlateList::Plates& list) {
        list.swap(installed);
        recordingControl.Resume();
    });
}

void CDeviceManager::DeleteIdleDevices()
{
    if (threads.EarlierEnded())
        DeleteDevices();
    else
        context.LogMessage("ERROR: threads of an earlier start are still running, plates kept");
}

// Status.

void CDeviceManager::SetStatus(int status)
{
    // The exchange returns the old status; an unchanged status sends no callback, so two
    // SetStatus(StatusOk) calls report once.
    if (__atomic_exchange_n(&header.status, status, __ATOMIC_SEQ_CST) == status)
        return;
    clients.StatusChanged(status);
}

void CDeviceManager::ClearStatusError()
{
    SetStatus(StatusOk);
    // Resumes the delivery that DataLoop suspended before reporting a fault.
    clients.ResumeData();
}

// Poll buffer.

void CDeviceManager::AllocatePollBuffer(double seconds)
{
    pollBuffer.Allocate(seconds, HeaderChannels());
}

int CDeviceManager::HeaderChannels() const
{
    // Sums channel counts over the header's devices, capped at TalvonMaxDevices; plates of 6 and 8
    // channels give 14.
    int channels = 0;
    for (int i = 0; i < header.deviceCount && i < TalvonMaxDevices; ++i)
        channels += header.devices[i].channelCount;
    return channels;
}

void CDeviceManager::ReallocatePollBuffer(double seconds)
{
    if (!threads.NoneRunning())
        return;
    pollBuffer.Free();
    pollBuffer.RestartAveraging();
    // Seconds of 0 leave the buffer freed.
    if (seconds != 0.0)
        AllocatePollBuffer(seconds);
}

// Checks run in this order and the first failing one decides the result; capacity must hold at
// least one sample, so with 12 channels a capacity of 10 returns DataPollBadArguments.
int CDeviceManager::DataPoll(int capacity, double* buffer, int* channelsOut)
{
    if (!threads.Started())
        return DataPollNotStarted;
    if (faulted)
        return DataPollFaulted;
    if (pollBuffer.Channels() == 0 || pollBuffer.Capacity() == 0)
        return DataPollNoBuffer;
    if (capacity == 0 || !buffer || capacity < pollBuffer.Channels())
        return DataPollBadArguments;
    if (Status() == StatusSyncing)
        return DataPollSyncing;
    return pollBuffer.CopyOut(capacity, buffer, channelsOut, pollLockWaitMs);
}

int CDeviceManager::SetAveraging(int n)
{
    if (pollBuffer.SetAveraging(n))
        context.LogMessage("NOTE: Setting averaging to %d samples", n);
    return 0;
}

void CDeviceManager::EnableSeqNumberCheck(bool on)
{
    collector.ReportSequenceFill(on);
    context.settings.seqNumChecking = on;
}

// The polling thread.

DWORD CDeviceManager::PollingThreadEntry(void* manager)
{
    static_cast<CDeviceManager*>(manager)->RunThread(TalvonPollingThread, &CDeviceManager::PollingLoop);
    return 0;
}

void CDeviceManager::PollingLoop()
{
    // Keeps the system awake while polling; if the away-mode request fails (returns 0) it is
    // retried without it, and previousState is restored when the loop ends.
    EXECUTION_STATE previousState = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED);
    if (previousState == 0)
        previousState = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    // The first restart runs before pollingReady is set, so Start returns only after the first
    // discovery.
    RestartDevices();
    recordingControl.StartOnSwitch();
    pollingReady = true;
    collector.RestartSilenceWatch();
    while (WaitForData()) {
        if (stopEvent.IsSignalled())
            break;
        // Without plates the restart looks for them again, also when a poll buffer is left
        // from the plates of an earlier start.
        if (faulted || pollBuffer.Capacity() == 0 || plates.All().empty()) {
            RestartDevices();
            if (stopEvent.IsSignalled())
                break;
            collector.RestartSilenceWatch();
            continue;
        }
        // Applied here because only this thread uses the ports.
        if (acquireRate.TakeApplyRequest())
            acquireRate.ApplyTo(plates.All());
        // The count read here drives both the sync alignment and the fill below.
        int n = collector.ReadAll(recordingControl.PlayingBack());
        // Alignment waits until data arrives; StatusSyncing meanwhile makes DataPoll return
        // DataPollSyncing.
        if (plateSync.AlignmentPending() && n > 0) {
            SetStatus(StatusSyncing);
            plateSync.AlignSync(plates.All(), n);
            SetStatus(StatusOk);
        }
        if (!stopEvent.IsSignalled()) {
            // A sync reset consumes this pass: nothing is filled from the reads.
            if (resetSyncEvent.IsSignalled()) {
                plateSync.ResetSyncCounters(plates.All());
                resetSyncEvent.Reset();
                continue;
            }
            // A fault is reported below instead.
            if (pollBuffer.Filling(pollLockWaitMs, [&] { collector.Fill(n); }) && pollBuffer.Count() > 0 && !faulted)
                dataReadyEvent.Signal();
        }
        // A faulted pass skips the autozero check and the loop restarts the plates on the next
        // wake.
        if (faulted) {
            ReportFault();
            continue;
        }
        CheckAutozeroState();
    }
    // Every plate stops streaming when the loop ends, whatever ended it.
    for (const std::unique_ptr<CUsbDevice>& plate : plates.All())
        plate->StopStreaming();
    pollingReady = false;
    SetThreadExecutionState(previousState);
}

int CDeviceManager::DiscoverDevices()
{
    // In playback the recorded plates and header stay; only the sync mode is refreshed.
    if (recordingControl.PlayingBack()) {
        // Played-back plates recorded in step are kept in step as live ones are.
        plateSync.Discovered(header.syncAll == 1);
        return header.deviceCount;
    }
    DeleteDevices();
    std::vector<std::unique_ptr<CUsbDevice>> found = discovery.Discover(header);
    plateSync.Discovered(header.syncAll == 1);
    InstallPlates(found);
    return header.deviceCount;
}

void CDeviceManager::RestartDevices()
{
    if (!recordingControl.PlayingBack()) {
        for (const std::unique_ptr<CUsbDevice>& plate : plates.All()) {
            if (stopEvent.IsSignalled())
                return;
            plate->StopStreaming();
        }
    }
    // Zero events while restarting, so if the restart fails WaitForData waits only on the stop
    // event.
    rxEventCount = 0;
    if (DiscoverDevices() > 0) {
        faulted = false;
        if (!recordingControl.PlayingBack()) {
            // Starting sets each plate's frame format, which a recording started meanwhile reads.
            plates.Locked([this](const PlateList::Plates& list) {
                for (const std::unique_ptr<CUsbDevice>& plate : list)
                    plate->StopStreaming();
                for (const std::unique_ptr<CUsbDevice>& plate : list) {
                    // One failing plate faults the whole set, though the remaining plates are
                    // still started.
                    if (!InvokeFILTRD(*plate)) {
                        context.LogMessage("ERROR: InvokeFILTRD returned false, setting device faulted flag");
                        faulted = true;
                    }
                }
            });
        }
        if (stopEvent.IsSignalled())
            return;
        if (!faulted) {
            pollBuffer.Rebuild(HeaderChannels());
            Clock().Sleep(settleBeforePurgeMs);
            if (stopEvent.IsSignalled())
                return;
            for (const std::unique_ptr<CUsbDevice>& plate : plates.All()) {
                // A playback plate reads a file: it has no port to purge.
                if (!plate->PlaysBack())
                    plate->Purge();
                plate->RestartZeroWindow();
            }
        }
    }
    if (stopEvent.IsSignalled())
        return;
    // Without plates or with a fault, status becomes StatusNoDevices and rxEventCount stays 0.
    if (plates.All().empty() || faulted) {
        context.LogMessage("ERROR: no devices or other fault, count is %d, status flag is %d", static_cast<int>(plates.All().size()),
            faulted ? 1 : 0);
        SetStatus(StatusNoDevices);
        return;
    }
    for (std::size_t i = 0; i < plates.All().size(); ++i)
        rxEvents[i] = plates.All()[i]->Port().rxEvent;
    rxEventCount = static_cast<int>(plates.All().size());
    SetStatus(StatusRunning);
}

bool CDeviceManager::WaitForData()
{
    if (recordingControl.PlayingBack())
        return WaitForPlayback();
    // Without events the thread waits only for stop; the result is false only when stop is
    // signalled.
    if (rxEventCount < 1) {
        const HANDLE stop = stopEvent.GetHandle();
        return Clock().WaitForObjects(1, &stop, false, idleWaitMs) != WAIT_OBJECT_0;
    }
    // Example: with 11 empty reads, above slowDataEmptyReads of 10, a data wait lasts 200 ms
    // instead of 125 ms.
    const DWORD limit = (faulted || plates.All().empty()) ? idleWaitMs
        : collector.MostEmptyReads() > slowDataEmptyReads ? slowDataWaitMs
                                                          : dataWaitMs;
    // With waitAll true the wait ends when every plate's event is set or the limit passes.
    const DWORD woke = Clock().WaitForObjects(static_cast<DWORD>(rxEventCount), rxEvents, true, limit);
    // Only an abandoned result returns false; with 16 plates a time-out (258) is at least 128 +
    // 16, so it returns true and the loop still checks stop and faults.
    return woke < WAIT_ABANDONED_0 || woke >= WAIT_ABANDONED_0 + static_cast<DWORD>(rxEventCount);
}

bool CDeviceManager::WaitForPlayback()
{
    // A due time of 0 reads at once; otherwise the thread sleeps on the stop event until the next
    // playback read.
    const DWORD dueIn = recordingControl.PlaybackDueIn(idleWaitMs);
    if (dueIn == 0)
        return true;
    const HANDLE stop = stopEvent.GetHandle();
    return Clock().WaitForObjects(1, &stop, false, dueIn) != WAIT_OBJECT_0;
}

void CDeviceManager::ReportFault()
{
    // Lost sync with no alignment pending means a missing sync cable; else too many empty reads
    // means no data; else a general fault.
    const int status = (plateSync.LostSync() && !plateSync.AlignmentPending()) ? StatusMissingSyncCable
        : collector.MostEmptyReads() > SilenceWatch::FaultEmptyReads ? StatusFaultNoData
                                                                     : StatusFault;
    SetStatus(status);
    // The data thread takes pendingFault after this signal and delivers it.
    pendingFault = status;
    dataReadyEvent.Signal();
}

void CDeviceManager::CheckAutozeroState()
{
    // Other autozero values leave the status as it is.
    const int state = plates.TakeAutozeroChange();
    if (state == AutozeroRunning)
        SetStatus(StatusZeroing);
    else if (state == AutozeroDone)
        SetStatus(StatusZeroed);
}

// What keeping the plates in step asks of the manager.

int CDeviceManager::SyncHost::ReadAgain()
{
    // Used during sync alignment: a wait that returns false reads nothing and gives 0.
    return manager.WaitForData() ? manager.collector.ReadAll(manager.recordingControl.PlayingBack()) : 0;
}

bool CDeviceManager::SyncHost::StopRequested()
{
    return manager.stopEvent.IsSignalled();
}

bool CDeviceManager::SyncHost::Faulted()
{
    return manager.faulted;
}

void CDeviceManager::SyncHost::SetFaulted()
{
    manager.faulted = true;
}

void CDeviceManager::SyncHost::ChangeStatus(int status)
{
    manager.SetStatus(status);
}

// The data thread.

DWORD CDeviceManager::DataThreadEntry(void* manager)
{
    static_cast<CDeviceManager*>(manager)->RunThread(TalvonDataThread, &CDeviceManager::DataLoop);
    return 0;
}

void CDeviceManager::DataLoop()
{
    clients.ResumeData();
    const HANDLE wakes[2] = {stopEvent.GetHandle(), dataReadyEvent.GetHandle()};
    for (;;) {
        // The stop event comes first, so that it wins when both are set.
        if (Clock().WaitForObjects(2, wakes, false, INFINITE) != WAIT_OBJECT_0 + 1)
            return;
        // The fault is taken and cleared even with no client registered, so such a fault is
        // dropped.
        int fault = pendingFault.exchange(0);
        if (clients.DataRegistrations() == 0)
            continue;
        if (fault != 0) {
            // A fault arriving while delivery is suspended is dropped.
            if (clients.DataSuspended())
                continue;
            // A status callback may have cleared the fault already.
            if (Status() == StatusOk) {
                SetStatus(StatusDeviceFault);
                fault = StatusDeviceFault;
            }
            // Suspended before the report, so that a client that clears the fault from inside
            // its callback resumes delivery.
            clients.SuspendData();
            clients.DeliverFault(fault);
            continue;
        }
        if (faulted)
            continue;
        int count = 0;
        int channels = 0;
        // Data is delivered only when draining into copyBuffer succeeds within the lock wait.
        if (pollBuffer.Drain(copyBuffer, count, channels, pollLockWaitMs))
            clients.DeliverData(count, channels, copyBuffer.data());
    }
}

// Read time-outs.

int CDeviceManager::SetAcquireRate(int rate)
{
    acquireRate.Set(rate);
    // While threads run the polling thread applies the rate in its next pass; otherwise it is
    // applied now under the plate lock.
    if (threads.Started()) {
        acquireRate.RequestApply();
        return 0;
    }
    plates.Locked([this](const PlateList::Plates& list) { acquireRate.ApplyTo(list); });
    return 0;
}

// What recording and playback ask of the manager.

bool CDeviceManager::RecordingHost::AcquisitionStopped()
{
    // Recording and playback treat acquisition as stopped only when no library thread runs.
    return manager.threads.NoneRunning();
}

void CDeviceManager::RecordingHost::InstallPlates(PlateList::Plates& plates)
{
    manager.InstallPlates(plates);
}

void CDeviceManager::RecordingHost::ChangeStatus(int status)
{
    manager.SetStatus(status);
}
