#pragma once
// Opening the files of recordings, whose names others may have planted: reading only regular
// files and never blocking on a FIFO or a device; writing only to files created new, or to
// regular files reached without a symbolic link, never through one.

#include <cstdio>
#include <string>

namespace RegularFile {

// Creates the file at path for writing, mode 0640 (less where the process's mask says), when
// nothing of that name exists, not even a link. Null, with the reason in problem, otherwise.
std::FILE* CreateNew(const std::string& path, std::string& problem);
// Opens the regular file at path for appending; null, with the reason, when it is missing, is
// not a regular file or is a symbolic link.
std::FILE* OpenForAppending(const std::string& path, std::string& problem);
// Opens the regular file at path for reading; null, with the reason, when it is missing or is not
// a regular file (a FIFO, device, folder or socket), or, unless followLink, is a symbolic link.
std::FILE* OpenForReading(const std::string& path, bool followLink, std::string& problem);

} // namespace RegularFile
