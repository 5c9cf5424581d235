/* Loads TalvonDevice the way a client does, with dlopen, and checks its exported interface:
 * the export table, the handle, the results for a wrong handle, and the exports that act without
 * plates. Prints one line per failed check; the exit code is the number of failures. */
#include "TalvonDevice.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* CHECK and find both add to this count, and main returns it, so the exit code counts both failed
   checks and missing exports. */
static int failures = 0;

/* The do-while(0) wrapper makes the macro one statement, which the unbraced for loops in
   checkSerialNumbers need. */
#define CHECK(condition) \
    do { \
        if (!(condition)) { \
            printf("line %d: %s\n", __LINE__, #condition); \
            ++failures; \
        } \
    } while (0)

/* Declares one static pointer per table entry, typed with __typeof__ from the header's
   declaration, so every call through p_name is checked against the declared prototype. */
#define DECLARE_POINTER(ordinal, name) static __typeof__(name)* p_##name;
TALVON_EXPORT_TABLE(DECLARE_POINTER)

static void* library;

/* A missing symbol is reported and counted, and its pointer stays null; main then stops before any
   check can call through it. */
static void* find(const char* name)
{
    void* symbol = dlsym(library, name);
    if (!symbol) {
        printf("missing export %s\n", name);
        ++failures;
    }
    return symbol;
}

#define LOAD_POINTER(ordinal, name) p_##name = (__typeof__(name)*)find(#name);

/* These record the status callback's calls for the checks in checkRegistrations. */
static int statusCalls;
static int lastStatus;

static void TALVON_STDCALL onStatus(TalvonHandle handle, int status, void* userData)
{
    (void)handle;
    (void)userData;
    ++statusCalls;
    lastStatus = status;
}

/* The stub callbacks ignore every argument; the checks only use their addresses to register and
   unregister them. */
static void TALVON_STDCALL onData(TalvonHandle handle, int count, int channels, const double* samples, void* userData)
{
    (void)handle;
    (void)count;
    (void)channels;
    (void)samples;
    (void)userData;
}

static void TALVON_STDCALL onSort(DeviceInfo* devices, int count, int* order, void* userData)
{
    (void)devices;
    (void)count;
    (void)order;
    (void)userData;
}

static int TALVON_STDCALL onThreadStart(TalvonHandle handle, int kind, void* userData)
{
    (void)handle;
    (void)kind;
    (void)userData;
    return 0;
}

static void checkHandle(void)
{
    TalvonHandle handle = p_talvon_Init();
    CHECK(handle != NULL);
    /* The first int behind the handle must read 386. With no plates found, deviceCount is 0. */
    CHECK(*(const int*)handle == 386);
    CHECK(handle->magic == TalvonMagic && handle->status == StatusOk && handle->deviceCount == 0);
    /* Init hands back the same handle on every call, including after Close. */
    CHECK(p_talvon_Init() == handle);
    p_talvon_Close(handle);
    CHECK(p_talvon_Init() == handle);
    /* GetState returns whatever it is given, negative values included. */
    CHECK(p_talvon_GetState(12345) == 12345);
    CHECK(p_talvon_GetState(-7) == -7);
    /* The result is 0 for a null handle, a good handle and a handle one byte off. */
    CHECK(p_talvon_ClearOverflowError(NULL) == 0);
    CHECK(p_talvon_ClearOverflowError(handle) == 0);
    CHECK(p_talvon_ClearOverflowError((TalvonHandle)((const char*)handle + 1)) == 0);
}

static void checkWrongHandle(TalvonHandle handle, TalvonHandle wrong)
{
    double buffer[8];
    int channels = 9;
    RecordingRequest request = {5, 77, ""};

    /* The length is set on the good handle first, so the end of this check can show that the
       wrong-handle calls left it at 3.0. */
    p_talvon_AllocatePollBuffer(handle, 3.0);
    CHECK(p_talvon_AutozeroState(wrong) == ErrorBadHandle);
    CHECK(p_talvon_ClearPollBuffer(wrong) == ErrorBadHandle);
    /* ClearStatusError returns the handle itself when it succeeds, and NULL for a wrong handle. */
    CHECK(p_talvon_ClearStatusError(wrong) == NULL);
    CHECK(p_talvon_DataPoll(wrong, 8, buffer, &channels) == ErrorBadHandle);
    /* A rejected DataPoll must not write the channel count, so it keeps its 9. */
    CHECK(channels == 9);
    CHECK(p_talvon_EnableAutozero(wrong, 1) == ErrorBadHandle);
    CHECK(p_talvon_EnableSeqNumberCheck(wrong, 1) == ErrorBadHandle);
    CHECK(p_talvon_GetAllocatePollBuffer(wrong) == 0.0);
    CHECK(p_talvon_GetMayBeMissingSyncCable(wrong) == ErrorBadHandle);
    /* This -100.0 is the same value a good handle gets without plates. */
    CHECK(p_talvon_GetZeroLevelNoiseValue(wrong, 0, 0) == -100.0);
    CHECK(p_talvon_RegisterDataCallback(wrong, onData, NULL) == ErrorBadHandle);
    CHECK(p_talvon_RegisterDeviceSortCallback(wrong, onSort, NULL) == ErrorBadHandle);
    CHECK(p_talvon_RegisterStatusCallback(wrong, onStatus, NULL) == ErrorBadHandle);
    CHECK(p_talvon_ResetSyncCounters(wrong) == ErrorBadHandle);
    CHECK(p_talvon_SetAcquireRate(wrong, 10) == ErrorBadHandle);
    CHECK(p_talvon_SetAveraging(wrong, 4) == ErrorBadHandle);
    CHECK(p_talvon_SetLowpassFiltering(wrong, 5) == ErrorBadHandle);
    CHECK(p_talvon_Start(wrong) == ErrorBadHandle);
    CHECK(p_talvon_Stop(wrong) == ErrorBadHandle);
    CHECK(p_talvon_TransducerSerialNumber(wrong, 0, (char*)buffer, 8) == ErrorBadHandle);
    CHECK(p_talvon_UnregisterDataCallback(wrong, onData, NULL) == ErrorBadHandle);
    CHECK(p_talvon_UnregisterDeviceSortCallback(wrong, onSort, NULL) == ErrorBadHandle);
    CHECK(p_talvon_UnregisterStatusCallback(wrong, onStatus, NULL) == ErrorBadHandle);
    CHECK(p_talvon_ZeroNow(wrong) == ErrorBadHandle);
    CHECK(p_talvon_undocumented(wrong, TalvonRecordingCommand, &request, sizeof request) == ErrorBadHandle);
    /* The rejected request keeps the 77 it came with. */
    CHECK(request.result == 77);
    /* The void exports have no result to check, so their effect is tested by the checks that
       follow. */
    p_talvon_AllocatePollBuffer(wrong, 7.0);
    p_talvon_RestartData(wrong);
    p_talvon_SetUsbThreadPriority(wrong, 2);

    /* Nothing changed. */
    CHECK(p_talvon_GetAllocatePollBuffer(handle) == 3.0);
    /* Each unregister returns 0 because the rejected registrations stored nothing;
       checkRegistrations shows that a real removal returns 1. */
    CHECK(p_talvon_UnregisterDataCallback(handle, onData, NULL) == 0);
    CHECK(p_talvon_UnregisterStatusCallback(handle, onStatus, NULL) == 0);
    CHECK(p_talvon_UnregisterDeviceSortCallback(handle, onSort, NULL) == 0);
}

static void checkRegistrations(TalvonHandle handle)
{
    /* A null callback is refused with -1, both when registering and when unregistering. */
    CHECK(p_talvon_RegisterDataCallback(handle, NULL, NULL) == -1);
    CHECK(p_talvon_UnregisterStatusCallback(handle, NULL, NULL) == -1);
    CHECK(p_talvon_RegisterDataCallback(handle, onData, (void*)1) == 0);
    /* Registering (onData, 2) twice still leaves one entry. The first unregister removes it and
       returns 1, and the second finds nothing and returns 0. */
    CHECK(p_talvon_RegisterDataCallback(handle, onData, (void*)2) == 0);
    CHECK(p_talvon_RegisterDataCallback(handle, onData, (void*)2) == 0);
    CHECK(p_talvon_UnregisterDataCallback(handle, onData, (void*)2) == 1);
    CHECK(p_talvon_UnregisterDataCallback(handle, onData, (void*)2) == 0);
    CHECK(p_talvon_RegisterDeviceSortCallback(handle, onSort, NULL) == 0);
    /* Registering a thread-start callback returns 0 with a null handle, and even with a null
       callback on an arbitrary handle. A null data callback, by contrast, gets -1. */
    CHECK(p_talvon_RegisterProcCreateCallback(NULL, onThreadStart, NULL) == 0);
    CHECK(p_talvon_RegisterProcCreateCallback((TalvonHandle)(intptr_t)12345, NULL, NULL) == 0);

    /* A status callback runs only when the status changes. */
    CHECK(p_talvon_RegisterStatusCallback(handle, onStatus, NULL) == 0);
    /* The status is already StatusOk, so clearing changes nothing and no callback runs. */
    CHECK(p_talvon_ClearStatusError(handle) == handle);
    CHECK(statusCalls == 0);
    ((DeviceManagerHeader*)handle)->status = StatusFault; /* staged: clients never write the header */
    CHECK(p_talvon_ClearStatusError(handle) == handle);
    /* Once the status is StatusFault, clearing sets it back to StatusOk, and that change calls
       onStatus once with StatusOk. */
    CHECK(statusCalls == 1 && lastStatus == StatusOk && handle->status == StatusOk);

    /* talvon_Init keeps registrations; talvon_Close removes them, whatever it is given. */
    p_talvon_Init();
    /* The (onData, 1) entry registered earlier survived the Init call, so removing it returns 1. */
    CHECK(p_talvon_UnregisterDataCallback(handle, onData, (void*)1) == 1);
    CHECK(p_talvon_RegisterDataCallback(handle, onData, (void*)1) == 0);
    /* A Close given NULL still clears all three kinds of registration, so each unregister below
       finds nothing. */
    p_talvon_Close(NULL);
    CHECK(p_talvon_UnregisterDataCallback(handle, onData, (void*)1) == 0);
    CHECK(p_talvon_UnregisterStatusCallback(handle, onStatus, NULL) == 0);
    CHECK(p_talvon_UnregisterDeviceSortCallback(handle, onSort, NULL) == 0);
}

static void checkWithoutPlates(TalvonHandle handle)
{
    double buffer[8];
    int channels = 9;

    p_talvon_Init();
    /* Without plates, DataPoll returns -6 and leaves the channel count alone. */
    CHECK(p_talvon_DataPoll(handle, 8, buffer, &channels) == -6);
    CHECK(channels == 9);
    /* The first start after the library loaded knows no plate: the library's 10 s replace the 5 s asked for. */
    p_talvon_AllocatePollBuffer(handle, 5.0);
    CHECK(p_talvon_GetAllocatePollBuffer(handle) == 5.0);
    CHECK(p_talvon_Start(handle) == 0);
    CHECK(p_talvon_GetAllocatePollBuffer(handle) == 10.0);
    CHECK(p_talvon_Stop(handle) == 0);
    /* A second Stop also returns 0, and neither Stop changes the 10 s length. A length of 0.0 is
       then stored as given. */
    CHECK(p_talvon_Stop(handle) == 0);
    CHECK(p_talvon_GetAllocatePollBuffer(handle) == 10.0);
    p_talvon_AllocatePollBuffer(handle, 0.0);
    CHECK(p_talvon_GetAllocatePollBuffer(handle) == 0.0);

    /* Without plates, every setting call on the good handle returns 0, and the noise value is
       -100.0. */
    CHECK(p_talvon_AutozeroState(handle) == 0);
    CHECK(p_talvon_EnableAutozero(handle, 1) == 0);
    CHECK(p_talvon_ZeroNow(handle) == 0);
    CHECK(p_talvon_GetZeroLevelNoiseValue(handle, 0, 0) == -100.0);
    CHECK(p_talvon_SetLowpassFiltering(handle, 5) == 0);
    CHECK(p_talvon_SetAcquireRate(handle, 10) == 0);
    CHECK(p_talvon_SetAveraging(handle, 4) == 0);
    CHECK(p_talvon_EnableSeqNumberCheck(handle, 0) == 0);
    CHECK(p_talvon_GetMayBeMissingSyncCable(handle) == 0);
    CHECK(p_talvon_ResetSyncCounters(handle) == 0);
    CHECK(p_talvon_ClearPollBuffer(handle) == 0);
    p_talvon_RestartData(handle);
    p_talvon_SetUsbThreadPriority(handle, 2);
}

static void checkUndocumented(TalvonHandle handle)
{
    /* The result starts at 77, so any write to it shows. The 0xAB bytes catch writes through a raw
       buffer. */
    RecordingRequest request = {5, 77, ""};
    unsigned char bytes[300];
    memset(bytes, 0xAB, sizeof bytes);

    /* Lengths 267 and 269, command 8201 and a null buffer each return 0. None of them touches the
       request or the bytes checked below. */
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, &request, 267) == 0);
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, bytes, 269) == 0);
    CHECK(p_talvon_undocumented(handle, 8201, &request, sizeof request) == 0);
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, NULL, sizeof request) == 0);
    CHECK(request.result == 77 && bytes[4] == 0xAB && bytes[299] == 0xAB);
    /* A query without recording or playback; a path that fills its field without a terminator. */
    memset(request.path, 'p', sizeof request.path);
    /* A type 5 request is a query; here its path fills the whole field with no terminator, and the
       result is still set to 0. */
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, &request, sizeof request) == 0);
    CHECK(request.result == 0);
    /* A type 0 request also sets the result to 0. */
    request.type = 0;
    request.result = 77;
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, &request, sizeof request) == 0);
    CHECK(request.result == 0);
    /* Without plates a recording describes none and records nothing; a playback without its
       description fails and says so. */
    request.type = 1;
    strcpy(request.path, "c:\\empty.xml");
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, &request, sizeof request) == 0);
    CHECK(request.result == 0);
    request.type = 2;
    strcpy(request.path, "c:\\missing.xml");
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, &request, sizeof request) == 0);
    /* Playback of a missing description sets the result to -1 and the header status to
       StatusNoDevices. The clear that follows returns the status to StatusOk before the next
       check. */
    CHECK(request.result == -1);
    CHECK(((const DeviceManagerHeader*)handle)->status == StatusNoDevices);
    p_talvon_ClearStatusError(handle);
    request.type = 5;
    /* The type 5 query still answers 0 after the failed playback. */
    CHECK(p_talvon_undocumented(handle, TalvonRecordingCommand, &request, sizeof request) == 0);
    CHECK(request.result == 0);
}

static void checkSerialNumbers(TalvonHandle handle)
{
    /* Two plates staged in the header, as discovery would leave them. */
    DeviceManagerHeader* header = (DeviceManagerHeader*)handle;
    char out[32];
    int i;
    header->deviceCount = 2;
    /* Plate 0's serial is 16 letters plus a terminator. Plate 1's field is zeroed and then given
       10 digits, so its remaining bytes are zero. */
    memcpy(header->devices[0].serial, "ABCDEFGHIJKLMNOP", 17);
    memset(header->devices[1].serial, 0, sizeof header->devices[1].serial);
    memcpy(header->devices[1].serial, "0123456789", 10);

    memset(out, 'x', sizeof out);
    CHECK(p_talvon_TransducerSerialNumber(handle, 0, out, 4) == 0);
    /* With a length of 4, exactly 4 bytes are copied and no terminator follows: out[4] keeps its
       'x'. */
    CHECK(memcmp(out, "ABCD", 4) == 0 && out[4] == 'x');

    memset(out, 'x', sizeof out);
    CHECK(p_talvon_TransducerSerialNumber(handle, 0, out, 32) == 0);
    /* With a length of 32, only 16 bytes are copied, so out[16] keeps its 'x'. The copy is the
       smaller of the length and those 16 bytes. */
    CHECK(memcmp(out, "ABCDEFGHIJKLMNOP", 16) == 0 && out[16] == 'x');

    memset(out, 'x', sizeof out);
    CHECK(p_talvon_TransducerSerialNumber(handle, 1, out, 32) == 0);
    CHECK(memcmp(out, "0123456789", 10) == 0);
    /* Plate 1's zero padding is copied as it stands: bytes 10 to 15 are zero and bytes 16 on keep
       'x'. */
    for (i = 10; i < 16; ++i)
        CHECK(out[i] == '\0');
    for (i = 16; i < 32; ++i)
        CHECK(out[i] == 'x');

    memset(out, 'x', sizeof out);
    /* An index equal to deviceCount, a negative index, a null buffer or a length of 0 each give
       ErrorBadHandle, and nothing is written to out. */
    CHECK(p_talvon_TransducerSerialNumber(handle, 2, out, 32) == ErrorBadHandle);
    CHECK(p_talvon_TransducerSerialNumber(handle, -1, out, 32) == ErrorBadHandle);
    CHECK(p_talvon_TransducerSerialNumber(handle, 0, NULL, 32) == ErrorBadHandle);
    CHECK(p_talvon_TransducerSerialNumber(handle, 0, out, 0) == ErrorBadHandle);
    CHECK(out[0] == 'x');

    /* talvon_Init and talvon_Close leave the records of the last discovery. */
    p_talvon_Init();
    p_talvon_Close(handle);
    /* Init and Close leave the staged records alone. deviceCount is then set back to 0 so that
       later calls see no plates. */
    CHECK(handle->deviceCount == 2 && strcmp(handle->devices[1].serial, "0123456789") == 0);
    header->deviceCount = 0;
}

static void checkCentreOfPressure(void)
{
    double x = 5.0;
    /* Before Start, State is -1 and ZeroPlate returns 0; after Start, ZeroPlate returns 1. */
    CHECK(p_ForcePlateState() == -1);
    CHECK(p_ForcePlateZeroPlate() == 0);
    /* Start returns 1 on a second call too, and the state begins at CopStarting. */
    CHECK(p_ForcePlateStart() == 1);
    CHECK(p_ForcePlateStart() == 1);
    CHECK(p_ForcePlateState() == CopStarting);
    CHECK(!p_ForcePlateHasCopValues());
    CHECK(!p_ForcePlateGetLastCOPvalues(&x, NULL, NULL));
    /* With no values to report, the call returns false and still writes 0.0 over x's 5.0; the null
       pointers for the other two outputs are accepted. */
    CHECK(x == 0.0);
    CHECK(p_ForcePlateCopAngleRad() == 0.0);
    CHECK(p_ForcePlateCopDistance() == 0.0);
    CHECK(p_ForcePlateZeroPlate() == 1);
    CHECK(p_ForcePlateShutdown() == 1);
    CHECK(p_ForcePlateShutdown() == 1);
    /* After two Shutdown calls that both return 1, State is back at -1 and the values call refuses
       even all-null pointers. */
    CHECK(p_ForcePlateState() == -1);
    CHECK(!p_ForcePlateGetLastCOPvalues(NULL, NULL, NULL));
}

int main(int argc, char** argv)
{
    TalvonHandle handle;
    if (argc != 2) {
        printf("usage: %s library\n", argv[0]);
        return 1;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    /* Fills every pointer. If any export is missing, main returns here, because a check would call
       through a null pointer. */
    TALVON_EXPORT_TABLE(LOAD_POINTER)
    if (failures)
        return failures;

    /* checkHandle has already called Close, so the handle fetched next is a fresh Init on the same
       header. */
    checkHandle();
    handle = p_talvon_Init();
    checkWrongHandle(handle, NULL);
    /* A null handle and a handle one byte past the real one must both be rejected. */
    checkWrongHandle(handle, (TalvonHandle)((const char*)handle + 1));
    checkRegistrations(handle);
    checkWithoutPlates(handle);
    checkUndocumented(handle);
    /* checkSerialNumbers sets deviceCount back to 0 before the centre-of-pressure checks, which
       take no handle. */
    checkSerialNumbers(handle);
    checkCentreOfPressure();
    p_talvon_Close(handle);
    dlclose(library);
    return failures;
}
