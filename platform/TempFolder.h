#pragma once
// The Win32 temporary-files folder. Here it is $TMPDIR when that is set, otherwise the folder
// "Temp" under the root, which only this user may enter: never a shared folder where another
// user could plant a link to be written through.

#include "Win32Types.h"

// Writes the folder's path, ending in a separator, into buffer. Returns its length without the
// terminator; when bufferLength is too small, the length needed with the terminator (buffer
// untouched); 0 on failure with the last error set.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
