#include "ShellFolders.h"

#include "TalvonRoot.h"

#include <cstring>

HRESULT SHGetFolderPathA(HWND, int csidl, HANDLE, DWORD, char* path)
{
    if (!path)
        return E_FAIL;
    path[0] = '\0';
    if (csidl != CSIDL_COMMON_APPDATA)
        return E_FAIL;
    // Windows always has this folder; the stand-in makes it on first use.
    const std::string folder = talvon::commonAppDataFolder();
    if (folder.empty() || folder.size() >= MAX_PATH)
        return E_FAIL;
    std::memcpy(path, folder.c_str(), folder.size() + 1);
    return S_OK;
}
