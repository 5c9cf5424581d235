#include "ServiceOutput.h"

#include "ScmPlaces.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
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

int openServiceOutput(const std::string& folder, const std::string& serviceName)
{
    if (errorOutputIsJournal())
        return fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    return open(serviceLogPath(folder, serviceName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

} // namespace talvon::scm
