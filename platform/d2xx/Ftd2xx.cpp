// The exported driver operations: each forwards to the process's simulated driver. Nothing is
// thrown across this boundary.
#include "Ftd2xx.h"

#include "ProcessDriver.h"

using talvon::sim::processDriver;

namespace {

// Runs one driver call and turns any exception into FT_OTHER_ERROR (18), as no exception may cross
// the extern "C" boundary. processDriver() is called inside the try, so a failure to get the
// driver also becomes that status.
template <typename Call>
FT_STATUS guarded(Call call)
{
    try {
        // Whatever status the driver returns passes through unchanged.
        return call(processDriver());
    } catch (...) {
        return FT_OTHER_ERROR;
    }
}

} // namespace

FT_STATUS FT_CreateDeviceInfoList(DWORD* count)
{
    // Each lambda captures the arguments by reference and runs at once within guarded, so the
    // references never outlive the call.
    return guarded([&](auto& driver) { return driver.createDeviceInfoList(count); });
}

FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count)
{
    // nodes and count go to the driver as given; no pointer is checked here.
    return guarded([&](auto& driver) { return driver.getDeviceInfoList(nodes, count); });
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle)
{
    // The index goes to the driver unchecked, negative values included.
    return guarded([&](auto& driver) { return driver.open(index, handle); });
}

FT_STATUS FT_OpenEx(void* serialOrDescription, DWORD openBy, FT_HANDLE* handle)
{
    // The text stays untyped here; openBy tells the driver whether it is a serial or a
    // description.
    return guarded([&](auto& driver) { return driver.openEx(serialOrDescription, openBy, handle); });
}

FT_STATUS FT_Close(FT_HANDLE handle)
{
    // A handle is only ever interpreted by the driver; this layer keeps no table of its own.
    return guarded([&](auto& driver) { return driver.close(handle); });
}

FT_STATUS FT_CyclePort(FT_HANDLE handle)
{
    return guarded([&](auto& driver) { return driver.cyclePort(handle); });
}

FT_STATUS FT_Reload(WORD vendorId, WORD productId)
{
    // Needs no handle; the IDs go to the driver as given.
    return guarded([&](auto& driver) { return driver.reload(vendorId, productId); });
}

FT_STATUS FT_EEPROM_Read(FT_HANDLE handle, void* headerRecord, DWORD headerSize, char* manufacturer, char* manufacturerId,
    char* description, char* serialNumber)
{
    // The header record and all four text buffers are passed through untouched; no size is checked
    // in this layer.
    return guarded([&](auto& driver) {
        return driver.eepromRead(handle, headerRecord, headerSize, manufacturer, manufacturerId, description, serialNumber);
    });
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity)
{
    // The line settings reach the driver as given, valid or not; rejecting a value is the driver's
    // own choice.
    return guarded([&](auto& driver) { return driver.setDataCharacteristics(handle, wordLength, stopBits, parity); });
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baudRate)
{
    return guarded([&](auto& driver) { return driver.setBaudRate(handle, baudRate); });
}

FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff)
{
    return guarded([&](auto& driver) { return driver.setFlowControl(handle, flowControl, xon, xoff); });
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds)
{
    return guarded([&](auto& driver) { return driver.setLatencyTimer(handle, milliseconds); });
}

FT_STATUS FT_SetResetPipeRetryCount(FT_HANDLE handle, DWORD count)
{
    return guarded([&](auto& driver) { return driver.setResetPipeRetryCount(handle, count); });
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs)
{
    // Both timeouts are passed in milliseconds, unconverted.
    return guarded([&](auto& driver) { return driver.setTimeouts(handle, readMs, writeMs); });
}

FT_STATUS FT_SetChars(FT_HANDLE handle, UCHAR eventChar, UCHAR eventCharEnabled, UCHAR errorChar, UCHAR errorCharEnabled)
{
    return guarded([&](auto& driver) { return driver.setChars(handle, eventChar, eventCharEnabled, errorChar, errorCharEnabled); });
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD inTransferSize, DWORD outTransferSize)
{
    return guarded([&](auto& driver) { return driver.setUsbParameters(handle, inTransferSize, outTransferSize); });
}

FT_STATUS FT_SetEventNotification(FT_HANDLE handle, DWORD mask, void* eventTarget)
{
    // Only the raw pointer is passed on; what it points to is read by the driver.
    return guarded([&](auto& driver) { return driver.setEventNotification(handle, mask, eventTarget); });
}

FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask)
{
    return guarded([&](auto& driver) { return driver.purge(handle, mask); });
}

FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD length, DWORD* written)
{
    // buffer, length and written go to the driver unchanged; on an exception written is left as
    // the driver left it.
    return guarded([&](auto& driver) { return driver.write(handle, buffer, length, written); });
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD length, DWORD* read)
{
    // As with FT_Write, read holds only what the driver stored before returning or throwing.
    return guarded([&](auto& driver) { return driver.read(handle, buffer, length, read); });
}

FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* bytesWaiting)
{
    // bytesWaiting is filled by the driver alone; a thrown exception leaves it as the driver left
    // it.
    return guarded([&](auto& driver) { return driver.getQueueStatus(handle, bytesWaiting); });
}
