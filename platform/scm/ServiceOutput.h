#pragma once

#include <string>

namespace talvon::scm {

// Where a service's standard output and error go: to the journal when the manager's own error
// output goes there (as systemd says in JOURNAL_STREAM), else to the service's log file in the
// manager's folder, which must be a regular file of the manager's user with one link (never a
// link), through a pipe that a thread of the manager copies into it, keeping it bounded. A
// descriptor closed on exec, or -1 with the reason in error.
int openServiceOutput(const std::string& folder, const std::string& serviceName, std::string& error);

} // namespace talvon::scm
