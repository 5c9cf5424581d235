/*
 * Every registry change and every call into clients' callbacks runs under the one callback lock,
 * and a per-thread counter records when the current thread is inside client callbacks. Register
 * and Unregister refuse a null function, then change one registry under the lock. The dispatchers
 * go through CallingClients, which raises the depth counter, runs the registry's CallEach under
 * the lock and lowers the counter on every exit. Because the same lock guards changes and
 * dispatches, a registration made on another thread waits until a dispatch under way has ended.
 */
#include "ClientCallbacks.h"

#include "CSingleLock.h"

namespace {

// Calls into clients' callbacks running on this thread.
thread_local int callbackDepth = 0;

} // namespace

// Releases the lock on both the normal and the throwing path and then rethrows, so a throwing body
// neither leaves the lock held nor hides the exception.
template <typename Body>
void ClientCallbacks::UnderLock(Body body)
{
    CSyncObject* held = &lock;
    held->Lock(INFINITE);
    try {
        body();
    } catch (...) {
        UnlockSafely(&held);
        throw;
    }
    UnlockSafely(&held);
}

template <typename Body>
void ClientCallbacks::CallingClients(Body body)
{
    // The depth rises before the lock is taken, so InsideCallback is already true while this
    // thread waits for the lock; the destructor lowers it again even when body throws.
    struct Depth {
        Depth() { ++callbackDepth; }
        ~Depth() { --callbackDepth; }
    } depth;
    UnderLock(body);
}

bool ClientCallbacks::InsideCallback()
{
    // The counter is thread-local, so it answers only for the calling thread, whichever manager
    // started the dispatch; any depth above zero counts.
    return callbackDepth != 0;
}

template <typename Callback>
int ClientCallbacks::Register(CallbackRegistry<Callback>& registry, Callback fn, void* userData)
{
    // A null function is refused before the lock is taken, so it never enters a registry and
    // CallEach never calls it.
    if (!fn)
        return ErrorNullCallback;
    UnderLock([&] { registry.Add(fn, userData); });
    // Add always yields 0, so registering a pair that is already present still reports success.
    return 0;
}

template <typename Callback>
int ClientCallbacks::Unregister(CallbackRegistry<Callback>& registry, Callback fn, void* userData)
{
    if (!fn)
        return ErrorNullCallback;
    // Remove gives 1 or 0; for example, removing the same pair twice returns 1 and then 0.
    int removed = 0;
    UnderLock([&] { removed = registry.Remove(fn, userData); });
    return removed;
}

int ClientCallbacks::AddData(DataCallback fn, void* userData)
{
    return Register(dataCallbacks, fn, userData);
}

int ClientCallbacks::RemoveData(DataCallback fn, void* userData)
{
    return Unregister(dataCallbacks, fn, userData);
}

int ClientCallbacks::AddStatus(StatusCallback fn, void* userData)
{
    return Register(statusCallbacks, fn, userData);
}

int ClientCallbacks::RemoveStatus(StatusCallback fn, void* userData)
{
    return Unregister(statusCallbacks, fn, userData);
}

int ClientCallbacks::AddDeviceSort(DeviceSortCallback fn, void* userData)
{
    return Register(sortCallbacks, fn, userData);
}

int ClientCallbacks::RemoveDeviceSort(DeviceSortCallback fn, void* userData)
{
    return Unregister(sortCallbacks, fn, userData);
}

void ClientCallbacks::Clear()
{
    // All three registries are emptied in one hold of the lock, so no dispatch sees some of them
    // emptied and others not.
    UnderLock([this] {
        dataCallbacks.Clear();
        statusCallbacks.Clear();
        sortCallbacks.Clear();
    });
}

int ClientCallbacks::DataRegistrations()
{
    int registrations = 0;
    UnderLock([&] { registrations = dataCallbacks.Count(); });
    return registrations;
}

// Written without the lock; the rule that no library thread runs meanwhile keeps ThreadStarted
// from reading a half-written pair.
void ClientCallbacks::SetProcCreate(ProcCreateCallback fn, void* userData)
{
    procCreateCallback = fn;
    procCreateUserData = userData;
}

void ClientCallbacks::ThreadStarted(int threadKind) const
{
    // Runs outside the callback lock and the depth counter, so InsideCallback stays false inside
    // this callback.
    try {
        if (procCreateCallback)
            procCreateCallback(handle, threadKind, procCreateUserData);
    } catch (...) {
    }
}

void ClientCallbacks::StatusChanged(int status)
{
    CallingClients([&] { statusCallbacks.CallEach(handle, status); });
}

void ClientCallbacks::SortDevices(DeviceInfo* records, int count, int* order)
{
    CallingClients([&] { sortCallbacks.CallEach(records, count, order); });
}

void ClientCallbacks::DeliverData(int count, int channels, const double* samples)
{
    // The flag is read before the lock is taken: a block that arrives while delivery is suspended
    // is dropped, not queued, and a suspension set during a dispatch under way takes effect from
    // the next block.
    if (dataSuspended)
        return;
    CallingClients([&] { dataCallbacks.CallEach(handle, count, channels, samples); });
}

void ClientCallbacks::DeliverFault(int status)
{
    // Passes status in the count argument, 0 channels and a null sample pointer; the suspension
    // flag is not checked, so the fault reaches clients even while delivery is suspended.
    CallingClients([&] { dataCallbacks.CallEach(handle, status, 0, static_cast<const double*>(nullptr)); });
}
