#pragma once
// A log file in the manager's folder that stays bounded on disk: a write that would take it past
// its limit first moves it into the folder "Old" beside it, replacing the file of that name there,
// so that the two never hold more than twice the limit, whatever a service or a client writes.
// Writers of the same folder (threads and processes) take turns by a lock on the folder. The file
// and "Old" are reached without following a link and used only when they are the manager's user's.

#include "OwnedFolder.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace talvon::scm {

class BoundedLog
{
public:
    // 4 MiB, as the device log; TALVON_SCM_LOG_LIMIT (4096 bytes to 4 MiB) lowers it for tests.
    static constexpr off_t defaultLimit = 4 * 1024 * 1024;
    static constexpr off_t smallestLimit = 4096;
    static off_t configuredLimit();

    BoundedLog(std::string folder, std::string name, off_t limit = configuredLimit());
    ~BoundedLog();
    BoundedLog(const BoundedLog&) = delete;
    BoundedLog& operator=(const BoundedLog&) = delete;

    // Opens the folder and the file (made when missing); false with the reason.
    bool open(std::string& error);
    bool append(const char* data, std::size_t size);
    // Appends what comes from input until its end; closes input.
    void copyFrom(int input);

private:
    // The file at its name again when it was moved aside by another writer; held is the status
    // of the file then held.
    bool reopenIfMoved(struct stat& held, std::string& error);
    bool moveAside(std::string& error);
    bool writeAll(const char* data, std::size_t size);

    const std::string folderPath;
    const std::string name;
    const off_t limit;
    OwnedFolder folder;
    int file = -1;
};

} // namespace talvon::scm
