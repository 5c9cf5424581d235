/*
 * Raises the process's open-descriptor soft limit as far as its hard limit, and turns a MiB count
 * given as text into a byte bound.
 */
#include "ResourceLimits.h"

#include <sys/resource.h>

quint64 raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A refused raise keeps the old soft limit, which is then returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return static_cast<quint64>(limit.rlim_cur);
}

std::optional<qint64> unfinishedBoundFrom(const QString& mib)
{
    bool isNumber = false;
    const qint64 value = mib.trimmed().toLongLong(&isNumber, 10);
    if (!isNumber || value < 1 || value > MaxUnfinishedBoundMib)
        return std::nullopt;
    // 64 gives 67108864 bytes; the cap of MaxUnfinishedBoundMib keeps the product well inside
    // qint64.
    return value * 1024 * 1024;
}
