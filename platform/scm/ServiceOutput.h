#pragma once

#include <string>

namespace talvon::scm {

// Where a service's standard output and error go: to the journal when the manager's own error
// output goes there (as systemd says in JOURNAL_STREAM), else to the service's log file in the
// manager's folder. A descriptor closed on exec, or -1.
int openServiceOutput(const std::string& folder, const std::string& serviceName);

} // namespace talvon::scm
