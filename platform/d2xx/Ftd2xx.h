#pragma once
// The USB serial-converter driver as the device library calls it: the 21 operations it needs,
// with their records and values. Here they are backed by simulated force plates (libtalvon_ftd2xx).

#include "Win32Types.h"

#include <cstddef>

#if defined(TALVON_FTD2XX_BUILD)
#define FTD2XX_API extern "C" __attribute__((visibility("default")))
#else
#define FTD2XX_API extern "C"
#endif

using FT_HANDLE = void*;
using FT_STATUS = DWORD;
using UCHAR = unsigned char;
using USHORT = std::uint16_t;

// Statuses. 0 is success; every other value is a failure.
constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_INVALID_HANDLE = 1;
constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
constexpr FT_STATUS FT_EEPROM_READ_FAILED = 11;
constexpr FT_STATUS FT_OTHER_ERROR = 18;

// Converter chip types in the device list and the EEPROM header record.
constexpr DWORD FT_DEVICE_232R = 5;
constexpr DWORD FT_DEVICE_UNKNOWN = 3;
constexpr DWORD FT_DEVICE_X_SERIES = 9;

// Device-list flags.
constexpr DWORD FT_FLAGS_OPENED = 1;

// FT_OpenEx by what.
constexpr DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr DWORD FT_OPEN_BY_DESCRIPTION = 2;

// Line settings.
constexpr UCHAR FT_BITS_7 = 7;
constexpr UCHAR FT_BITS_8 = 8;
constexpr UCHAR FT_STOP_BITS_1 = 0;
constexpr UCHAR FT_STOP_BITS_2 = 2;
constexpr UCHAR FT_PARITY_NONE = 0;
constexpr UCHAR FT_PARITY_SPACE = 4;
constexpr USHORT FT_FLOW_NONE = 0x0000;
constexpr USHORT FT_FLOW_RTS_CTS = 0x0100;

// FT_Purge masks.
constexpr DWORD FT_PURGE_RX = 1;
constexpr DWORD FT_PURGE_TX = 2;

// FT_SetEventNotification mask: a byte was received.
constexpr DWORD FT_EVENT_RXCHAR = 1;

// FT_EEPROM_Read header records: the chip type in the first DWORD, the rest zero.
constexpr DWORD FT_EEPROM_232R_SIZE = 32;
constexpr DWORD FT_EEPROM_X_SERIES_SIZE = 56;
constexpr std::size_t FT_EEPROM_TEXT_SIZE = 64;

// One node of the device list: 100 bytes.
struct FT_DEVICE_LIST_INFO_NODE {
    DWORD Flags;
    DWORD Type;
    DWORD ID; // vendor ID in the high 16 bits, product ID in the low 16
    DWORD LocId;
    char SerialNumber[16];
    char Description[64];
    DWORD ftHandle; // not used
};
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == 100, "a device-list node is 100 bytes");
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Type) == 4, "type at byte 4");
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, ID) == 8, "ID at byte 8");
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, SerialNumber) == 16, "serial at byte 16");
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Description) == 32, "description at byte 32");

// What FT_SetEventNotification signals when bytes arrive: the caller's event and the caller's own
// function that sets it. The driver lives in another module than its caller, so it sets the event
// through the caller's function (normally the platform's SetEvent) and never on its own.
struct FT_EVENT_TARGET {
    HANDLE event;
    BOOL (*setEvent)(HANDLE event);
};

FTD2XX_API FT_STATUS FT_CreateDeviceInfoList(DWORD* count);
// count: in, the nodes the array holds; out, the nodes written.
FTD2XX_API FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
FTD2XX_API FT_STATUS FT_Open(int index, FT_HANDLE* handle);
FTD2XX_API FT_STATUS FT_OpenEx(void* serialOrDescription, DWORD openBy, FT_HANDLE* handle);
FTD2XX_API FT_STATUS FT_Close(FT_HANDLE handle);
FTD2XX_API FT_STATUS FT_CyclePort(FT_HANDLE handle);
FTD2XX_API FT_STATUS FT_Reload(WORD vendorId, WORD productId);
FTD2XX_API FT_STATUS FT_EEPROM_Read(FT_HANDLE handle, void* headerRecord, DWORD headerSize, char* manufacturer,
    char* manufacturerId, char* description, char* serialNumber);
FTD2XX_API FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity);
FTD2XX_API FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baudRate);
FTD2XX_API FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff);
FTD2XX_API FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds);
// How often a stalled USB pipe is reset before a read or write fails (the set-up call with 100).
FTD2XX_API FT_STATUS FT_SetResetPipeRetryCount(FT_HANDLE handle, DWORD count);
FTD2XX_API FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs);
FTD2XX_API FT_STATUS FT_SetChars(FT_HANDLE handle, UCHAR eventChar, UCHAR eventCharEnabled, UCHAR errorChar,
    UCHAR errorCharEnabled);
FTD2XX_API FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD inTransferSize, DWORD outTransferSize);
// eventTarget: an FT_EVENT_TARGET, copied; mask 0 ends the notification.
FTD2XX_API FT_STATUS FT_SetEventNotification(FT_HANDLE handle, DWORD mask, void* eventTarget);
FTD2XX_API FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask);
FTD2XX_API FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, DWORD length, DWORD* written);
FTD2XX_API FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD length, DWORD* read);
FTD2XX_API FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, DWORD* bytesWaiting);
