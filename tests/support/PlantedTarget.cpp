/*
 * Writes a target file with known text, mode 0600 and this process's owner, plants links, FIFOs or
 * files of another user at other paths, and then reports any way the target differs from how it
 * was made.
 */
#include "PlantedTarget.h"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char targetText[] = "precious";
constexpr mode_t targetMode = 0600;

} // namespace

const std::vector<PlantedTarget::Case>& PlantedTarget::cases()
{
    static const std::vector<Case> all {
        {"a link to a file elsewhere", Kind::SymbolicLink},
        {"a hard link to a file elsewhere", Kind::HardLink},
        {"a FIFO", Kind::Fifo},
        {"another user's file", Kind::OtherUsersFile},
    };
    return all;
}

PlantedTarget::PlantedTarget(std::string path) : target(std::move(path))
{
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // chmod sets exact bits that the umask cannot alter.
    std::ofstream(target) << targetText;
    chmod(target.c_str(), targetMode);
}

bool PlantedTarget::plant(Kind kind, const std::string& path) const
{
    switch (kind) {
    case Kind::SymbolicLink:
        return symlink(target.c_str(), path.c_str()) == 0;
    case Kind::HardLink:
        return link(target.c_str(), path.c_str()) == 0;
    case Kind::Fifo:
        return mkfifo(path.c_str(), 0666) == 0;
    case Kind::OtherUsersFile: {
        // O_EXCL makes this fail when anything already exists at path.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        // chown and chmod run only after a successful open; made is false if any of the three
        // steps failed.
        const bool made = fd >= 0 && fchown(fd, otherUser, otherUser) == 0 && fchmod(fd, 0666) == 0;
        if (fd >= 0)
            close(fd);
        return made;
    }
    }
    // Reached only for a Kind value outside the named members.
    return false;
}

std::string PlantedTarget::changes() const
{
    struct stat info {};
    // lstat reports a link put in the target's place instead of following it.
    if (lstat(target.c_str(), &info) != 0)
        return target + " is gone";
    std::string changed;
    if (!S_ISREG(info.st_mode))
        changed += " is no longer a regular file;";
    if ((info.st_mode & 07777) != targetMode)
        changed += " has another mode;";
    if (info.st_uid != geteuid() || info.st_gid != getegid())
        changed += " has another owner;";
    std::ifstream in(target);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text != targetText)
        changed += " has other contents: \"" + text + "\";";
    // The path is prefixed once, e.g. "/t/f has another mode; has another owner;".
    return changed.empty() ? changed : target + changed;
}
