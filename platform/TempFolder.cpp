/*
 * Picks the temporary folder: TMPDIR when it is set and not empty, otherwise the private Temp
 * folder under the root.
 */
#include "TempFolder.h"

#include "ProcessApi.h"
#include "TalvonRoot.h"

#include <cstdlib>
#include <cstring>

namespace talvon {

OwnedFolder openTemporaryFolder(std::string& error)
{
    const char* fromEnvironment = std::getenv("TMPDIR");
    if (fromEnvironment && *fromEnvironment)
        return OwnedFolder::openBeneath(fromEnvironment, std::string(), false, 0, error);
    return openPrivateRootSubfolder("Temp", error);
}

} // namespace talvon

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer)
{
    // As on Windows, a folder named by the environment is given as it is, whether it exists or not.
    const char* fromEnvironment = std::getenv("TMPDIR");
    std::string error;
    std::string folder = (fromEnvironment && *fromEnvironment) ? fromEnvironment
                                                               : talvon::openPrivateRootSubfolder("Temp", error).path();
    if (folder.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // GetTempPath's form ends in a slash. "/tmp" becomes "/tmp/", needing 6 bytes: a buffer of 5
    // returns 6 and copies nothing, while a buffer of 6 gets the copy and returns 5.
    if (folder.back() != '/')
        folder += '/';
    const DWORD needed = static_cast<DWORD>(folder.size() + 1);
    if (buffer == nullptr || bufferLength < needed)
        return needed;
    std::memcpy(buffer, folder.c_str(), needed);
    return needed - 1;
}
