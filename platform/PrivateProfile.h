#pragma once
// The Win32 private-profile (INI file) reader. Paths on drive c: map under the root folder.

#include "Win32Types.h"

// The integer value of key in section of the INI file, as Windows reads it: section and key names
// ignore letter case; the value's blanks and enclosing quotes are dropped; then an optional sign
// and the leading decimal digits make the number (no digits: 0), kept in 32 bits. A missing file,
// section or key, or an empty value, gives defaultValue.
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR fileName);
