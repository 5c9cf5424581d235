#include "TalvonRoot.h"

#include "LogEscape.h"
#include "OwnedFolder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon {

namespace {

constexpr int mostLinksOnTheWay = 40;

// Why a folder or link met on the way to the root may not be trusted by root, or empty. Another
// user could otherwise swap what lies beyond it and lead root's files where that user wants.
// Above the root a folder others may write is allowed with the sticky bit (as /tmp is): no one
// else may then move the root's own folders; the root itself must be closed to others.
std::string distrust(const std::string& path, const struct stat& info, bool isRoot)
{
    if (info.st_uid != 0)
        return escapedForLog(path) + ": owned by user " + std::to_string(info.st_uid) + ", not by root";
    if (S_ISLNK(info.st_mode))
        return std::string();
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (isRoot || (info.st_mode & S_ISVTX) == 0))
        return escapedForLog(path) + (isRoot ? ": others may write it" : ": others may write it and it has no sticky bit");
    return std::string();
}

// Goes along the root's path as the kernel resolves it, links and their targets included. Run as
// root, each folder and link met must be trusted (distrust); with create, a missing folder is made
// and checked in turn, so that nothing is made beyond a folder that is refused.
bool walkToRoot(bool create, std::string& error)
{
    const bool asRoot = geteuid() == 0;
    // Without create only distrust refuses: what cannot be gone past otherwise is left to the use.
    const auto stuck = [&](const std::string& reason) {
        if (create)
            error = reason;
        return !create;
    };
    std::string path;
    if (!absoluteRootFolder(path))
        return stuck(std::string("the working folder: ") + std::strerror(errno));
    std::deque<std::string> pending;
    for (const std::string& component : OwnedFolder::componentsOf(path))
        pending.push_back(component);
    std::string reached; // the folders resolved so far, without links; empty for "/"
    int links = 0;
    struct stat info {};
    if (asRoot && lstat("/", &info) == 0 && !(error = distrust("/", info, false)).empty())
        return false;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            reached.erase(std::min(reached.size(), reached.rfind('/')));
            continue;
        }
        const std::string next = reached + "/" + name;
        if (lstat(next.c_str(), &info) != 0) {
            const bool made = create && errno == ENOENT && (mkdir(next.c_str(), 0755) == 0 || errno == EEXIST);
            if (!made || lstat(next.c_str(), &info) != 0)
                return stuck(escapedForLog(next) + ": " + std::strerror(errno));
        }
        if (asRoot && !(error = distrust(next, info, false)).empty())
            return false;
        if (S_ISLNK(info.st_mode)) {
            std::string target(PATH_MAX, '\0');
            const ssize_t length = readlink(next.c_str(), target.data(), target.size());
            if (length <= 0 || ++links > mostLinksOnTheWay)
                return stuck(escapedForLog(next) + ": " + (length <= 0 ? std::strerror(errno) : "too many links"));
            target.resize(static_cast<std::size_t>(length));
            const std::vector<std::string> components = OwnedFolder::componentsOf(target);
            pending.insert(pending.begin(), components.begin(), components.end());
            if (target.front() == '/')
                reached.clear();
            continue;
        }
        if (!S_ISDIR(info.st_mode))
            return stuck(escapedForLog(next) + ": not a folder");
        reached = next;
    }
    const std::string root = reached.empty() ? std::string("/") : reached;
    if (lstat(root.c_str(), &info) != 0)
        return stuck(escapedForLog(root) + ": " + std::strerror(errno));
    return !asRoot || (error = distrust(root, info, true)).empty();
}

// Each component of relative beneath the root, made when missing; a link is never followed, so
// that a name planted under the root cannot lead out of it.
bool makeBeneathRoot(const std::string& relative)
{
    int current = open(rootFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& component : OwnedFolder::componentsOf(relative)) {
        if (current < 0)
            break;
        int next = -1;
        if (component != "..") {
            mkdirat(current, component.c_str(), 0755);
            next = openat(current, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        close(current);
        current = next;
    }
    if (current < 0)
        return false;
    close(current);
    return true;
}

} // namespace

std::string rootFolder()
{
    const char* root = std::getenv("TALVON_ROOT");
    std::string folder = (root && *root) ? root : "/var/lib/talvon";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool absoluteRootFolder(std::string& path)
{
    path = rootFolder();
    if (path.front() == '/')
        return true;
    char* here = getcwd(nullptr, 0);
    if (!here)
        return false;
    path = std::string(here) + "/" + path;
    std::free(here);
    return true;
}

bool checkRootFolder(std::string& error)
{
    if (geteuid() != 0 || walkToRoot(false, error))
        return true;
    error = "TALVON_ROOT refused: " + error;
    return false;
}

std::string rootSubfolder(const std::string& relative)
{
    std::string error;
    if (!walkToRoot(true, error) || !makeBeneathRoot(relative))
        return std::string();
    return rootFolder() + "/" + relative;
}

OwnedFolder openRootSubfolder(const std::string& relative, mode_t mode, std::string& error)
{
    if (!walkToRoot(true, error)) {
        error = "TALVON_ROOT refused: " + error;
        return {};
    }
    return OwnedFolder::openBeneath(rootFolder(), relative, true, mode, error);
}

OwnedFolder openPrivateRootSubfolder(const std::string& relative, std::string& error)
{
    OwnedFolder folder = openRootSubfolder(relative, 0700, error);
    if (folder.isOpen() && !tightenFolder(folder, 0700, error))
        return {};
    return folder;
}

bool tightenFolder(const OwnedFolder& folder, mode_t mode, std::string& error)
{
    if (!removeAcls(folder.descriptor(), true)) {
        error = folder.path() + ": its ACL cannot be removed: " + std::strerror(errno);
        return false;
    }
    return folder.setMode(mode, error);
}

std::string privateRootSubfolder(const std::string& relative)
{
    std::string error;
    return openPrivateRootSubfolder(relative, error).path();
}

std::string commonAppDataFolder()
{
    return rootSubfolder("ProgramData");
}

std::string localPathForWindowsPath(const std::string& windowsPath)
{
    std::string path = windowsPath;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    const bool onDriveC = path.size() >= 2 && std::tolower(static_cast<unsigned char>(path[0])) == 'c'
        && path[1] == ':';
    if (!onDriveC)
        return path;
    std::string rest = path.substr(2);
    if (rest.empty() || rest[0] != '/')
        rest.insert(rest.begin(), '/');
    return rootFolder() + "/c" + rest;
}

} // namespace talvon
