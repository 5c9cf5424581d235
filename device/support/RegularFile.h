#pragma once
// Opening the files of recordings, whose names others may have planted: the folder is reached
// without a link beneath the root (each part this user's; elsewhere it is taken as given), and
// only a regular file with one link is opened there, never through a link and never blocking on
// a FIFO or a device; a file is written only when it is this user's, created new or continued,
// its mode set on the opened file.

#include <cstdio>
#include <string>

namespace RegularFile {

// Creates the file at path for writing, mode 0640, when nothing of that name exists, not even a
// link. Null, with the reason in problem, otherwise.
std::FILE* CreateNew(const std::string& path, std::string& problem);
// Opens this user's regular file at path for appending, mode 0640; null, with the reason, when it
// is missing, is not a regular file, has other links, is another user's or is a symbolic link.
std::FILE* OpenForAppending(const std::string& path, std::string& problem);
// Opens the regular file at path for reading; null, with the reason, when it is missing, is not a
// regular file (a FIFO, device, folder or socket), has other links or is a symbolic link.
std::FILE* OpenForReading(const std::string& path, std::string& problem);
// Replaces the file at path with contents, mode 0640: a file made new beside it and renamed over
// it, so that whatever was planted there is replaced, never written through. False, with the
// reason, when that fails.
bool Replace(const std::string& path, const std::string& contents, std::string& problem);
// Removes what is at path (a link itself, never what it leads to), reached as above.
void Remove(const std::string& path);

} // namespace RegularFile
