#pragma once
// The one device manager of the library. Its leading public header is the handle that clients
// hold. It owns the plates, the callback registries, the poll buffer, the sync and recording
// state and two threads: the polling thread, which restarts and reads the plates, fills the poll
// buffer and reports status, and the data thread, which hands the buffered samples to the data
// callbacks.

#include "CCriticalSection.h"
#include "CEvent.h"
#include "CMutex.h"
#include "CallbackRegistry.h"
#include "TalvonDevice.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CDeviceManager
{
public:
    CDeviceManager();
    // Abandoned threads may still use the manager; their handles are closed, they are not waited for.
    ~CDeviceManager();
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    TalvonHandle Handle() const { return &header; }
    int Status() const;

    // Life cycle: the bodies of talvon_Init, talvon_Close, talvon_Start and talvon_Stop, and the
    // library's unload. Called from one of the library's threads or from inside a callback they
    // refuse (Start and Stop return -1) instead of waiting for themselves.
    void Reset();
    void Close(bool keepCallbacks);
    int Start();
    int Stop();
    int StopAndResetBuffer();
    void Unload();

    // Callback registries: 0 or the number removed; -1 for a null function.
    int AddDataCallback(DataCallback fn, void* userData);
    int RemoveDataCallback(DataCallback fn, void* userData);
    int AddStatusCallback(StatusCallback fn, void* userData);
    int RemoveStatusCallback(StatusCallback fn, void* userData);
    int AddDeviceSortCallback(DeviceSortCallback fn, void* userData);
    int RemoveDeviceSortCallback(DeviceSortCallback fn, void* userData);
    void SetProcCreateCallback(ProcCreateCallback fn, void* userData);
    // Stores a changed status, then calls the status callbacks on this thread.
    void SetStatus(int status);
    void ClearStatusError();
    void RestartData();

    // Poll buffer.
    void AllocatePollBuffer(double seconds);
    void ReallocatePollBuffer(double seconds);
    double PollSeconds() const { return pollSeconds; }
    int PollCapacity() const { return pollCapacity; }
    int ClearPollBuffer();
    int DataPoll(int capacity, double* buffer, int* channelsOut);
    int SetAveraging(int n);
    void EnableSeqNumberCheck(bool on);

    // Plates: zeroing, filtering, read time-outs, the polling thread's priority, sync.
    int ZeroNow();
    int EnableAutozero(bool on);
    int AutozeroState() const;
    int SetLowpassFiltering(int n);
    double ZeroLevelNoise(int device, int channel) const;
    int SetAcquireRate(int rate);
    void SetUsbThreadPriority(int priority);
    bool MayBeMissingSyncCable() const { return missingSyncCable; }
    void RequestSyncCounterReset();

    // Recording and playback (talvon_undocumented command 8200).
    int RecordingCommand(int type, const std::string& path);
    void StopRecording();
    bool IsRecording() const;
    void StartRecording(const std::string& path);
    void StartPlayback(const std::string& path);

private:
    // Runs body holding the callback lock, released through UnlockSafely also when body throws.
    template <typename Body>
    void UnderCallbackLock(Body body);
    // Runs body, which calls clients' callbacks, under the callback lock; control calls made
    // from inside it are refused.
    template <typename Body>
    void CallingClients(Body body);
    // True on the library's own threads and inside a callback, where a control call would wait
    // for itself; logs the refusal of operation.
    bool RefusesControl(const char* operation) const;
    // True when no thread of an earlier start that Stop gave up on is still running.
    bool EarlierThreadsEnded();
    void FreePollBuffer();
    void DeleteDevices();

    // The polling thread.
    static DWORD PollingThreadEntry(void* manager);
    void PollingLoop();
    int DiscoverDevices();
    void RestartDevices();
    bool WaitForData();
    int ReadAllDevices();
    void FillPollBuffer(int n);
    // Appends the complete sample at the write position, or adds it to the averaging sums.
    void StoreSample();
    void ReportFault();
    // Reports a change of the combined autozero state.
    void CheckAutozeroState();

    // Multi-plate synchronisation: alignment after discovery, the check before each combined
    // sample, the counter reset asked for by a client.
    void AlignSync(int& n);
    bool CheckSync();
    void ResetSyncCounters();

    // The data thread.
    static DWORD DataThreadEntry(void* manager);
    void DataLoop();
    void DispatchData(int count, int channels, const double* samples);
    // Calls every data callback with the fault status in place of a sample count.
    void DispatchFault(int status);

    DeviceManagerHeader header;
    CallbackRegistry<DataCallback> dataCallbacks;
    CallbackRegistry<StatusCallback> statusCallbacks;
    CallbackRegistry<DeviceSortCallback> sortCallbacks;
    CCriticalSection callbackLock;
    std::atomic<bool> dispatchSuspended {false};
    ProcCreateCallback procCreateCallback = nullptr;
    void* procCreateUserData = nullptr;
    std::vector<double> copyBuffer;

    // The poll buffer. pollLock guards the buffer and the copies out of it; a buffer exists
    // exactly when pollCapacity is above 0.
    std::unique_ptr<double[]> pollBuffer;
    std::atomic<double> pollSeconds {0.0};
    std::atomic<int> channelsPerSample {0};
    std::atomic<int> pollCapacity {0};
    std::atomic<int> pollCount {0};
    CMutex pollLock;
    std::atomic<bool> resetRequested {false};

    int emptyReads = 0;
    DWORD lastDataTick = 0;
    bool syncPending = false;
    bool syncLost = false;
    bool syncBaselinePending = true;
    std::atomic<bool> missingSyncCable {false};
    std::atomic<bool> playbackMode {false};
    std::atomic<bool> faulted {false};
    // A fault report for the data thread; consumed there, so that no report is lost when the
    // restart clears faulted before the data thread looks.
    std::atomic<bool> faultReportPending {false};
    std::atomic<int> lastAutozeroState {0};
    bool sequenceFillIdle = true;
    std::atomic<bool> seqFillReporting {false};

    // Read by exports on any thread.
    std::atomic<HANDLE> pollingThread {nullptr};
    HANDLE dataThread = nullptr;
    // Threads that Stop gave up waiting for; a new start waits until they have ended.
    std::vector<HANDLE> abandonedThreads;
    CEvent stopEvent {true};
    CEvent dataReadyEvent {false};
    CEvent resetSyncEvent {false};
    int rxEventCount = 0;
    HANDLE rxEvents[TalvonMaxDevices] = {};
    std::atomic<int> acquireRate {0};

    // Output averaging: the count is a client's setting; the sums belong to the polling thread,
    // which starts them again when the count differs from the one they were gathered for.
    std::atomic<int> averagingCount {0};
    int averagingInUse = 0;
    int averagingAccumulated = 0;
    double averagingSums[TalvonMaxDevices * TalvonMaxChannels] = {};
    std::atomic<bool> pollingReady {false};
};
