#include "RegularFile.h"

#include "OwnedFolder.h"
#include "TalvonRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t recordingMode = 0640;
// Non-blocking while opening, so that a FIFO or a device could not hold the open.
constexpr int openFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string Reason(int error)
{
    if (error == EEXIST)
        return "the name exists";
    if (error == ELOOP)
        return "it is a symbolic link";
    return std::strerror(error);
}

// The folder of path, opened; name gets the last part of path. Beneath the root the account that
// runs a service may own the folders, so each part is reached without a link and must be this
// user's; elsewhere the folder is as whoever named it chose.
talvon::OwnedFolder FolderOf(const std::string& path, std::string& name, std::string& problem)
{
    const std::size_t slash = path.find_last_of('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string root = talvon::rootFolder();
    if (folder == root || folder.compare(0, root.size() + 1, root + "/") == 0)
        return talvon::OwnedFolder::openBeneath(root, folder.substr(root.size()), false, 0, problem);
    return talvon::OwnedFolder::openBeneath(folder, std::string(), false, 0, problem);
}

// fd as a stream when it is a regular file with one link (and this user's, when mustBeOwn),
// blocking again from now on. Closes fd otherwise.
std::FILE* Regular(int fd, const char* mode, bool mustBeOwn, std::string& problem)
{
    if (fd < 0) {
        problem = Reason(errno);
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        problem = "it is not a regular file";
    else if (status.st_nlink != 1)
        problem = "it has other links";
    else if (mustBeOwn && status.st_uid != geteuid())
        problem = "it belongs to another user";
    else if (mustBeOwn && fchmod(fd, recordingMode) != 0)
        problem = Reason(errno);
    else
        problem.clear();
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* file = problem.empty() && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, mode) : nullptr;
    if (!file) {
        if (problem.empty())
            problem = Reason(errno);
        close(fd);
    }
    return file;
}

std::FILE* Open(const std::string& path, int flags, const char* mode, bool mustBeOwn, std::string& problem)
{
    std::string name;
    const talvon::OwnedFolder folder = FolderOf(path, name, problem);
    if (!folder.isOpen())
        return nullptr;
    if (!talvon::OwnedFolder::isPlainName(name)) {
        problem = "it is not a file name";
        return nullptr;
    }
    return Regular(openat(folder.descriptor(), name.c_str(), flags | openFlags, recordingMode), mode, mustBeOwn, problem);
}

} // namespace

namespace RegularFile {

std::FILE* CreateNew(const std::string& path, std::string& problem)
{
    return Open(path, O_WRONLY | O_CREAT | O_EXCL, "wb", true, problem);
}

std::FILE* OpenForAppending(const std::string& path, std::string& problem)
{
    return Open(path, O_WRONLY | O_APPEND, "ab", true, problem);
}

std::FILE* OpenForReading(const std::string& path, std::string& problem)
{
    return Open(path, O_RDONLY, "rb", false, problem);
}

bool Replace(const std::string& path, const std::string& contents, std::string& problem)
{
    std::string name;
    const talvon::OwnedFolder folder = FolderOf(path, name, problem);
    return folder.isOpen() && folder.replaceContents(name, contents.data(), contents.size(), recordingMode, false, problem);
}

void Remove(const std::string& path)
{
    std::string name;
    std::string problem;
    const talvon::OwnedFolder folder = FolderOf(path, name, problem);
    if (folder.isOpen())
        folder.remove(name);
}

} // namespace RegularFile
