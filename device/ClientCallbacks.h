#pragma once
// The clients' callbacks: the data, status and device-sort registries, the thread-start callback,
// and every call into them. A client's callback runs under the callback lock, which is taken
// after the poll buffer's lock, never before it. Control calls made from inside a callback would
// wait for themselves: InsideCallback tells the manager to refuse them.

#include "CCriticalSection.h"
#include "CallbackRegistry.h"
#include "TalvonDevice.h"

#include <atomic>

class ClientCallbacks
{
public:
    // Every callback gets handle, the manager's header.
    explicit ClientCallbacks(TalvonHandle handle) : handle(handle) {}
    ClientCallbacks(const ClientCallbacks&) = delete;
    ClientCallbacks& operator=(const ClientCallbacks&) = delete;

    // Registries: 0 or the number removed; ErrorNullCallback for a null function. A change waits
    // for a dispatch under way and leaves delivery as it is: suspending delivery for it would drop
    // the blocks that come meanwhile, and setting the flag back afterwards could undo a fault's
    // suspension or a client's resume made in between.
    int AddData(DataCallback fn, void* userData);
    int RemoveData(DataCallback fn, void* userData);
    int AddStatus(StatusCallback fn, void* userData);
    int RemoveStatus(StatusCallback fn, void* userData);
    int AddDeviceSort(DeviceSortCallback fn, void* userData);
    int RemoveDeviceSort(DeviceSortCallback fn, void* userData);
    // Empties the three registries; the thread-start callback stays.
    void Clear();
    int DataRegistrations();

    // The thread-start callback is set while no thread of the library runs.
    void SetProcCreate(ProcCreateCallback fn, void* userData);
    // On each of the library's threads as it starts; a failure of the client's callback is ignored.
    void ThreadStarted(int threadKind) const;

    void StatusChanged(int status);
    // Lets the sort callbacks reorder count records: they write to order[i] where record i goes.
    void SortDevices(DeviceInfo* records, int count, int* order);

    // Data delivery is suspended by a stop and by a fault report until a client resumes it.
    void SuspendData() { dataSuspended = true; }
    void ResumeData() { dataSuspended = false; }
    bool DataSuspended() const { return dataSuspended; }
    // Hands samples to every data callback unless delivery is suspended.
    void DeliverData(int count, int channels, const double* samples);
    // Calls every data callback with the fault status in place of a sample count.
    void DeliverFault(int status);

    // True on a thread that is inside a client's callback of any manager.
    static bool InsideCallback();

private:
    // Runs body holding the callback lock, released also when body throws.
    template <typename Body>
    void UnderLock(Body body);
    // Runs body, which calls clients' callbacks, under the callback lock, counted as inside a
    // callback.
    template <typename Body>
    void CallingClients(Body body);
    template <typename Callback>
    int Register(CallbackRegistry<Callback>& registry, Callback fn, void* userData);
    template <typename Callback>
    int Unregister(CallbackRegistry<Callback>& registry, Callback fn, void* userData);

    const TalvonHandle handle;
    CallbackRegistry<DataCallback> dataCallbacks;
    CallbackRegistry<StatusCallback> statusCallbacks;
    CallbackRegistry<DeviceSortCallback> sortCallbacks;
    CCriticalSection lock;
    std::atomic<bool> dataSuspended {false};
    ProcCreateCallback procCreateCallback = nullptr;
    void* procCreateUserData = nullptr;
};
