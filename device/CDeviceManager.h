#pragma once
// The one device manager of the library. Its leading public header is the handle that clients
// hold. It keeps the callback registries, the poll buffer, the locks and events of acquisition
// and the recording state, and owns the plates; the polling and data threads drive the plates.

#include "CCriticalSection.h"
#include "CEvent.h"
#include "CMutex.h"
#include "CUsbDevice.h"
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
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;

    TalvonHandle Handle() const { return &header; }
    int Status() const;

    // Life cycle: the bodies of talvon_Init, talvon_Close, talvon_Start and talvon_Stop, and the
    // library's unload.
    void Reset();
    void Close(bool keepCallbacks);
    void Start();
    void Stop();
    void StopAndResetBuffer();
    void Unload();
    // The plates, in the order of the header's records. While the polling thread runs, only it
    // changes the list.
    std::vector<std::unique_ptr<CUsbDevice>>& Devices() { return usbDevices; }
    // Destroys every plate (closing its port and data file); the header is left as it is.
    void DeleteDevices();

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
    // Read time-outs of the plates not in checksummed mode: rate x 20 ms for 1 <= rate <= 50,
    // else the ReadTimeout setting. Discovery applies the rate again.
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
    void FreePollBuffer();
    // The read time-out of plates not in checksummed mode under the stored acquisition rate.
    DWORD AcquireRateReadTimeout() const;

    DeviceManagerHeader header;
    CallbackRegistry<DataCallback> dataCallbacks;
    CallbackRegistry<StatusCallback> statusCallbacks;
    CallbackRegistry<DeviceSortCallback> sortCallbacks;
    CCriticalSection callbackLock;
    std::atomic<bool> dispatchSuspended {false};
    ProcCreateCallback procCreateCallback = nullptr;
    void* procCreateUserData = nullptr;
    std::unique_ptr<double[]> pollBuffer;
    double pollSeconds = 0.0;
    int channelsPerSample = 0;
    int pollCapacity = 0;
    int pollCount = 0;
    CMutex pollLock;
    bool resetRequested = false;
    bool missingSyncCable = false;
    bool playbackMode = false;
    std::vector<std::unique_ptr<CUsbDevice>> usbDevices;
    int lastAutozeroState = 0;
    bool seqFillReporting = false;
    HANDLE pollingThread = nullptr;
    HANDLE dataThread = nullptr;
    CEvent stopEvent {true};
    CEvent dataReadyEvent {false};
    CEvent resetSyncEvent {false};
    int acquireRate = 0;
    int averagingCount = 0;
    int averagingAccumulated = 0;
    double averagingSums[TalvonMaxDevices * TalvonMaxChannels] = {};
};
