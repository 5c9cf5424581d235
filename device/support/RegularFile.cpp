#include "RegularFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t recordingMode = 0640;

std::string Reason(int error)
{
    if (error == EEXIST)
        return "the name exists";
    if (error == ELOOP)
        return "it is a symbolic link";
    return std::strerror(error);
}

// fd as a stream when it is a regular file, opened with O_NONBLOCK so that a FIFO or a device
// could not hold the open; later reads and writes block as usual. Closes fd otherwise.
std::FILE* Regular(int fd, const char* mode, std::string& problem)
{
    if (fd < 0) {
        problem = Reason(errno);
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        problem = "it is not a regular file";
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, mode) : nullptr;
    if (!file) {
        problem = Reason(errno);
        close(fd);
    }
    return file;
}

} // namespace

namespace RegularFile {

std::FILE* CreateNew(const std::string& path, std::string& problem)
{
    return Regular(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, recordingMode), "wb", problem);
}

std::FILE* OpenForAppending(const std::string& path, std::string& problem)
{
    return Regular(open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), "ab", problem);
}

std::FILE* OpenForReading(const std::string& path, bool followLink, std::string& problem)
{
    return Regular(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)), "rb", problem);
}

} // namespace RegularFile
