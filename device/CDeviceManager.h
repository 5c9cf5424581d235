#pragma once
// The one device manager of the library. Its leading public header is the handle that clients
// hold. It runs two threads: the polling thread, which restarts and reads the plates, fills the
// poll buffer and reports status, and the data thread, which hands the buffered samples to the
// data callbacks. The work is done by parts that own their state (the plate list, the clients'
// callbacks, the poll buffer, discovery, the read pass, sync, recording, the acquisition rate);
// the manager ties them together. The buffer's lock is taken before the callback lock, never
// after it.

#include "AcquireRate.h"
#include "CEvent.h"
#include "CPlateSync.h"
#include "CUsbDevice.h"
#include "ClientCallbacks.h"
#include "DeviceContext.h"
#include "LibraryThreads.h"
#include "PlateDiscovery.h"
#include "PlateList.h"
#include "PollBuffer.h"
#include "RecordingControl.h"
#include "SampleCollector.h"
#include "TalvonDevice.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CDeviceManager
{
public:
    // The manager and the plates it makes use context, which outlives them.
    explicit CDeviceManager(DeviceContext& context);
    // Stops the threads; threads that a stop gave up on are not waited for.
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
    // The plates, in the order of the header's records. While the polling thread runs, only it
    // changes the list.
    std::vector<std::unique_ptr<CUsbDevice>>& Devices() { return plates.All(); }
    // Destroys every plate (closing its port and data file); the header is left as it is.
    void DeleteDevices() { plates.DeleteAll(); }

    // Callback registries: 0 or the number removed; -1 for a null function.
    int AddDataCallback(DataCallback fn, void* userData) { return clients.AddData(fn, userData); }
    int RemoveDataCallback(DataCallback fn, void* userData) { return clients.RemoveData(fn, userData); }
    int AddStatusCallback(StatusCallback fn, void* userData) { return clients.AddStatus(fn, userData); }
    int RemoveStatusCallback(StatusCallback fn, void* userData) { return clients.RemoveStatus(fn, userData); }
    int AddDeviceSortCallback(DeviceSortCallback fn, void* userData) { return clients.AddDeviceSort(fn, userData); }
    int RemoveDeviceSortCallback(DeviceSortCallback fn, void* userData) { return clients.RemoveDeviceSort(fn, userData); }
    void SetProcCreateCallback(ProcCreateCallback fn, void* userData) { clients.SetProcCreate(fn, userData); }
    // Stores a changed status, then calls the status callbacks on this thread.
    void SetStatus(int status);
    void ClearStatusError();
    void RestartData() { clients.ResumeData(); }

    // Poll buffer.
    void AllocatePollBuffer(double seconds);
    void ReallocatePollBuffer(double seconds);
    double PollSeconds() const { return pollBuffer.Seconds(); }
    int PollCapacity() const { return pollBuffer.Capacity(); }
    int ClearPollBuffer()
    {
        pollBuffer.Clear();
        return 0;
    }
    int DataPoll(int capacity, double* buffer, int* channelsOut);
    int SetAveraging(int n);
    void EnableSeqNumberCheck(bool on);

    // Plates: zeroing, filtering, read time-outs, the polling thread's priority, sync. These come
    // from client threads while a restart may replace the plates: they read the plates under the
    // plate list's lock, and hand changes of a plate in use to the polling thread.
    int ZeroNow()
    {
        plates.ZeroNow();
        return 0;
    }
    int EnableAutozero(bool on)
    {
        plates.EnableAutozero(on);
        return 0;
    }
    int AutozeroState() const { return plates.AutozeroState(); }
    int SetLowpassFiltering(int n)
    {
        plates.SetLowpassWindow(n);
        return 0;
    }
    double ZeroLevelNoise(int device, int channel) const { return plates.ZeroNoise(device, channel); }
    // The read time-outs that the acquisition rate gives the plates (AcquireRate). While
    // acquisition runs, the polling thread applies them in its next pass; discovery applies them
    // again to every plate it finds.
    int SetAcquireRate(int rate);
    void SetUsbThreadPriority(int priority) { threads.SetPollingPriority(priority); }
    bool MayBeMissingSyncCable() const { return plateSync.MayBeMissingSyncCable(); }
    void RequestSyncCounterReset() { resetSyncEvent.Signal(); }

    // Recording and playback (talvon_undocumented command 8200), as RecordingControl describes.
    int RecordingCommand(int type, const std::string& path) { return recordingControl.Command(type, path); }
    void StopRecording() { recordingControl.Stop(); }
    bool IsRecording() const { return recordingControl.IsRecording(); }
    bool StartRecording(const std::string& path) { return recordingControl.Start(path); }
    bool StartPlayback(const std::string& path) { return recordingControl.StartPlayback(path); }

private:
    DeviceContext& context;
    // True on the library's own threads and inside a callback, where a control call would wait
    // for itself; logs the refusal of operation.
    bool RefusesControl(const char* operation) const;
    // The body of each of the library's threads: the thread-start callback, then loop.
    void RunThread(int threadKind, void (CDeviceManager::*loop)());
    // The channels of a sample of the plates in the header.
    int HeaderChannels() const;
    // Deletes the plates unless a thread that Stop gave up on may still be reading them.
    void DeleteIdleDevices();
    // Puts new plates in the list (the previous ones are left in plates); a recording goes on
    // into the same files when they are the same plates.
    void InstallPlates(PlateList::Plates& installed);

    // The polling thread.
    static DWORD PollingThreadEntry(void* manager);
    void PollingLoop();
    int DiscoverDevices();
    void RestartDevices();
    bool WaitForData();
    // In playback: waits until a plate's next record is due.
    bool WaitForPlayback();
    void ReportFault();
    // Reports a change of the combined autozero state.
    void CheckAutozeroState();

    // The data thread.
    static DWORD DataThreadEntry(void* manager);
    void DataLoop();

    DeviceManagerHeader header;
    ClientCallbacks clients {&header};
    std::vector<double> copyBuffer;

    PollBuffer pollBuffer {context};

    PlateList plates;
    AcquireRate acquireRate {context};
    PlateDiscovery discovery {context, clients, acquireRate};

    // What recording and playback ask of the manager.
    class RecordingHost : public RecordingControl::Host
    {
    public:
        explicit RecordingHost(CDeviceManager& manager) : manager(manager) {}
        bool AcquisitionStopped() override;
        void InstallPlates(PlateList::Plates& plates) override;
        void ChangeStatus(int status) override;

    private:
        CDeviceManager& manager;
    };
    RecordingHost recordingHost {*this};
    RecordingControl recordingControl {context, header, plates, recordingHost};
    std::atomic<bool> faulted {false};
    // The status of a fault report for the data thread, 0 when none is due. The data thread
    // consumes it, so that no report is lost or turned into "running" when the restart is
    // quicker than the data thread.
    std::atomic<int> pendingFault {0};

    CEvent stopEvent {true};
    LibraryThreads threads {context, stopEvent};
    CEvent dataReadyEvent {false};
    CEvent resetSyncEvent {false};
    int rxEventCount = 0;
    HANDLE rxEvents[TalvonMaxDevices] = {};
    std::atomic<bool> pollingReady {false};

    // What keeping the plates in step and the read pass ask of the manager, on the polling
    // thread.
    class SyncHost : public CPlateSync::Host
    {
    public:
        explicit SyncHost(CDeviceManager& manager) : manager(manager) {}
        int ReadAgain() override;
        bool StopRequested() override;
        bool Faulted() override;
        void SetFaulted() override;
        void ChangeStatus(int status) override;

    private:
        CDeviceManager& manager;
    };
    SyncHost syncHost {*this};
    // The sync state: alignment due, sync lost, the baseline, the missing-cable flag.
    CPlateSync plateSync {syncHost};
    SampleCollector collector {context, header, plates, pollBuffer, plateSync, syncHost};
};
