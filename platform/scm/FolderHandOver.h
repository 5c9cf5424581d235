#pragma once
// Gives a service's account the files in its folders that the manager's user, or an account the
// folders were handed to before, made. As systemd-tmpfiles does, only folders and regular files
// with a single link are changed; each entry is reached from its opened parent without following
// links and changed through its own descriptor. So nothing the account planted there (a symbolic
// link, a hard link to a file elsewhere, a device, a folder swapped for a link while the walk runs)
// makes the walk change anything outside the folders. Whatever it takes over loses every right an
// earlier owner gave out: its access and default ACLs go, and its mode becomes at most 0750 for a
// folder and 0640 for a file. What is left as it was is counted, the first few listed.

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace talvon::scm {

class FolderHandOver
{
public:
    // Entries owned by one of fromUsers become uid's, in group gid.
    FolderHandOver(std::vector<uid_t> fromUsers, uid_t uid, gid_t gid);

    // Hands over the folder at path and everything in it; the folder is created when missing.
    void handOver(const std::string& path);

    // The first entries passed over, as "path: reason" (at most listedSkips), and how many there were.
    static constexpr std::size_t listedSkips = 5;
    const std::vector<std::string>& skipped() const { return passedOver; }
    std::size_t skippedCount() const { return skips; }

private:
    void walk(int folder, const std::string& path, int depth);
    void visit(int parent, const std::string& path, const char* name, int depth);
    bool takes(const struct stat& info) const;
    void claim(int descriptor, const struct stat& info, const std::string& path);
    void skip(const std::string& path, const std::string& reason);

    const std::vector<uid_t> fromUsers;
    const uid_t uid;
    const gid_t gid;
    std::vector<std::string> passedOver;
    std::size_t skips = 0;
};

} // namespace talvon::scm
