/*
 * Appends to a log file in one folder while keeping it under a byte limit, moving the full file
 * into the "Old" subfolder before a write that would pass that limit. An append opens the folder
 * and file if needed and holds an exclusive flock on the folder descriptor for its whole length.
 * Inside that lock it loops: it checks that the held descriptor is still the named file, works out
 * the room left, and either moves the file aside or writes what fits. copyFrom passes a
 * descriptor's content through append one read at a time.
 */
#include "BoundedLog.h"

#include "ScmPlaces.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

// The file is made readable and writable by its owner only when open creates it.
constexpr mode_t logMode = 0600;
constexpr char oldFolderName[] = "Old";
constexpr std::size_t copyChunk = 64 * 1024;

// Holds the folder's lock for one write.
class FolderTurn
{
public:
    explicit FolderTurn(int folder)
        : fd(folder)
    {
        // The lock is taken again only when a signal interrupted the wait; the destructor releases
        // it when append returns.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderTurn() { flock(fd, LOCK_UN); }
    FolderTurn(const FolderTurn&) = delete;
    FolderTurn& operator=(const FolderTurn&) = delete;

private:
    const int fd;
};

} // namespace

off_t BoundedLog::configuredLimit()
{
    const char* setting = std::getenv("TALVON_SCM_LOG_LIMIT");
    const long long value = setting ? std::strtoll(setting, nullptr, 10) : 0;
    // An unset or unparsable setting gives 0, and any value outside 4096..4 MiB falls back to the
    // default rather than being clamped: "1000" yields 4 MiB.
    return value >= smallestLimit && value <= defaultLimit ? static_cast<off_t>(value) : defaultLimit;
}

BoundedLog::BoundedLog(std::string folder, std::string fileName, off_t bound)
    : folderPath(std::move(folder))
    , name(std::move(fileName))
    , limit(std::max(bound, smallestLimit))
{
}

BoundedLog::~BoundedLog()
{
    if (file >= 0)
        close(file);
}

bool BoundedLog::open(std::string& error)
{
    if (!folder.isOpen())
        folder = OwnedFolder::open(folderPath, false, managerFolderMode, error);
    if (!folder.isOpen())
        return false;
    if (file < 0)
        file = folder.openForWriting(name, O_APPEND, true, logMode, error);
    return file >= 0;
}

bool BoundedLog::reopenIfMoved(struct stat& held, std::string& error)
{
    struct stat named {};
    // The name may now lead to another file, or to none, after another writer moved the file
    // aside; then the stale descriptor is dropped and open creates a fresh file, whose status is
    // returned.
    if (fstat(file, &held) == 0 && folder.entryStatus(name, named) && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino)
        return true;
    close(file);
    file = -1;
    return open(error) && fstat(file, &held) == 0;
}

bool BoundedLog::moveAside(std::string& error)
{
    const OwnedFolder old = folder.subfolder(oldFolderName, true, managerFolderMode, error);
    if (!old.isOpen())
        return false;
    // Any file of the same name already in "Old" is replaced.
    if (renameat(folder.descriptor(), name.c_str(), old.descriptor(), name.c_str()) != 0) {
        error = old.pathOf(name) + ": " + std::strerror(errno);
        return false;
    }
    close(file);
    file = -1;
    return open(error);
}

bool BoundedLog::writeAll(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(file, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, so the loop cannot spin without progress.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool BoundedLog::append(const char* data, std::size_t size)
{
    std::string error;
    if (!open(error))
        return false;
    FolderTurn turn(folder.descriptor());
    while (size > 0) {
        struct stat info {};
        if (!reopenIfMoved(info, error))
            return false;
        const std::size_t room = info.st_size < limit ? static_cast<std::size_t>(limit - info.st_size) : 0;
        // With limit 4096 and a 4000-byte file, 200 bytes leave room 96, so the file is moved
        // aside and the next pass writes all 200. An empty file given 5000 bytes takes 4096, then
        // is moved aside, and the last 904 go to the new file.
        if (size > room && info.st_size > 0) {
            // Refused (another user's "Old", a full disk): nothing more is written, so the file
            // still stays within its limit.
            if (!moveAside(error))
                return false;
            continue;
        }
        const std::size_t piece = std::min(size, room);
        if (!writeAll(data, piece))
            return false;
        data += piece;
        size -= piece;
    }
    return true;
}

void BoundedLog::copyFrom(int input)
{
    char buffer[copyChunk];
    for (;;) {
        // Each chunk goes through its own append, so the folder lock is taken once per read.
        const ssize_t got = read(input, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // What cannot be written is dropped and the reading goes on, so that the writer never
        // stops on a full pipe.
        append(buffer, static_cast<std::size_t>(got));
    }
    close(input);
}

} // namespace talvon::scm
