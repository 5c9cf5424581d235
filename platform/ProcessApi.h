#pragma once
// Process-level Win32 calls: the program file's name, the last error and the working-set trim.

#include "Win32Types.h"

#include <string>

// The pseudo handle of the calling process.
HANDLE GetCurrentProcess();

// The running program's path when module is null (other modules are not supported). Returns the
// number of characters copied without the terminator; a path that does not fit is cut to size-1
// characters and ERROR_INSUFFICIENT_BUFFER is set; 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, wchar_t* fileName, DWORD size);

// The calling thread's last error code. One per thread for the whole process, as the system's is:
// programs export these (C names) so that libraries loaded at run time (advapi32) set the same one.
extern "C" DWORD GetLastError();
extern "C" void SetLastError(DWORD error);

// Gives the process's free memory back to the system when both sizes are (SIZE_T)-1.
BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumSize, SIZE_T maximumSize);

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OPEN_FAILED = 110;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;

// The error code closest to a system call's errno (ERROR_OPEN_FAILED when none is).
DWORD errorForErrno(int errnoValue);

// The system's text for an error code, as FormatMessage would give it (no line end).
std::string systemErrorText(DWORD error);
