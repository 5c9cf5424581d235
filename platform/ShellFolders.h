#pragma once
// The shell's known-folder lookup, for the folders the system uses.

#include "Win32Types.h"

constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// Writes the folder's path (at most MAX_PATH bytes with its terminator) into path.
// Returns S_OK, or E_FAIL for an unknown folder or one that cannot be provided.
HRESULT SHGetFolderPathA(HWND owner, int csidl, HANDLE token, DWORD flags, char* path);
