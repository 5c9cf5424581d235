#include "ServiceAccount.h"

#include "ServiceManagerTypes.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

constexpr char localSystemSuffix[] = "\\LocalSystem";

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string hostName()
{
    char name[256] {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// The user name an account stands for; empty for the manager's own user.
std::string localUserName(const std::string& account)
{
    if (account.empty() || endsWith(account, localSystemSuffix))
        return std::string();
    const std::size_t backslash = account.find('\\');
    if (backslash == std::string::npos)
        return account;
    const std::string domain = account.substr(0, backslash);
    const std::string host = hostName();
    if (domain == "." || (!host.empty() && strcasecmp(domain.c_str(), host.c_str()) == 0))
        return account.substr(backslash + 1);
    return account;
}

// Hands over one folder's tree, each level opened without following links, so that no entry
// swapped for a link while the walk runs leads it elsewhere.
void takeOverTree(int folder, uid_t from, uid_t uid, gid_t gid, int depth)
{
    constexpr int deepestLevel = 64;
    DIR* listing = fdopendir(folder);
    if (!listing) {
        close(folder);
        return;
    }
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (info.st_uid == from)
            fchownat(dirfd(listing), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        if (S_ISDIR(info.st_mode) && depth < deepestLevel) {
            const int inner = openat(dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0)
                takeOverTree(inner, from, uid, gid, depth + 1);
        }
    }
    closedir(listing);
}

} // namespace

bool ServiceAccount::resolve(const std::string& account, unsigned& error)
{
    const std::string userName = localUserName(account);
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const int looked = userName.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                                        : getpwnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (looked == 0 && found) {
        uid = entry.pw_uid;
        gid = entry.pw_gid;
        name = entry.pw_name;
        homeFolder = entry.pw_dir ? entry.pw_dir : "/";
    } else if (userName.empty()) {
        // The manager's own user need not be listed (a container may run under a bare number).
        uid = getuid();
        gid = getgid();
        name = std::to_string(uid);
        homeFolder = "/";
    } else {
        error = ERROR_INVALID_SERVICE_ACCOUNT;
        return false;
    }
    if (!isManagersUser() && geteuid() != 0) {
        error = ERROR_PRIVILEGE_NOT_HELD;
        return false;
    }
    int count = 64;
    groups.assign(static_cast<std::size_t>(count), 0);
    if (getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        groups.assign(static_cast<std::size_t>(count), 0);
        getgrouplist(name.c_str(), gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    return true;
}

bool ServiceAccount::isManagersUser() const
{
    return uid == getuid();
}

void ServiceAccount::takeOver(const std::vector<std::string>& folders) const
{
    if (isManagersUser())
        return;
    for (const std::string& path : folders) {
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            continue;
        const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (folder < 0 || fstat(folder, &info) != 0) {
            if (folder >= 0)
                close(folder);
            continue;
        }
        if (info.st_uid == getuid())
            fchown(folder, uid, gid);
        takeOverTree(folder, getuid(), uid, gid, 0);
    }
}

bool ServiceAccount::become() const
{
    if (isManagersUser())
        return true;
    return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

} // namespace talvon::scm
