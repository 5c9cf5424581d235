/*
 * Emulates the process-level Win32 calls on Linux. It keeps a per-thread last-error slot that
 * SetLastError writes and GetLastError reads. The program path comes from /proc/self/exe and is
 * copied out in narrow or wide form with Windows' truncation rules. A working-set request becomes
 * a heap trim. errorForErrno turns errno values into Win32 codes, and systemErrorText turns codes
 * into their system text; both are plain lookups with no shared state.
 */
#include "ProcessApi.h"

#include "ServiceManagerTypes.h"
#include "WideText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <malloc.h>
#include <unistd.h>

namespace {

// There is one slot per thread, so an error set on one thread never shows in another thread's
// GetLastError. A new thread starts with ERROR_SUCCESS.
thread_local DWORD lastError = ERROR_SUCCESS;

// The value -1 used as a handle: GetCurrentProcess returns it and SetProcessWorkingSetSize
// compares against it.
HANDLE const currentProcessPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

std::string programPath()
{
    char buffer[PATH_MAX];
    // readlink does not terminate its result, so the returned length builds the string, and one
    // byte of the buffer is held back. A failure or an empty result gives an empty path, which
    // moduleFileName turns into ERROR_FILE_NOT_FOUND.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The program's path in the caller's buffer, cut to size - 1 characters with
// ERROR_INSUFFICIENT_BUFFER when it does not fit, as GetModuleFileName gives it.
template <typename Char, typename Convert>
DWORD moduleFileName(HMODULE module, Char* fileName, DWORD size, Convert convert)
{
    // Only the null module (the program itself) is served, and a zero size leaves no room even for
    // the terminator.
    if (module || !fileName || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string path = programPath();
    if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const std::basic_string<Char> text = convert(path);
    DWORD copied = static_cast<DWORD>(text.size());
    // Example: a 10-character path with size 5 copies 4 characters plus the terminator and returns
    // 4. A path that fits returns its length and leaves the last error as it was.
    if (text.size() >= size) {
        copied = size - 1;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy_n(text.data(), copied, fileName);
    fileName[copied] = Char(0);
    return copied;
}

} // namespace

HANDLE GetCurrentProcess()
{
    return currentProcessPseudoHandle;
}

DWORD GetLastError()
{
    return lastError;
}

void SetLastError(DWORD error)
{
    lastError = error;
}

DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size)
{
    return moduleFileName(module, fileName, size, [](const std::string& path) { return path; });
}

DWORD GetModuleFileNameW(HMODULE module, wchar_t* fileName, DWORD size)
{
    // The length and the cut are counted in the wide characters that widenUtf8 produces, not in
    // the path's UTF-8 bytes.
    return moduleFileName(module, fileName, size, talvon::widenUtf8);
}

BOOL SetProcessWorkingSetSize(HANDLE process, SIZE_T minimumSize, SIZE_T maximumSize)
{
    const SIZE_T trimRequest = static_cast<SIZE_T>(-1);
    // Only the trim request is carried out: the current process with both sizes (SIZE_T)-1. Any
    // real limit is refused with ERROR_INVALID_PARAMETER.
    if (process != currentProcessPseudoHandle || minimumSize != trimRequest || maximumSize != trimRequest) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // malloc_trim with a pad of 0 asks glibc's allocator to give its free heap memory back to the
    // system, keeping no extra slack.
    malloc_trim(0);
    return TRUE;
}

DWORD errorForErrno(int errnoValue)
{
    // Several errno values share one code, so a Win32 code cannot be turned back into the exact
    // errno. Anything unlisted becomes ERROR_OPEN_FAILED.
    switch (errnoValue) {
    case ENOENT: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EROFS: return ERROR_ACCESS_DENIED;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: case ENOBUFS: case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    // A link, or something else than a file of our own, where a file was expected.
    case ELOOP: case ENXIO: case EISDIR: case ENOTDIR: return ERROR_CANT_ACCESS_FILE;
    default: return ERROR_OPEN_FAILED;
    }
}

std::string systemErrorText(DWORD error)
{
    // Texts carry no line end. A code without a case, say 1234, gives "Unknown error 1234."
    switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_OPEN_FAILED: return "The system cannot open the device or file specified.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_CANT_ACCESS_FILE: return "The file cannot be accessed by the system.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_NOT_OWNER: return "Attempt to release mutex not owned by caller.";
    case ERROR_RESOURCE_TYPE_NOT_FOUND: return "The specified resource type cannot be found in the image file.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
        return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_INVALID_SERVICE_ACCOUNT:
        return "The account name is invalid or does not exist, or the password is invalid for the account name "
               "specified.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    case ERROR_DATABASE_DOES_NOT_EXIST: return "The database specified does not exist.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    default: return "Unknown error " + std::to_string(error) + ".";
    }
}
