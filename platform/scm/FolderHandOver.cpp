#include "FolderHandOver.h"

#include "OwnedFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

// Deeper trees are not made by the server; the bound keeps the walk's open folders few.
constexpr int deepestLevel = 64;
constexpr mode_t newFolderMode = 0755;
// The most a taken-over entry keeps: the owner's rights, the group's reading, nothing for others,
// and none of set-user-ID, set-group-ID and sticky.
constexpr mode_t widestFolderMode = 0750;
constexpr mode_t widestFileMode = 0640;
constexpr mode_t ownerFolderRights = 0700;
constexpr mode_t ownerFileRights = 0600;

const char* kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a folder or regular file";
}

} // namespace

FolderHandOver::FolderHandOver(std::vector<uid_t> from, uid_t toUser, gid_t toGroup)
    : fromUsers(std::move(from))
    , uid(toUser)
    , gid(toGroup)
{
}

void FolderHandOver::handOver(const std::string& path)
{
    if (mkdir(path.c_str(), newFolderMode) != 0 && errno != EEXIST)
        skip(path, std::strerror(errno));
    else
        visit(AT_FDCWD, path, path.c_str(), 0);
}

void FolderHandOver::walk(int folder, const std::string& path, int depth)
{
    DIR* listing = fdopendir(folder);
    if (!listing) {
        skip(path, std::strerror(errno));
        close(folder);
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            visit(dirfd(listing), path + "/" + entry->d_name, entry->d_name, depth);
    }
    closedir(listing);
}

void FolderHandOver::visit(int parent, const std::string& path, const char* name, int depth)
{
    // Opened as it stands (a link is not followed, a pipe not opened), then judged by what the
    // descriptor holds: the name may have been replaced since the folder was read.
    const int entry = openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (entry < 0 || fstat(entry, &info) != 0) {
        const int reason = errno;
        if (entry >= 0)
            close(entry);
        // An entry removed since the folder was read needs nothing.
        if (reason != ENOENT)
            skip(path, std::strerror(reason));
        return;
    }
    if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
        if (takes(info)) {
            // Its ACLs and mode are changed through a descriptor that reads it, opened again from
            // this one: the name is not looked up a second time.
            const int file = open(("/proc/self/fd/" + std::to_string(entry)).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (file >= 0) {
                claim(file, info, path);
                close(file);
            } else {
                skip(path, std::strerror(errno));
            }
        }
    } else if (S_ISDIR(info.st_mode) && depth < deepestLevel) {
        const int folder = openat(entry, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            if (takes(info))
                claim(folder, info, path);
            walk(folder, path, depth + 1);
        } else {
            skip(path, std::strerror(errno));
        }
    } else if (S_ISDIR(info.st_mode)) {
        skip(path, "more than " + std::to_string(deepestLevel) + " folders deep");
    } else if (S_ISREG(info.st_mode)) {
        skip(path, "a file with " + std::to_string(info.st_nlink) + " links");
    } else {
        skip(path, kindOf(info.st_mode));
    }
    close(entry);
}

bool FolderHandOver::takes(const struct stat& info) const
{
    return std::find(fromUsers.begin(), fromUsers.end(), info.st_uid) != fromUsers.end();
}

void FolderHandOver::claim(int descriptor, const struct stat& info, const std::string& path)
{
    if (fchown(descriptor, uid, gid) != 0) {
        skip(path, std::strerror(errno));
        return;
    }
    const bool folder = S_ISDIR(info.st_mode);
    if (!removeAcls(descriptor, folder)) {
        skip(path, std::strerror(errno));
        return;
    }
    const mode_t mode = (info.st_mode & (folder ? widestFolderMode : widestFileMode))
        | (folder ? ownerFolderRights : ownerFileRights);
    if (fchmod(descriptor, mode) != 0)
        skip(path, std::strerror(errno));
}

void FolderHandOver::skip(const std::string& path, const std::string& reason)
{
    if (++skips <= listedSkips)
        passedOver.push_back(path + ": " + reason);
}

} // namespace talvon::scm
