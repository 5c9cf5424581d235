#include "ServiceOutput.h"

#include "BoundedLog.h"
#include "ScmPlaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace talvon::scm {

namespace {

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
    // The service writes into a pipe, and the manager keeps the file bounded.
    auto log = std::make_unique<BoundedLog>(folder, serviceLogName(serviceName));
    int ends[2] {-1, -1};
    if (!log->open(error))
        return -1;
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("a pipe: ") + std::strerror(errno);
        return -1;
    }
    std::thread([log = std::move(log), input = ends[0]] { log->copyFrom(input); }).detach();
    return ends[1];
}

} // namespace talvon::scm
