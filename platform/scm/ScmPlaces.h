#pragma once
// Where the service manager keeps its files, all under $TALVON_ROOT/ServiceManager (this user only).

#include <string>
#include <vector>

namespace talvon::scm {

// The manager's folder, created when missing; empty when it cannot be made safely.
std::string managerFolder();
std::string socketPath(const std::string& folder);
std::string lockPath(const std::string& folder);
std::string starterLockPath(const std::string& folder);
// The installed services, a file in the manager's folder.
constexpr const char* databaseName = "services.db";
constexpr char eventLogName[] = "EventLog.txt";
constexpr char managerLogName[] = "manager.log";
std::string eventLogPath(const std::string& folder);
// The manager's folder is its user's alone.
constexpr unsigned managerFolderMode = 0700;

// The standard output and error of a service's process, a file in the manager's folder.
std::string serviceLogName(const std::string& serviceName);
// The file in the manager's folder that names the account the service folders were last handed to.
constexpr const char* handOverRecordName = "folders.account";

// True when the name of a service's log file is not too long for a file name.
bool serviceLogNameFits(const std::string& serviceName);

// Names become file names and protocol fields: at most 256 characters, none of them '/', '\\'
// or a control character, and not empty.
bool validServiceName(const std::string& name);

// The program and arguments of a stored binary path. A quoted part is one argument in which a
// backslash takes the next character as it is; outside quotes blanks separate arguments. No
// shell ever sees the path.
std::vector<std::string> splitBinaryPath(const std::string& binaryPath);
// The inverse for one program path: enclosed in double quotes, with '"' and '\\' escaped.
std::string quoteProgramPath(const std::string& path);

} // namespace talvon::scm
