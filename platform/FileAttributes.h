#pragma once
// Win32 file attributes. Paths on drive c: map under the root folder (TalvonRoot.h).

#include "Win32Types.h"

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001u;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080u;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The attributes of a file or folder; INVALID_FILE_ATTRIBUTES with the last error set when there
// is none (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND) or it cannot be examined.
DWORD GetFileAttributesA(LPCSTR fileName);
