#pragma once
// A folder that another account may write is outside input: a name there can be swapped for a
// link, a hard link to someone else's file, or a pipe that blocks whoever opens it. Files there are
// reached from an opened folder (openat), never through a link; only a regular file with one link
// is read, only one of this user's is written; a file is replaced by renaming a temporary made
// beside it with O_EXCL, which replaces a link and never writes through one; modes are set on the
// opened file or folder, never by path. Every refusal carries a reason naming what was found.

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace talvon {

class OwnedFolder
{
public:
    OwnedFolder() = default;
    ~OwnedFolder();
    OwnedFolder(OwnedFolder&& other) noexcept;
    OwnedFolder& operator=(OwnedFolder&& other) noexcept;
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;

    // The folder `relative` beneath `base`: base is taken as given (whoever chose it controls it),
    // each component of relative is opened without following a link and must be a folder owned
    // by this process's effective user. With create, a missing component is made with mode.
    static OwnedFolder openBeneath(const std::string& base, const std::string& relative, bool create, mode_t mode,
        std::string& error);
    // The folder at path: its parent as given, the folder itself as openBeneath opens a component.
    static OwnedFolder open(const std::string& path, bool create, mode_t mode, std::string& error);

    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }
    const std::string& path() const { return folderPath; }
    // The path of an entry, for messages.
    std::string pathOf(const std::string& name) const;

    OwnedFolder subfolder(const std::string& name, bool create, mode_t mode, std::string& error) const;
    bool setMode(mode_t mode, std::string& error) const;

    // A regular file with one link, never a link; -1 with the reason in error.
    int openForReading(const std::string& name, std::string& error) const;
    // As openForReading, created with mode when missing (when create), and owned by this user.
    // extraFlags may add O_RDWR, O_APPEND or O_TRUNC; a truncation happens only after the checks.
    // The file's mode becomes mode.
    int openForWriting(const std::string& name, int extraFlags, bool create, mode_t mode, std::string& error) const;
    // Sets the mode of one of this user's regular files with one link, never through a link.
    bool setFileMode(const std::string& name, mode_t mode, std::string& error) const;
    // A new file beside name, made with O_EXCL under name + temporaryMark + six characters.
    int createTemporary(const std::string& name, mode_t mode, std::string& temporaryName, std::string& error) const;
    // Moves an entry over another in one step; a link at `to` is replaced, never written through.
    bool rename(const std::string& from, const std::string& to, std::string& error) const;
    // Removes a file (a link is removed, never what it points at); true when it is gone.
    bool remove(const std::string& name) const;
    // The entry's own status (a link's, not its target's); false when there is none.
    bool entryStatus(const std::string& name, struct stat& info) const;
    std::vector<std::string> entryNames() const;

    // Replaces the file's contents in one step: a temporary written whole, flushed to the disk
    // first when durable, then renamed over it, and the folder flushed after the rename. The old
    // contents stay until the new are complete. False with the reason when a step, a flush too,
    // failed; after a failed folder flush the new contents are in place but may not survive a
    // power cut.
    bool replaceContents(const std::string& name, const char* data, std::size_t size, mode_t mode, bool durable,
        std::string& error) const;
    // Puts the folder's entries on the disk: a rename or a new file lasts a power cut only after
    // it. False with the reason when the disk refused.
    bool flush(std::string& error) const;

    // Marks the names of temporaries; callers keep it out of every name they store.
    static constexpr char temporaryMark = '~';
    static bool isTemporaryName(const std::string& name);
    // The names along a relative path, without empty ones and "."; ".." is kept for the caller
    // to refuse.
    static std::vector<std::string> componentsOf(const std::string& relative);
    // A name of one component: not empty, no '/', not "." or "..".
    static bool isPlainName(const std::string& name);

private:
    OwnedFolder(int descriptor, std::string path);

    int fd = -1;
    std::string folderPath;
};

// Writes all bytes, retrying short writes and interruptions; false with errno set.
bool writeWhole(int descriptor, const char* data, std::size_t size);
// Reads to the end, or the first `most` bytes, retrying interruptions; a read error ends it early.
std::string readWhole(int descriptor, std::size_t most);
// Takes away a file's or folder's access ACL and, withDefault, its default ACL (only a folder has
// one); an ACL that is absent, or a file system without ACLs, passes. False with errno set.
bool removeAcls(int descriptor, bool withDefault);

} // namespace talvon
