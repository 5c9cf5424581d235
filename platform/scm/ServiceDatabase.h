#pragma once
// The installed services, kept in one file of the manager's folder that is replaced whole (a
// temporary made beside it, then renamed), so that a crash leaves either the old or the new
// database. The file is reached without following links and used only when it is a regular file
// of the manager's user with one link.

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace talvon::scm {

struct ServiceConfig {
    std::string displayName;
    unsigned serviceType = 0;
    unsigned startType = 0;
    unsigned errorControl = 0;
    std::string binaryPath;
    std::string account;
    std::string description;
    bool delayedAutoStart = false;
    // Who installed it: the manager runs only services its own user installed.
    uid_t installer = 0;
    // Variables ("NAME=value") the service gets besides the fixed ones.
    std::vector<std::string> environment;
    // Uninstalled while it ran: goes once it has stopped.
    bool markedForDelete = false;
};

class ServiceDatabase
{
public:
    explicit ServiceDatabase(std::string managerFolder);

    // Reads the file; a missing file is an empty database, a file that may not be used too (the
    // reason goes to standard error). Lines that do not parse are skipped.
    void load();
    bool save() const;

    const ServiceConfig* find(const std::string& name) const;
    ServiceConfig* find(const std::string& name);
    void put(const std::string& name, const ServiceConfig& config);
    void remove(const std::string& name);
    const std::map<std::string, ServiceConfig>& services() const { return entries; }

private:
    std::string folder;
    std::map<std::string, ServiceConfig> entries;
};

} // namespace talvon::scm
