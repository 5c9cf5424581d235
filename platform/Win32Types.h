#pragma once
// The Win32 scalar and handle types that the stand-in layer's interfaces use.

#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using UINT = unsigned int;
using HANDLE = void*;
using HMODULE = void*;
using HWND = void*;
using HRESULT = std::int32_t;
using SIZE_T = std::size_t;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
