// The talvon_ exports: thin wrappers that check the handle and forward to the device manager.
// Nothing is thrown across the library boundary: an unexpected failure inside gives the same
// result as a wrong handle.

#include "DeviceClock.h"
#include "DeviceLibrary.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The only pause talvon_DataPoll takes, before its second and last try.
constexpr DWORD dataPollRetryMs = 50;

// Every export reaches the same manager through the library object, so a handle passed in is only
// compared with the manager's own handle and never used to find it.
CDeviceManager& Manager()
{
    return TheDeviceLibrary().manager;
}

// Runs body(manager); failed when it throws.
template <typename Result, typename Body>
Result Guarded(Result failed, Body body)
{
    // catch (...) turns any exception, allocation failures included, into the caller's failure
    // value, so none crosses the C boundary.
    try {
        return body(Manager());
    } catch (...) {
        return failed;
    }
}

template <typename Body>
void Guarded(Body body)
{
    // The void form drops exceptions silently, so void exports give the client no sign that a call
    // failed.
    try {
        body(Manager());
    } catch (...) {
    }
}

// Runs body(manager) when handle is the library's; badResult otherwise.
template <typename Result, typename Body>
Result Checked(TalvonHandle handle, Result badResult, Body body)
{
    // A null or foreign handle gets badResult without body running.
    return handle == Manager().Handle() ? Guarded(badResult, body) : badResult;
}

template <typename Body>
void CheckedVoid(TalvonHandle handle, Body body)
{
    // With a wrong handle the void exports do nothing at all.
    if (handle == Manager().Handle())
        Guarded(body);
}

} // namespace

extern "C" {

TALVON_API void TALVON_CDECL talvon_AllocatePollBuffer(TalvonHandle handle, double seconds)
{
    // seconds goes through unchanged; the manager decides what a length of 0 or below does.
    CheckedVoid(handle, [=](CDeviceManager& m) { m.ReallocatePollBuffer(seconds); });
}

TALVON_API int TALVON_CDECL talvon_AutozeroState(TalvonHandle handle)
{
    return Checked(handle, int(ErrorBadHandle), [](CDeviceManager& m) { return m.AutozeroState(); });
}

// No handle check: this answers 0 even for a wrong handle, since overflows are never reported.
TALVON_API int TALVON_CDECL talvon_ClearOverflowError(TalvonHandle)
{
    return 0;
}

TALVON_API int TALVON_CDECL talvon_ClearPollBuffer(TalvonHandle handle)
{
    return Checked(handle, int(ErrorBadHandle), [](CDeviceManager& m) { return m.ClearPollBuffer(); });
}

// Success is the non-null handle and failure is null, so a client can chain the result as a
// handle.
TALVON_API TalvonHandle TALVON_CDECL talvon_ClearStatusError(TalvonHandle handle)
{
    return Checked(handle, TalvonHandle(nullptr), [](CDeviceManager& m) {
        m.ClearStatusError();
        return m.Handle();
    });
}

// The handle is not compared, so any value passed closes the library.
TALVON_API void TALVON_CDECL talvon_Close(TalvonHandle)
{
    Guarded([](CDeviceManager& m) { m.Close(false); });
}

TALVON_API int TALVON_CDECL talvon_DataPoll(TalvonHandle handle, int capacity, double* buffer, int* channelsOut)
{
    // Any nonzero result, negative DataPollResult codes included, returns at once without waiting.
    // Only a first result of 0 with a nonzero capacity leads to the 50 ms sleep and one more poll.
    // For example, capacity 300 with nothing buffered waits once, while capacity 0 never waits.
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) {
        const int copied = m.DataPoll(capacity, buffer, channelsOut);
        if (capacity == 0 || copied != 0)
            return copied;
        DeviceClock::Current().Sleep(dataPollRetryMs);
        // The second result is returned as it is, so 0 here means nothing arrived during the wait.
        return m.DataPoll(capacity, buffer, channelsOut);
    });
}

TALVON_API int TALVON_CDECL talvon_EnableAutozero(TalvonHandle handle, int on)
{
    // Any positive value enables and 0 or a negative value disables; the same rule holds for
    // talvon_EnableSeqNumberCheck.
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.EnableAutozero(on > 0); });
}

TALVON_API int TALVON_CDECL talvon_EnableSeqNumberCheck(TalvonHandle handle, int on)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) {
        m.EnableSeqNumberCheck(on > 0);
        // For the right handle the result is always 0, because the manager's call returns nothing
        // here.
        return 0;
    });
}

TALVON_API double TALVON_CDECL talvon_GetAllocatePollBuffer(TalvonHandle handle)
{
    return Checked(handle, 0.0, [](CDeviceManager& m) { return m.PollSeconds(); });
}

TALVON_API int TALVON_CDECL talvon_GetMayBeMissingSyncCable(TalvonHandle handle)
{
    // The bool becomes 1 or 0 for C callers.
    return Checked(handle, int(ErrorBadHandle), [](CDeviceManager& m) { return m.MayBeMissingSyncCable() ? 1 : 0; });
}

TALVON_API intptr_t TALVON_CDECL talvon_GetState(intptr_t value)
{
    return value;
}

TALVON_API double TALVON_CDECL talvon_GetZeroLevelNoiseValue(TalvonHandle handle, int device, int channel)
{
    return Checked(handle, double(ErrorBadHandle), [=](CDeviceManager& m) { return m.ZeroLevelNoise(device, channel); });
}

TALVON_API TalvonHandle TALVON_CDECL talvon_Init(void)
{
    // Reset runs guarded, but the handle is returned even when Reset threw, so talvon_Init always
    // gives back the manager's handle.
    Guarded([](CDeviceManager& m) { m.Reset(); });
    return Manager().Handle();
}

TALVON_API int TALVON_CDECL talvon_RegisterDataCallback(TalvonHandle handle, DataCallback fn, void* userData)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.AddDataCallback(fn, userData); });
}

TALVON_API int TALVON_CDECL talvon_RegisterDeviceSortCallback(TalvonHandle handle, DeviceSortCallback fn, void* userData)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.AddDeviceSortCallback(fn, userData); });
}

TALVON_API int TALVON_CDECL talvon_RegisterProcCreateCallback(TalvonHandle, ProcCreateCallback fn, void* userData)
{
    // There is neither a handle check nor a guard, so this can run before talvon_Init, and a null
    // fn is passed on as the header allows.
    Manager().SetProcCreateCallback(fn, userData);
    return 0;
}

TALVON_API int TALVON_CDECL talvon_RegisterStatusCallback(TalvonHandle handle, StatusCallback fn, void* userData)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.AddStatusCallback(fn, userData); });
}

TALVON_API int TALVON_CDECL talvon_ResetSyncCounters(TalvonHandle handle)
{
    return Checked(handle, int(ErrorBadHandle), [](CDeviceManager& m) {
        // The 0 is returned right after the request, whatever the manager later does with it.
        m.RequestSyncCounterReset();
        return 0;
    });
}

TALVON_API void TALVON_CDECL talvon_RestartData(TalvonHandle handle)
{
    CheckedVoid(handle, [](CDeviceManager& m) { m.RestartData(); });
}

TALVON_API int TALVON_CDECL talvon_SetAcquireRate(TalvonHandle handle, int rate)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.SetAcquireRate(rate); });
}

TALVON_API int TALVON_CDECL talvon_SetAveraging(TalvonHandle handle, int n)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.SetAveraging(n); });
}

TALVON_API int TALVON_CDECL talvon_SetLowpassFiltering(TalvonHandle handle, int n)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.SetLowpassFiltering(n); });
}

TALVON_API void TALVON_CDECL talvon_SetUsbThreadPriority(TalvonHandle handle, int priority)
{
    CheckedVoid(handle, [=](CDeviceManager& m) { m.SetUsbThreadPriority(priority); });
}

TALVON_API int TALVON_CDECL talvon_Start(TalvonHandle handle)
{
    return Checked(handle, int(ErrorBadHandle), [](CDeviceManager& m) { return m.Start(); });
}

TALVON_API int TALVON_CDECL talvon_Stop(TalvonHandle handle)
{
    return Checked(handle, int(ErrorBadHandle), [](CDeviceManager& m) { return m.StopAndResetBuffer(); });
}

TALVON_API int TALVON_CDECL talvon_TransducerSerialNumber(TalvonHandle handle, int index, char* out, int length)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) {
        const DeviceManagerHeader& header = *m.Handle();
        // The index is checked against both deviceCount and TalvonMaxDevices, so a count above 16
        // in the header cannot lead past devices. A null out or a length below 1 also reports
        // ErrorBadHandle.
        if (out == nullptr || length <= 0 || index < 0 || index >= header.deviceCount || index >= TalvonMaxDevices)
            return int(ErrorBadHandle);
        // A bounded copy: NULs after a shorter serial, no terminator after one of 16 characters.
        std::strncpy(out, header.devices[index].serial, std::min(length, int(TalvonSerialLength)));
        return 0;
    });
}

TALVON_API int TALVON_CDECL talvon_UnregisterDataCallback(TalvonHandle handle, DataCallback fn, void* userData)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.RemoveDataCallback(fn, userData); });
}

TALVON_API int TALVON_CDECL talvon_UnregisterDeviceSortCallback(TalvonHandle handle, DeviceSortCallback fn, void* userData)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.RemoveDeviceSortCallback(fn, userData); });
}

TALVON_API int TALVON_CDECL talvon_UnregisterStatusCallback(TalvonHandle handle, StatusCallback fn, void* userData)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) { return m.RemoveStatusCallback(fn, userData); });
}

TALVON_API int TALVON_CDECL talvon_ZeroNow(TalvonHandle handle)
{
    return Checked(handle, int(ErrorBadHandle), [](CDeviceManager& m) { return m.ZeroNow(); });
}

TALVON_API int TALVON_CDECL talvon_undocumented(TalvonHandle handle, int command, void* data, int size)
{
    return Checked(handle, int(ErrorBadHandle), [=](CDeviceManager& m) {
        // Any other command, a size other than the 268-byte RecordingRequest, or null data returns
        // 0 and leaves result unwritten.
        if (command != TalvonRecordingCommand || size != int(sizeof(RecordingRequest)) || data == nullptr)
            return 0;
        auto* request = static_cast<RecordingRequest*>(data);
        // The path need not be terminated; never read past its field.
        const std::string path(request->path, strnlen(request->path, sizeof request->path));
        // type is passed unchecked, and values other than the three requests go to the manager as
        // queries; the export's own result stays 0.
        request->result = m.RecordingCommand(request->type, path);
        return 0;
    });
}

} // extern "C"
