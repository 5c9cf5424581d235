#include "ServiceOutput.h"

#include "OwnedFolder.h"
#include "ScmPlaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

constexpr mode_t serviceLogMode = 0600;

// JOURNAL_STREAM is "device:inode" of the stream systemd connected; it is inherited, so it counts
// only while standard error is still that stream.
bool errorOutputIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    struct stat info {};
    return stream && std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) == 2
        && fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

} // namespace

int openServiceOutput(const std::string& folder, const std::string& serviceName, std::string& error)
{
    if (errorOutputIsJournal()) {
        const int journal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (journal < 0)
            error = std::string("standard error: ") + std::strerror(errno);
        return journal;
    }
    const OwnedFolder logs = OwnedFolder::open(folder, false, managerFolderMode, error);
    return logs.isOpen() ? logs.openForWriting(serviceLogName(serviceName), O_APPEND, true, serviceLogMode, error) : -1;
}

} // namespace talvon::scm
