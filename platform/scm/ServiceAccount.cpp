/*
 * Turns a stored account text into a local user through the password database, gathers that user's
 * groups, and in a forked child switches to that user. resolve must come first: become uses the
 * user, group and group list that resolve fills in. localUserName decides which name is looked up,
 * an empty result meaning the manager's own user.
 */
#include "ServiceAccount.h"

#include "ServiceManagerTypes.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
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
    // Passing one less than the zeroed buffer keeps the text terminated even if the host name is
    // cut short.
    char name[256] {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

// The user name an account stands for; empty for the manager's own user.
std::string localUserName(const std::string& account)
{
    // "X\LocalSystem" and an empty account both give the empty name, that is, the manager's own
    // user.
    if (account.empty() || endsWith(account, localSystemSuffix))
        return std::string();
    const std::size_t backslash = account.find('\\');
    if (backslash == std::string::npos)
        return account;
    const std::string domain = account.substr(0, backslash);
    const std::string host = hostName();
    // The domain matches the host without regard to case: ".\svc" gives "svc", "MYHOST\svc" on
    // host "myhost" gives "svc", and "CORP\svc" is looked up as "CORP\svc" whole.
    if (domain == "." || (!host.empty() && strcasecmp(domain.c_str(), host.c_str()) == 0))
        return account.substr(backslash + 1);
    return account;
}

} // namespace

bool ServiceAccount::resolve(const std::string& account, unsigned& error)
{
    const std::string userName = localUserName(account);
    passwd entry {};
    passwd* found = nullptr;
    // The entry's strings are stored in this buffer; a lookup that needs more fails and takes the
    // same path as a user that is not found.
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
        // A user without an entry is named by its number, for example uid 1000 gives "1000".
        name = std::to_string(uid);
        homeFolder = "/";
    } else {
        error = ERROR_INVALID_SERVICE_ACCOUNT;
        return false;
    }
    // Comes after the lookup, so an unknown user gets the invalid-account error first; a manager
    // that is not root may run services only as its own user.
    if (!isManagersUser() && geteuid() != 0) {
        error = ERROR_PRIVILEGE_NOT_HELD;
        return false;
    }
    // getgrouplist returns -1 when the array is too small and sets count to the number needed, so
    // the second call gets an array of exactly that size.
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
    // Compares with the real user ID of the manager.
    return uid == getuid();
}

bool ServiceAccount::become() const
{
    if (isManagersUser())
        return true;
    // PR_SET_KEEPCAPS must come before setuid so that the permitted capabilities outlive the
    // switch away from root, and groups and group are set first because they can no longer be
    // changed once the user is not root.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0
        || setuid(uid) != 0)
        return false;
    // The capabilities kept through setuid are narrowed to the one, which must be permitted and
    // inheritable to be raised as ambient.
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    // Zero-initialised, so every capability other than the one set below is dropped.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].permitted = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].inheritable = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    // A capability can be raised as ambient only when it is both permitted and inheritable;
    // ambient capabilities survive execve of a program that is not setuid.
    return syscall(SYS_capset, &header, data) == 0
        && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0;
}

} // namespace talvon::scm
