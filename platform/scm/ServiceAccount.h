#pragma once
// The local user a service runs as, from the account stored at its installation: none or
// "...\LocalSystem" is the manager's own user; ".\name", "name" and "THISHOST\name" are the local user
// name; any other "DOMAIN\name" is looked up whole (as a directory service such as winbind names
// its users). Only a manager running as root may run a service as another user.

#include <string>
#include <sys/types.h>
#include <vector>

namespace talvon::scm {

class ServiceAccount
{
public:
    // False with the manager's error code when the account names no user, or one this manager may
    // not become.
    bool resolve(const std::string& account, unsigned& error);

    uid_t user() const { return uid; }
    gid_t group() const { return gid; }
    const std::string& userName() const { return name; }
    const std::string& home() const { return homeFolder; }
    bool isManagersUser() const;

    // In a freshly forked child: takes the account's groups, group and user. A root manager's child
    // keeps one right across the switch, binding ports below 1024 (as an ambient capability, so the
    // program it starts has it too), and no other. Async-signal-safe.
    bool become() const;

private:
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string homeFolder;
    std::vector<gid_t> groups;
};

} // namespace talvon::scm
