#include "ChildDescriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

constexpr int mostDescriptors = 8;

bool closeFrom(int first)
{
    if (close_range(static_cast<unsigned>(first), ~0u, 0) == 0)
        return true;
    // Kernels before 5.9 have no close_range: every possible descriptor is closed in turn.
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    for (rlim_t fd = static_cast<rlim_t>(first); fd < limit.rlim_cur; ++fd)
        close(static_cast<int>(fd));
    return true;
}

} // namespace

bool keepOnlyDescriptors(const int* sources, int count)
{
    if (count < 0 || count > mostDescriptors)
        return false;
    // Copies above every target first, so that placing one never overwrites a source still to be
    // placed (a source may already sit on a low number).
    int copies[mostDescriptors];
    for (int i = 0; i < count; ++i) {
        copies[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, count);
        if (copies[i] < 0)
            return false;
    }
    // dup2 clears close-on-exec on the copy it makes.
    for (int i = 0; i < count; ++i) {
        if (dup2(copies[i], i) != i)
            return false;
    }
    return closeFrom(count);
}

} // namespace talvon::scm
