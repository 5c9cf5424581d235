#include "TalvonRoot.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon {

namespace {

bool makeFolders(const std::string& path)
{
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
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
    const std::string path = rootFolder() + "/" + relative;
    return makeFolders(path) ? path : std::string();
}

std::string privateRootSubfolder(const std::string& relative)
{
    const std::string path = rootFolder() + "/" + relative;
    const std::size_t parentEnd = path.find_last_of('/');
    if (parentEnd != 0 && !makeFolders(path.substr(0, parentEnd)))
        return std::string();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        return std::string();
    if ((info.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0)
        return std::string();
    return path;
}

std::string commonAppDataFolder()
{
    return rootSubfolder("ProgramData");
}

std::string crashReportFolder()
{
    return rootSubfolder("CrashReports");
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
