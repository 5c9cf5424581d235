/*
 * Keeps the installed services' configurations in memory, keyed by name, and reads or writes them
 * as a file of one encoded line per service in the manager's folder. Each line has twelve fields,
 * and the environment list is itself an encoded line carried as one of them, so it is escaped a
 * second time by the outer encoding. load throws away what was in memory and refills it from the
 * file; put and remove change only memory until save writes the whole map back.
 */
#include "ServiceDatabase.h"

#include "OwnedFolder.h"
#include "ScmPlaces.h"
#include "ScmWire.h"

#include <cstdio>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

// A database written before the environment and the deletion mark has the first ten fields.
constexpr std::size_t earlierFieldCount = 10;
// Field order: name, display name, service type, start type, error control, binary path, account,
// description, delayed-start flag, installer, environment, deletion mark.
constexpr std::size_t fieldCount = 12;

unsigned number(const std::string& text)
{
    try {
        // stoul throws on text that is not a number or is out of range; such a field reads as 0,
        // so "abc" gives 0.
        return static_cast<unsigned>(std::stoul(text));
    } catch (...) {
        return 0;
    }
}

constexpr mode_t databaseMode = 0600;

} // namespace

ServiceDatabase::ServiceDatabase(std::string managerFolder)
    : folder(std::move(managerFolder))
{
}

void ServiceDatabase::load()
{
    entries.clear();
    std::string error;
    const OwnedFolder owned = OwnedFolder::open(folder, false, managerFolderMode, error);
    struct stat info {};
    // When the status cannot be read the database stays empty and nothing is reported.
    if (owned.isOpen() && !owned.entryStatus(databaseName, info))
        return;
    // If the folder could not be opened the descriptor stays -1 and the folder's error text is the
    // one printed.
    const int fd = owned.isOpen() ? owned.openForReading(databaseName, error) : -1;
    if (fd < 0) {
        std::fprintf(stderr, "talvon-scm: services not read: %s\n", error.c_str());
        return;
    }
    // The whole file is read at once, with no limit on its size.
    std::istringstream file(readWhole(fd, std::numeric_limits<std::size_t>::max()));
    close(fd);
    std::string line;
    while (std::getline(file, line)) {
        const Fields f = decodeLine(line);
        // Both ten-field and twelve-field lines are accepted; a ten-field line keeps the default
        // empty environment and no deletion mark.
        if ((f.size() != fieldCount && f.size() != earlierFieldCount) || !validServiceName(f[0]))
            continue;
        ServiceConfig config;
        config.displayName = f[1];
        config.serviceType = number(f[2]);
        config.startType = number(f[3]);
        config.errorControl = number(f[4]);
        config.binaryPath = f[5];
        config.account = f[6];
        config.description = f[7];
        config.delayedAutoStart = f[8] == "1";
        config.installer = number(f[9]);
        if (f.size() == fieldCount) {
            // An empty environment was saved as the field "%", which decodes to "", which in turn
            // decodes to no variables.
            config.environment = decodeLine(f[10]);
            config.markedForDelete = f[11] == "1";
        }
        // If a name appears twice in the file, the later line wins.
        entries[f[0]] = config;
    }
}

bool ServiceDatabase::save() const
{
    std::string text;
    for (const auto& [name, c] : entries) {
        // The map is ordered by name, so the file lists the services in name order.
        text += encodeLine({name, c.displayName, std::to_string(c.serviceType), std::to_string(c.startType),
                    std::to_string(c.errorControl), c.binaryPath, c.account, c.description,
                    c.delayedAutoStart ? "1" : "0", std::to_string(c.installer), encodeLine(c.environment),
                    c.markedForDelete ? "1" : "0"})
            + "\n";
    }
    std::string error;
    const OwnedFolder owned = OwnedFolder::open(folder, false, managerFolderMode, error);
    // The file is replaced whole rather than written in place, so a failure leaves the previous
    // database standing.
    if (owned.isOpen() && owned.replaceContents(databaseName, text.data(), text.size(), databaseMode, true, error))
        return true;
    std::fprintf(stderr, "talvon-scm: services not saved: %s\n", error.c_str());
    return false;
}

const ServiceConfig* ServiceDatabase::find(const std::string& name) const
{
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

ServiceConfig* ServiceDatabase::find(const std::string& name)
{
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

void ServiceDatabase::put(const std::string& name, const ServiceConfig& config)
{
    entries[name] = config;
}

void ServiceDatabase::remove(const std::string& name)
{
    entries.erase(name);
}

} // namespace talvon::scm
