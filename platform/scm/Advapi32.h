/*
 * Declares the service and event log entry points with C linkage, so their symbols carry the plain
 * Windows names, and with the same parameter lists as on Windows. The implementation ignores
 * loadOrderGroup, dependencies, password and userSid. It refuses a non-null tagId. machine must be
 * null or empty. Failures return FALSE or a null handle and set the thread's last error.
 */
#pragma once
// The fifteen entry points that libadvapi32.so exports, with their Windows meaning. Programs load
// the library by name and resolve these; tests may link it directly.

#include "ServiceManagerTypes.h"

extern "C" {
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR displayName, DWORD access, DWORD serviceType,
    DWORD startType, DWORD errorControl, LPCWSTR binaryPath, LPCWSTR loadOrderGroup, DWORD* tagId,
    LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info);
BOOL DeleteService(SC_HANDLE service);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);
HANDLE RegisterEventSourceW(LPCWSTR machine, LPCWSTR source);
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD stringCount,
    DWORD dataSize, LPCWSTR* strings, void* data);
BOOL DeregisterEventSource(HANDLE eventLog);
}
