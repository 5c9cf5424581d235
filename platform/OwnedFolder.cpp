/*
 * Opens a folder one component at a time with openat and O_NOFOLLOW, keeping the last descriptor
 * in an OwnedFolder. Every file, subfolder, rename and removal is then reached through that
 * descriptor by plain names only. Files are opened non-blocking and checked by fstat on the opened
 * descriptor; only then are they made blocking, given their mode or truncated. Refusals come back
 * as "path: reason" strings built from the folder's shown path. replaceContents chains
 * createTemporary, writeWhole, an optional fdatasync, rename and flush, and unlinks the temporary
 * on any failure up to and including the rename.
 */
#include "OwnedFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

namespace talvon {

namespace {

// O_DIRECTORY with O_NOFOLLOW makes openat fail on a link or a non-folder instead of following or
// opening it.
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking while opening: a pipe planted under a file's name must not hold the opener.
constexpr int fileFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
// Six characters from 62 give about 5.7e10 names; 100 clashes in a row end createTemporary.
constexpr int temporaryNameLength = 6;
constexpr int temporaryNameAttempts = 100;
// Size of readWhole's stack buffer; each read asks for at most this or what is left below most.
constexpr std::size_t readChunk = 65536;

std::string reasonOf(const std::string& path, const std::string& reason)
{
    return path + ": " + reason;
}

// ELOOP and ENOTDIR get their own wording because O_NOFOLLOW and O_DIRECTORY report a link and a
// non-folder with them; other codes use strerror.
std::string systemReason(const std::string& path, int code)
{
    if (code == ELOOP)
        return reasonOf(path, "is a link, not followed");
    if (code == ENOTDIR)
        return reasonOf(path, "is not a folder");
    return reasonOf(path, std::strerror(code));
}

// The path of `name` in `folder`, for messages.
std::string joined(const std::string& folder, const std::string& name)
{
    // joined("/srv", "a") and joined("/srv/", "a") both give "/srv/a".
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// True for one plain component; otherwise false with the refusal in error.
bool acceptedName(const std::string& folder, const std::string& name, std::string& error)
{
    if (OwnedFolder::isPlainName(name))
        return true;
    error = reasonOf(joined(folder, name), "is not a plain name, not used");
    return false;
}

// Opens one folder below `parent` (a descriptor, or AT_FDCWD with a path) as openBeneath does.
int openFolderAt(int parent, const std::string& name, const std::string& shownPath, bool create, mode_t mode,
    std::string& error)
{
    int folder = openat(parent, name.c_str(), folderFlags);
    // Only a missing entry is created. An EEXIST from mkdirat means the entry appeared in between,
    // and the second openat still checks what is there.
    if (folder < 0 && errno == ENOENT && create) {
        if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) {
            error = systemReason(shownPath, errno);
            return -1;
        }
        folder = openat(parent, name.c_str(), folderFlags);
    }
    struct stat info {};
    if (folder < 0) {
        // A link under O_DIRECTORY|O_NOFOLLOW fails as "not a folder": say what it is.
        const int code = errno;
        // errno was saved before fstatat could overwrite it, so the original code is reported
        // whenever the entry is not a link.
        const bool isLink = fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        error = systemReason(shownPath, isLink ? ELOOP : code);
        return -1;
    }
    // Ownership is checked on the opened descriptor, so the folder tested is the one returned, not
    // whatever the name points at later.
    if (fstat(folder, &info) != 0 || info.st_uid != geteuid()) {
        error = reasonOf(shownPath, "belongs to another user, not used");
        close(folder);
        return -1;
    }
    return folder;
}

// Checks an opened file and makes it blocking again; closes it and gives -1 when refused.
int checkedFile(int file, const std::string& shownPath, bool mustBeOwn, std::string& error)
{
    struct stat info {};
    const char* refusal = nullptr;
    // A link count above one means the same file is reachable under another name elsewhere.
    if (fstat(file, &info) != 0)
        refusal = "cannot be examined";
    else if (!S_ISREG(info.st_mode))
        refusal = "is not a regular file, not used";
    else if (info.st_nlink != 1)
        refusal = "has other links, not used";
    else if (mustBeOwn && info.st_uid != geteuid())
        refusal = "belongs to another user, not used";
    if (refusal) {
        error = reasonOf(shownPath, refusal);
        close(file);
        return -1;
    }
    // The file was opened with O_NONBLOCK so that a FIFO could not stall the open; once it is
    // known to be regular, blocking mode is restored for the caller's reads and writes.
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    return file;
}

std::string randomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, seeded once from random_device, so threads share no generator
    // state.
    thread_local std::mt19937 generator {std::random_device {}()};
    // sizeof letters counts the terminating null, so minus 2 is the last letter's index: 62
    // letters, indices 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string suffix;
    for (int i = 0; i < temporaryNameLength; ++i)
        suffix += letters[pick(generator)];
    return suffix;
}

} // namespace

bool writeWhole(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // A zero-byte write would make no progress, so it is reported as EIO and a failure.
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string readWhole(int descriptor, std::size_t most)
{
    std::string text;
    char chunk[readChunk];
    while (text.size() < most) {
        // Asks for no more than what is left below most: with most 100000, the second read asks
        // for 34464 bytes.
        const ssize_t got = ::read(descriptor, chunk, std::min(sizeof chunk, most - text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        // End of file and a read error both stop here; the bytes read so far are returned either
        // way.
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

bool removeAcls(int descriptor, bool withDefault)
{
    for (const char* acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
        // ENODATA (no ACL set) and ENOTSUP (no ACL support) count as success.
        if (fremovexattr(descriptor, acl) != 0 && errno != ENODATA && errno != ENOTSUP)
            return false;
        // The access ACL is always tried first; without withDefault the loop stops before the
        // default one.
        if (!withDefault)
            break;
    }
    return true;
}

OwnedFolder::OwnedFolder(int descriptor, std::string path)
    : fd(descriptor)
    , folderPath(std::move(path))
{
}

OwnedFolder::~OwnedFolder()
{
    if (fd >= 0)
        close(fd);
}

// The source keeps -1, so its destructor closes nothing.
OwnedFolder::OwnedFolder(OwnedFolder&& other) noexcept
    : fd(std::exchange(other.fd, -1))
    , folderPath(std::move(other.folderPath))
{
}

OwnedFolder& OwnedFolder::operator=(OwnedFolder&& other) noexcept
{
    // Self-move is skipped, because closing fd first would lose the very descriptor being moved.
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = std::exchange(other.fd, -1);
        folderPath = std::move(other.folderPath);
    }
    return *this;
}

bool OwnedFolder::isPlainName(const std::string& name)
{
    // A std::string may hold a null byte that c_str would cut short, so such a name is refused
    // too.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos
        && name.find('\0') == std::string::npos;
}

bool OwnedFolder::isTemporaryName(const std::string& name)
{
    // A name holding the mark anywhere counts, not only one ending in a six-character suffix.
    return name.find(temporaryMark) != std::string::npos;
}

std::vector<std::string> OwnedFolder::componentsOf(const std::string& relative)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    // The <= lets the last component be read even when empty. "a//b/" yields just "a" and "b", and
    // an empty path yields nothing.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string component = relative.substr(start, end - start);
        start = end + 1;
        if (!component.empty() && component != ".")
            components.push_back(component);
    }
    return components;
}

OwnedFolder OwnedFolder::openBeneath(const std::string& base, const std::string& relative, bool create, mode_t mode,
    std::string& error)
{
    // The base is opened following links and without an owner check; an empty base means the
    // current folder.
    int current = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) {
        error = systemReason(base, errno);
        return {};
    }
    std::string shown = base;
    for (const std::string& component : componentsOf(relative)) {
        shown = joined(shown, component);
        if (component == "..") {
            error = reasonOf(shown, "leads out of its folder, not used");
            close(current);
            return {};
        }
        const int next = openFolderAt(current, component, shown, create, mode, error);
        // Each parent is closed once its child is open or has failed, so at most two descriptors
        // are held at a time.
        close(current);
        if (next < 0)
            return {};
        current = next;
    }
    // shown serves only messages: base "/srv" and relative "a/b" give "/srv/a/b".
    return OwnedFolder(current, shown);
}

OwnedFolder OwnedFolder::open(const std::string& path, bool create, mode_t mode, std::string& error)
{
    std::string trimmed = path;
    // Trailing slashes go, so "/srv/data/" names data in "/srv"; a lone "/" stays.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos)
        return openBeneath(".", trimmed, create, mode, error);
    // A slash at position 0 makes the parent "/": "/data" gives "/" and "data".
    return openBeneath(slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1), create, mode, error);
}

std::string OwnedFolder::pathOf(const std::string& name) const
{
    return joined(folderPath, name);
}

OwnedFolder OwnedFolder::subfolder(const std::string& name, bool create, mode_t mode, std::string& error) const
{
    // A single component only, so a subfolder never reaches elsewhere through ".." or a slash.
    if (!acceptedName(folderPath, name, error))
        return {};
    const int folder = openFolderAt(fd, name, pathOf(name), create, mode, error);
    return folder < 0 ? OwnedFolder() : OwnedFolder(folder, pathOf(name));
}

bool OwnedFolder::setMode(mode_t mode, std::string& error) const
{
    if (fchmod(fd, mode) == 0)
        return true;
    error = systemReason(folderPath, errno);
    return false;
}

int OwnedFolder::openForReading(const std::string& name, std::string& error) const
{
    if (!acceptedName(folderPath, name, error))
        return -1;
    // Reading has no owner check; only the file's type and link count are checked.
    const int file = openat(fd, name.c_str(), O_RDONLY | fileFlags);
    if (file < 0) {
        error = systemReason(pathOf(name), errno);
        return -1;
    }
    return checkedFile(file, pathOf(name), false, error);
}

int OwnedFolder::openForWriting(const std::string& name, int extraFlags, bool create, mode_t mode,
    std::string& error) const
{
    if (!acceptedName(folderPath, name, error))
        return -1;
    // A truncation waits for the checks: a hard link to another file must not lose its contents.
    const bool truncate = (extraFlags & O_TRUNC) != 0;
    // Only O_RDWR, O_APPEND and O_TRUNC are taken from extraFlags, and O_TRUNC is held back from
    // openat.
    const int access = (extraFlags & O_RDWR) ? O_RDWR : O_WRONLY;
    const int flags = access | (extraFlags & O_APPEND) | (create ? O_CREAT : 0) | fileFlags;
    int file = openat(fd, name.c_str(), flags, mode);
    if (file < 0) {
        error = systemReason(pathOf(name), errno);
        return -1;
    }
    file = checkedFile(file, pathOf(name), true, error);
    if (file < 0)
        return -1;
    // The mode is set on the descriptor every time, so a file created under a umask, or an
    // existing one with another mode, ends with exactly mode.
    if (fchmod(file, mode) != 0 || (truncate && ftruncate(file, 0) != 0)) {
        error = systemReason(pathOf(name), errno);
        close(file);
        return -1;
    }
    return file;
}

bool OwnedFolder::setFileMode(const std::string& name, mode_t mode, std::string& error) const
{
    if (!acceptedName(folderPath, name, error))
        return false;
    // Read-only: a file that its owner may not write still has its mode set.
    int file = openat(fd, name.c_str(), O_RDONLY | fileFlags);
    if (file < 0) {
        error = systemReason(pathOf(name), errno);
        return false;
    }
    file = checkedFile(file, pathOf(name), true, error);
    if (file < 0)
        return false;
    const bool set = fchmod(file, mode) == 0;
    if (!set)
        error = systemReason(pathOf(name), errno);
    close(file);
    return set;
}

int OwnedFolder::createTemporary(const std::string& name, mode_t mode, std::string& temporaryName,
    std::string& error) const
{
    if (!acceptedName(folderPath, name, error))
        return -1;
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        const std::string candidate = name + temporaryMark + randomSuffix();
        // O_EXCL makes openat fail with EEXIST on any existing entry, a dangling link included, so
        // a returned file is always newly made.
        const int file = openat(fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file >= 0) {
            // fchmod undoes the umask; on failure the new file is unlinked so no temporary stays
            // behind.
            if (fchmod(file, mode) != 0) {
                error = systemReason(pathOf(candidate), errno);
                close(file);
                unlinkat(fd, candidate.c_str(), 0);
                return -1;
            }
            temporaryName = candidate;
            return file;
        }
        // Only a name clash tries another suffix; any other error ends the attempts at once.
        if (errno != EEXIST) {
            error = systemReason(pathOf(candidate), errno);
            return -1;
        }
    }
    error = reasonOf(pathOf(name), "no free temporary name");
    return -1;
}

bool OwnedFolder::rename(const std::string& from, const std::string& to, std::string& error) const
{
    // Both names are checked, but the message names only to.
    if (!isPlainName(from) || !isPlainName(to)) {
        error = reasonOf(pathOf(to), "is not a plain name, not used");
        return false;
    }
    if (renameat(fd, from.c_str(), fd, to.c_str()) == 0)
        return true;
    error = systemReason(pathOf(to), errno);
    return false;
}

bool OwnedFolder::remove(const std::string& name) const
{
    // A missing entry counts as removed; unlinkat with flags 0 does not remove a folder.
    return isPlainName(name) && (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT);
}

bool OwnedFolder::entryStatus(const std::string& name, struct stat& info) const
{
    return isPlainName(name) && fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> OwnedFolder::entryNames() const
{
    std::vector<std::string> names;
    // The listing opens "." through fd again, so closedir, which closes the listing's own
    // descriptor, leaves fd open.
    const int listed = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!listing) {
        if (listed >= 0)
            close(listed);
        return names;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    return names;
}

bool OwnedFolder::replaceContents(const std::string& name, const char* data, std::size_t size, mode_t mode,
    bool durable, std::string& error) const
{
    std::string temporary;
    const int file = createTemporary(name, mode, temporary, error);
    if (file < 0)
        return false;
    // With durable the data reaches the disk before the rename, so after a power cut the name
    // holds either the old or the new contents, each whole.
    bool written = writeWhole(file, data, size) && (!durable || fdatasync(file) == 0);
    if (!written)
        error = systemReason(pathOf(temporary), errno);
    // A close failure counts only when writing went well, so the first error's reason is kept.
    if (close(file) != 0 && written) {
        error = systemReason(pathOf(temporary), errno);
        written = false;
    }
    // rename fills error itself when it fails.
    if (written && rename(temporary, name, error)) {
        // The rename itself lasts only once the folder is on the disk too.
        return !durable || flush(error);
    }
    // Reached after any failure up to the rename; the temporary is removed and the file under name
    // is untouched.
    unlinkat(fd, temporary.c_str(), 0);
    return false;
}

bool OwnedFolder::flush(std::string& error) const
{
    if (fsync(fd) == 0)
        return true;
    error = systemReason(folderPath, errno);
    return false;
}

} // namespace talvon
