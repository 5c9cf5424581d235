#include "ServiceDatabase.h"

#include "ScmPlaces.h"
#include "ScmWire.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace talvon::scm {

namespace {

// A database written before the environment and the deletion mark has the first ten fields.
constexpr std::size_t earlierFieldCount = 10;
constexpr std::size_t fieldCount = 12;

unsigned number(const std::string& text)
{
    try {
        return static_cast<unsigned>(std::stoul(text));
    } catch (...) {
        return 0;
    }
}

bool writeWhole(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

ServiceDatabase::ServiceDatabase(std::string databasePath)
    : path(std::move(databasePath))
{
}

void ServiceDatabase::load()
{
    entries.clear();
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        const Fields f = decodeLine(line);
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
            config.environment = decodeLine(f[10]);
            config.markedForDelete = f[11] == "1";
        }
        entries[f[0]] = config;
    }
}

bool ServiceDatabase::save() const
{
    std::string text;
    for (const auto& [name, c] : entries) {
        text += encodeLine({name, c.displayName, std::to_string(c.serviceType), std::to_string(c.startType),
                    std::to_string(c.errorControl), c.binaryPath, c.account, c.description,
                    c.delayedAutoStart ? "1" : "0", std::to_string(c.installer), encodeLine(c.environment),
                    c.markedForDelete ? "1" : "0"})
            + "\n";
    }
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = writeWhole(fd, text) && fsync(fd) == 0;
    close(fd);
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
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
