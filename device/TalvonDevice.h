/* TalvonDevice: the force-plate device library's interface for its clients, in C and C++.
 *
 * A client registers its thread-start callback (if it wants one), calls talvon_Init for the
 * handle, sets zeroing, filtering, averaging and the poll-buffer length as it likes, registers
 * its data, status and device-sort callbacks and calls talvon_Start. Samples and status changes
 * then arrive on the library's threads. To finish it calls talvon_Stop, removes its callbacks and
 * calls talvon_Close. A callback must not call talvon_ClearPollBuffer; talvon_Start, talvon_Stop,
 * talvon_Init and talvon_Close called from a callback or one of the library's threads do nothing
 * (talvon_Start and talvon_Stop return -1).
 */
#ifndef TALVON_DEVICE_H
#define TALVON_DEVICE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exports use the caller-cleans convention, callbacks the standard Windows one. On 64-bit
 * targets there is only one convention and both are empty. */
#if defined(__i386__)
#define TALVON_CDECL __attribute__((cdecl))
#define TALVON_STDCALL __attribute__((stdcall))
#else
#define TALVON_CDECL
#define TALVON_STDCALL
#endif

#ifdef TALVON_DEVICE_BUILD
#define TALVON_API __attribute__((visibility("default")))
#else
#define TALVON_API
#endif

#ifdef __cplusplus
#define TALVON_LAYOUT_CHECK(condition, text) static_assert(condition, text)
#else
#define TALVON_LAYOUT_CHECK(condition, text) _Static_assert(condition, text)
#endif

enum {
    TalvonMagic = 386,
    TalvonMaxDevices = 16,
    TalvonMaxChannels = 16,
    TalvonChannelNameSize = 16,
    TalvonSerialLength = 16,
    TalvonPathSize = 260
};

/* One plate, filled at discovery (or from a recording for playback). Little-endian. */
typedef struct DeviceInfo {
    uint16_t version;        /* firmware version */
    uint8_t versionLow;      /* low byte of version */
    uint8_t versionHigh;     /* high byte of version */
    int32_t lastReadError;   /* 0, or the negative result of the last failed read */
    int32_t sampling;        /* samples per second (390 and 391 both read 390) */
    char serial[TalvonSerialLength + 1]; /* NUL-terminated, trailing blanks removed */
    char padding[3];
    int32_t channelCount;    /* calibrated channels */
    int32_t syncMaster;      /* 1 for the sync master */
    int32_t synchronized;    /* 1 when sync mode is set or the plate takes no part in sync */
    int32_t widthMM;
    int32_t heightMM;
    char channelNames[TalvonMaxChannels][TalvonChannelNameSize]; /* NUL-padded, 16 characters unterminated */
    char reserved[16];
} DeviceInfo;

/* The handle addresses this record; clients may read it at any time and never write it. */
typedef struct DeviceManagerHeader {
    int32_t magic;       /* TalvonMagic */
    int32_t status;      /* current DeviceStatus */
    int32_t deviceCount; /* plates of the last discovery or playback, 0..16 */
    int32_t syncAll;     /* 1 when two or more plates were found and all are synchronized */
    DeviceInfo devices[TalvonMaxDevices]; /* records beyond deviceCount are stale */
} DeviceManagerHeader;

/* The data block of talvon_undocumented command TalvonRecordingCommand. */
typedef struct RecordingRequest {
    int32_t type;   /* RecordingStop, RecordingRecord or RecordingPlayBack; other values query */
    int32_t result; /* written by the library: the type done, RecordingNothing when there was
                       nothing to record, RecordingFailed when it failed; for a query
                       RecordingPlayBack while playing back, RecordingRecord while recording,
                       else RecordingNothing */
    char path[TalvonPathSize]; /* the description file, NUL-terminated */
} RecordingRequest;

/* RecordingRequest.type, which is also its result when the request was done, and the other
 * results. */
enum {
    RecordingStop = 0,     /* stops recording or playback */
    RecordingRecord = 1,   /* records the plates' streams from now on */
    RecordingPlayBack = 2, /* plays back the recording the path describes */
    RecordingNothing = 0,  /* result: no plate to record, or a query while neither runs */
    RecordingFailed = -1   /* result: the files could not be written or the description loaded, or
                              the other one of recording and playback (or acquisition) runs */
};

TALVON_LAYOUT_CHECK(sizeof(DeviceInfo) == 324, "DeviceInfo is 324 bytes");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, version) == 0, "DeviceInfo.version at 0");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, versionLow) == 2, "DeviceInfo.versionLow at 2");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, versionHigh) == 3, "DeviceInfo.versionHigh at 3");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, lastReadError) == 4, "DeviceInfo.lastReadError at 4");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, sampling) == 8, "DeviceInfo.sampling at 8");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, serial) == 12, "DeviceInfo.serial at 12");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, padding) == 29, "DeviceInfo padding at 29");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, channelCount) == 32, "DeviceInfo.channelCount at 32");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, syncMaster) == 36, "DeviceInfo.syncMaster at 36");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, synchronized) == 40, "DeviceInfo.synchronized at 40");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, widthMM) == 44, "DeviceInfo.widthMM at 44");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, heightMM) == 48, "DeviceInfo.heightMM at 48");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, channelNames) == 52, "DeviceInfo.channelNames at 52");
TALVON_LAYOUT_CHECK(offsetof(DeviceInfo, reserved) == 308, "DeviceInfo.reserved at 308");
TALVON_LAYOUT_CHECK(sizeof(DeviceManagerHeader) == 5200, "DeviceManagerHeader is 5200 bytes");
TALVON_LAYOUT_CHECK(offsetof(DeviceManagerHeader, magic) == 0, "DeviceManagerHeader.magic at 0");
TALVON_LAYOUT_CHECK(offsetof(DeviceManagerHeader, status) == 4, "DeviceManagerHeader.status at 4");
TALVON_LAYOUT_CHECK(offsetof(DeviceManagerHeader, deviceCount) == 8, "DeviceManagerHeader.deviceCount at 8");
TALVON_LAYOUT_CHECK(offsetof(DeviceManagerHeader, syncAll) == 12, "DeviceManagerHeader.syncAll at 12");
TALVON_LAYOUT_CHECK(offsetof(DeviceManagerHeader, devices) == 16, "DeviceManagerHeader.devices at 16");
TALVON_LAYOUT_CHECK(sizeof(RecordingRequest) == 268, "RecordingRequest is 268 bytes");
TALVON_LAYOUT_CHECK(offsetof(RecordingRequest, type) == 0, "RecordingRequest.type at 0");
TALVON_LAYOUT_CHECK(offsetof(RecordingRequest, result) == 4, "RecordingRequest.result at 4");
TALVON_LAYOUT_CHECK(offsetof(RecordingRequest, path) == 8, "RecordingRequest.path at 8");

/* The status kept in the header and passed to status callbacks, and on a fault to data callbacks
 * in place of the sample count. */
typedef enum DeviceStatus {
    StatusOk = 0,
    StatusDeviceFault = -3,
    StatusOverflow = -4, /* answered with talvon_ClearOverflowError; never reported by this library */
    StatusNoDevices = -5,
    StatusSyncing = -7,
    StatusMissingSyncCable = -8,
    StatusSequenceFill = -9,
    StatusSyncRestored = -10,
    StatusFaultNoData = -11,
    StatusFault = -12,
    StatusRunning = -50,
    StatusZeroing = -51,
    StatusZeroed = -52
} DeviceStatus;

/* The result of a handle-taking export called with anything but the handle, and of a bad index. */
enum { ErrorBadHandle = -100 };

/* Further results of the exports that return int; 0 is success unless said otherwise. */
enum {
    ErrorRefused = -1,     /* talvon_Start, talvon_Stop: called from a callback or one of the
                              library's threads, or the threads could not be started */
    ErrorNullCallback = -1 /* a register or unregister call without a function */
};

/* The results of talvon_DataPoll other than the count of samples copied (0 or more). They are
 * checked in this order, so a stopped library answers DataPollNotStarted whatever else holds. */
typedef enum DataPollResult {
    DataPollBadArguments = -1, /* no buffer given, or capacity below one sample's channels */
    DataPollNoBuffer = -2,     /* no poll buffer: no plates known yet, or a length of 0 seconds */
    DataPollFaulted = -3,      /* the plates faulted; the polling thread is restarting them */
    DataPollNotStarted = -6,   /* no acquisition runs: before talvon_Start or after talvon_Stop */
    DataPollSyncing = -7       /* the plates are being aligned (StatusSyncing); poll again */
} DataPollResult;

/* The zeroing state of talvon_AutozeroState, decided by the first plate without a completed
 * window. */
typedef enum AutozeroResult {
    AutozeroOff = 0,     /* that plate does not zero, or there are no plates */
    AutozeroRunning = 1, /* that plate's zeroing window is open */
    AutozeroDone = 2     /* every plate has completed a window */
} AutozeroResult;

/* talvon_GetZeroLevelNoiseValue for a plate that has completed no window yet. */
enum { NoiseNotZeroed = -1 };

/* The threadKind that the thread-start callback receives. */
enum { TalvonDataThread = 0x100, TalvonPollingThread = 0x101 };

/* The state of the centre-of-pressure interface (ForcePlateState; -1 when not started). */
typedef enum CopState {
    CopStarting = 0,  /* the first 1500 ms */
    CopWaitEmpty = 1, /* waiting for 1000 ms without load */
    CopEmpty = 2,     /* waiting for 1000 ms of load */
    CopLoaded = 3     /* reporting */
} CopState;

/* The one talvon_undocumented command that acts; its data is a RecordingRequest. */
enum { TalvonRecordingCommand = 8200 };

typedef const DeviceManagerHeader* TalvonHandle;

/* A block of sampleCount samples of channelsPerSample doubles each: plate 0's channels, then
 * plate 1's, and so on. Valid only during the call. On a fault: (handle, status, 0, NULL). */
typedef void(TALVON_STDCALL* DataCallback)(TalvonHandle handle, int sampleCount, int channelsPerSample,
    const double* samples, void* userData);
/* Called when the status changes, on the thread that changes it. */
typedef void(TALVON_STDCALL* StatusCallback)(TalvonHandle handle, int status, void* userData);
/* After each discovery: order[i] may be set to the new position of plate i; it must stay a
 * permutation of 0..count-1. */
typedef void(TALVON_STDCALL* DeviceSortCallback)(DeviceInfo* devices, int count, int* order, void* userData);
/* First thing on each thread the library starts; the result is ignored. */
typedef int(TALVON_STDCALL* ProcCreateCallback)(TalvonHandle handle, int threadKind, void* userData);

/* The export table: ordinal and name of every exported function, and nothing else is exported.
 * Shared objects here have no ordinals; the numbers are kept for clients that bind by number. */
#define TALVON_EXPORT_TABLE(X) \
    X(1, ForcePlateCopAngleRad) \
    X(2, ForcePlateCopDistance) \
    X(3, ForcePlateGetLastCOPvalues) \
    X(4, ForcePlateHasCopValues) \
    X(5, ForcePlateShutdown) \
    X(6, ForcePlateStart) \
    X(7, ForcePlateState) \
    X(8, ForcePlateZeroPlate) \
    X(9, talvon_AllocatePollBuffer) \
    X(10, talvon_AutozeroState) \
    X(11, talvon_ClearOverflowError) \
    X(12, talvon_ClearPollBuffer) \
    X(13, talvon_ClearStatusError) \
    X(14, talvon_Close) \
    X(15, talvon_DataPoll) \
    X(16, talvon_EnableAutozero) \
    X(17, talvon_EnableSeqNumberCheck) \
    X(18, talvon_GetAllocatePollBuffer) \
    X(19, talvon_GetMayBeMissingSyncCable) \
    X(20, talvon_GetState) \
    X(21, talvon_GetZeroLevelNoiseValue) \
    X(22, talvon_Init) \
    X(23, talvon_RegisterDataCallback) \
    X(24, talvon_RegisterDeviceSortCallback) \
    X(25, talvon_RegisterProcCreateCallback) \
    X(26, talvon_RegisterStatusCallback) \
    X(27, talvon_ResetSyncCounters) \
    X(28, talvon_RestartData) \
    X(29, talvon_SetAcquireRate) \
    X(30, talvon_SetAveraging) \
    X(31, talvon_SetLowpassFiltering) \
    X(32, talvon_SetUsbThreadPriority) \
    X(33, talvon_Start) \
    X(34, talvon_Stop) \
    X(35, talvon_TransducerSerialNumber) \
    X(36, talvon_UnregisterDataCallback) \
    X(37, talvon_UnregisterDeviceSortCallback) \
    X(38, talvon_UnregisterStatusCallback) \
    X(39, talvon_ZeroNow) \
    X(40, talvon_undocumented)

#define TALVON_ORDINAL_ENTRY(ordinal, name) TalvonOrdinal_##name = ordinal,
enum TalvonOrdinal { TALVON_EXPORT_TABLE(TALVON_ORDINAL_ENTRY) TalvonExportCount = 40 };
#undef TALVON_ORDINAL_ENTRY

/* Centre of pressure of the first plate, for simple clients; no handle, one instance per process. */
TALVON_API double TALVON_CDECL ForcePlateCopAngleRad(void);
TALVON_API double TALVON_CDECL ForcePlateCopDistance(void);
TALVON_API bool TALVON_CDECL ForcePlateGetLastCOPvalues(double* x, double* y, int* reserved);
TALVON_API bool TALVON_CDECL ForcePlateHasCopValues(void);
TALVON_API int TALVON_CDECL ForcePlateShutdown(void);
TALVON_API int TALVON_CDECL ForcePlateStart(void);
TALVON_API int TALVON_CDECL ForcePlateState(void);
TALVON_API int TALVON_CDECL ForcePlateZeroPlate(void);

/* Results are ErrorBadHandle (-100) for a wrong handle unless said otherwise, 0 for success. */
TALVON_API void TALVON_CDECL talvon_AllocatePollBuffer(TalvonHandle handle, double seconds);
/* An AutozeroResult. */
TALVON_API int TALVON_CDECL talvon_AutozeroState(TalvonHandle handle);
/* Always 0: overflows are never reported. */
TALVON_API int TALVON_CDECL talvon_ClearOverflowError(TalvonHandle handle);
TALVON_API int TALVON_CDECL talvon_ClearPollBuffer(TalvonHandle handle);
/* The handle; NULL for a wrong handle. */
TALVON_API TalvonHandle TALVON_CDECL talvon_ClearStatusError(TalvonHandle handle);
/* Closes the library whatever value is passed. Plates that threads of an earlier start, which
 * talvon_Stop gave up waiting for, may still use are kept until those threads have ended. */
TALVON_API void TALVON_CDECL talvon_Close(TalvonHandle handle);
/* Copies the oldest whole samples that fit in capacity doubles: their count (channelsOut then
 * holds the channels per sample), or a DataPollResult. When nothing is buffered it waits 50 ms
 * once and tries again, so 0 means nothing arrived in that time. */
TALVON_API int TALVON_CDECL talvon_DataPoll(TalvonHandle handle, int capacity, double* buffer, int* channelsOut);
TALVON_API int TALVON_CDECL talvon_EnableAutozero(TalvonHandle handle, int on);
TALVON_API int TALVON_CDECL talvon_EnableSeqNumberCheck(TalvonHandle handle, int on);
/* 0.0 for a wrong handle. */
TALVON_API double TALVON_CDECL talvon_GetAllocatePollBuffer(TalvonHandle handle);
/* 1 when the plates may lack their sync cable, else 0. */
TALVON_API int TALVON_CDECL talvon_GetMayBeMissingSyncCable(TalvonHandle handle);
/* Returns value unchanged. */
TALVON_API intptr_t TALVON_CDECL talvon_GetState(intptr_t value);
/* ErrorBadHandle (-100.0) for a bad index or a wrong handle; NoiseNotZeroed (-1.0) before the
 * plate's first completed window. */
TALVON_API double TALVON_CDECL talvon_GetZeroLevelNoiseValue(TalvonHandle handle, int device, int channel);
TALVON_API TalvonHandle TALVON_CDECL talvon_Init(void);
/* The register calls: 0, or ErrorNullCallback without a function. The unregister calls: the
 * number of registrations of fn with userData removed, or ErrorNullCallback. */
TALVON_API int TALVON_CDECL talvon_RegisterDataCallback(TalvonHandle handle, DataCallback fn, void* userData);
TALVON_API int TALVON_CDECL talvon_RegisterDeviceSortCallback(TalvonHandle handle, DeviceSortCallback fn, void* userData);
/* The first argument is ignored; fn may be null. */
TALVON_API int TALVON_CDECL talvon_RegisterProcCreateCallback(TalvonHandle value, ProcCreateCallback fn, void* userData);
TALVON_API int TALVON_CDECL talvon_RegisterStatusCallback(TalvonHandle handle, StatusCallback fn, void* userData);
TALVON_API int TALVON_CDECL talvon_ResetSyncCounters(TalvonHandle handle);
TALVON_API void TALVON_CDECL talvon_RestartData(TalvonHandle handle);
TALVON_API int TALVON_CDECL talvon_SetAcquireRate(TalvonHandle handle, int rate);
TALVON_API int TALVON_CDECL talvon_SetAveraging(TalvonHandle handle, int n);
TALVON_API int TALVON_CDECL talvon_SetLowpassFiltering(TalvonHandle handle, int n);
TALVON_API void TALVON_CDECL talvon_SetUsbThreadPriority(TalvonHandle handle, int priority);
/* ErrorRefused when called from a callback or one of the library's threads, when the threads
 * cannot be made, or while threads of an earlier start that talvon_Stop gave up waiting for
 * (after 35 s) are still running. */
TALVON_API int TALVON_CDECL talvon_Start(TalvonHandle handle);
/* ErrorRefused when called from a callback or one of the library's threads. */
TALVON_API int TALVON_CDECL talvon_Stop(TalvonHandle handle);
/* Copies min(length, 16) bytes of plate index's serial as a bounded string copy does: a serial of
 * 16 characters arrives without a terminator. ErrorBadHandle also for a bad index, a null out or
 * a length below 1. */
TALVON_API int TALVON_CDECL talvon_TransducerSerialNumber(TalvonHandle handle, int index, char* out, int length);
TALVON_API int TALVON_CDECL talvon_UnregisterDataCallback(TalvonHandle handle, DataCallback fn, void* userData);
TALVON_API int TALVON_CDECL talvon_UnregisterDeviceSortCallback(TalvonHandle handle, DeviceSortCallback fn, void* userData);
TALVON_API int TALVON_CDECL talvon_UnregisterStatusCallback(TalvonHandle handle, StatusCallback fn, void* userData);
TALVON_API int TALVON_CDECL talvon_ZeroNow(TalvonHandle handle);
/* 0 whatever the command; TalvonRecordingCommand answers in its RecordingRequest. */
TALVON_API int TALVON_CDECL talvon_undocumented(TalvonHandle handle, int command, void* data, int size);

#ifdef __cplusplus
}
#endif

#endif
