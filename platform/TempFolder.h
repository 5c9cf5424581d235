#pragma once
// The Win32 temporary-files folder. Here it is $TMPDIR when that is set, otherwise the folder
// "Temp" under the root, which only this user may enter: never a shared folder where another
// user could plant a link to be written through.

#include "OwnedFolder.h"
#include "Win32Types.h"

#include <string>

namespace talvon {

// The folder opened: $TMPDIR as given (whoever set it chose it), or the root's "Temp", created
// when missing, reached without a link, this user's and closed to others (by fchmod). Not open,
// with the reason naming what was found, otherwise.
OwnedFolder openTemporaryFolder(std::string& error);

} // namespace talvon

// Writes the folder's path, ending in a separator, into buffer. Returns its length without the
// terminator; when bufferLength is too small, the length needed with the terminator (buffer
// untouched); 0 on failure with the last error set.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
