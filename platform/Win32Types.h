/*
 * Fixed-width aliases for the Win32 scalars, so that DWORD is always 32 bits and LONGLONG 64, with
 * LARGE_INTEGER, the boolean and path-length macros and two HRESULT values.
 */
#pragma once
// The Win32 scalar and handle types that the stand-in layer's interfaces use.

#include <cstddef>
#include <cstdint>

using BOOL = int;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using UINT = unsigned int;
using HANDLE = void*;
using HMODULE = void*;
using HWND = void*;
using HRESULT = std::int32_t;
using SIZE_T = std::size_t;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using LPSECURITY_ATTRIBUTES = void*;

// The LowPart and HighPart views match QuadPart only on little-endian machines.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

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
// Written as its unsigned bit pattern and converted; the high bit makes it negative, as failure
// HRESULTs are.
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
