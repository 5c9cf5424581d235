#include "TempFolder.h"

#include "ProcessApi.h"
#include "TalvonRoot.h"

#include <cstdlib>
#include <cstring>
#include <string>

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer)
{
    const char* fromEnvironment = std::getenv("TMPDIR");
    std::string folder = (fromEnvironment && *fromEnvironment) ? fromEnvironment : talvon::privateRootSubfolder("Temp");
    if (folder.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    if (folder.back() != '/')
        folder += '/';
    const DWORD needed = static_cast<DWORD>(folder.size() + 1);
    if (buffer == nullptr || bufferLength < needed)
        return needed;
    std::memcpy(buffer, folder.c_str(), needed);
    return needed - 1;
}
