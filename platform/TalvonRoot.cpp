#include "TalvonRoot.h"

#include "OwnedFolder.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon {

namespace {

// Makes the root as given, with its parents: whoever set TALVON_ROOT chose it.
bool makeRoot(const std::string& path)
{
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        if (mkdir(path.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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

std::string rootSubfolder(const std::string& relative)
{
    if (!makeRoot(rootFolder()) || !makeBeneathRoot(relative))
        return std::string();
    return rootFolder() + "/" + relative;
}

OwnedFolder openRootSubfolder(const std::string& relative, mode_t mode, std::string& error)
{
    if (!makeRoot(rootFolder())) {
        error = rootFolder() + ": cannot be made";
        return {};
    }
    return OwnedFolder::openBeneath(rootFolder(), relative, true, mode, error);
}

OwnedFolder openPrivateRootSubfolder(const std::string& relative, std::string& error)
{
    OwnedFolder folder = openRootSubfolder(relative, 0700, error);
    struct stat info {};
    if (folder.isOpen() && fstat(folder.descriptor(), &info) == 0 && (info.st_mode & 0077) != 0
        && !folder.setMode(0700, error))
        return {};
    return folder;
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
