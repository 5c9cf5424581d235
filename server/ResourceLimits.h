#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// The process's bounds that the server sets at start.

// Raises the soft limit on open descriptors to the hard limit: every client holds one. Returns
// the limit now in force.
quint64 raiseDescriptorLimit();

// The environment variable that sets the bound on bytes of unfinished incoming messages of all
// clients together, in MiB.
inline constexpr char UnfinishedBoundVariable[] = "TALVON_UNFINISHED_BOUND_MIB";
inline constexpr qint64 MaxUnfinishedBoundMib = 1024 * 1024;

// The bound in bytes given by text (whole MiB, 1 to MaxUnfinishedBoundMib); nothing when the text
// is not such a number.
std::optional<qint64> unfinishedBoundFrom(const QString& mib);
