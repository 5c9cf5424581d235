/*
 * Gives GetFileAttributesA on POSIX by mapping the Windows path to a local one, calling stat and
 * turning its errno and mode bits into the last error and Win32 attribute flags.
 */
#include "FileAttributes.h"

#include "ProcessApi.h"
#include "TalvonRoot.h"

#include <cerrno>
#include <sys/stat.h>

DWORD GetFileAttributesA(LPCSTR fileName)
{
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat info {};
    if (stat(talvon::localPathForWindowsPath(fileName).c_str(), &info) != 0) {
        // ENOENT becomes ERROR_FILE_NOT_FOUND and ENOTDIR ERROR_PATH_NOT_FOUND; every other stat
        // failure is reported as ERROR_ACCESS_DENIED.
        switch (errno) {
        case ENOENT: SetLastError(ERROR_FILE_NOT_FOUND); break;
        case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
        default: SetLastError(ERROR_ACCESS_DENIED); break;
        }
        return INVALID_FILE_ATTRIBUTES;
    }
    // Read-only only when no one has write permission, e.g. 0555 is read-only while 0755 is not.
    const bool readOnly = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    if (S_ISDIR(info.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY | (readOnly ? FILE_ATTRIBUTE_READONLY : 0);
    return readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}
