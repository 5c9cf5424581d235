#pragma once
// Every fixed Windows location lives under one root folder, taken from TALVON_ROOT.

#include "OwnedFolder.h"

#include <string>

namespace talvon {

// The root folder: $TALVON_ROOT, or /var/lib/talvon when it is unset or empty.
std::string rootFolder();
// The root folder, a relative one taken from the working folder; false with errno set (and the
// root as given in path) when the working folder cannot be named.
bool absoluteRootFolder(std::string& path);

// Run as root: whether the root may be trusted. Each folder on its way (the root itself, each one
// above it, each link and each folder its target passes) must be root's and closed to others'
// writing; above the root a folder others may write passes with the sticky bit (as /tmp does).
// Otherwise another account could swap a folder and lead root's files elsewhere. The reason names
// the component; nothing is made (a root that does not exist yet passes when what exists does).
// Any other user trusts the root it was given.
bool checkRootFolder(std::string& error);

// A folder under the root, created (with its parents) when missing; empty when it cannot be made,
// the root is refused (checkRootFolder; nothing is made then) or a link stands in its way beneath
// the root.
std::string rootSubfolder(const std::string& relative);

// A folder under the root opened: the root checked as checkRootFolder does, each component beneath
// it reached without a link, this user's, made with mode when missing. Not open, with the reason
// naming what was found, otherwise.
OwnedFolder openRootSubfolder(const std::string& relative, mode_t mode, std::string& error);
// As openRootSubfolder, and only this user may enter it (tightenFolder to 0700).
OwnedFolder openPrivateRootSubfolder(const std::string& relative, std::string& error);

// Gives an opened folder the mode (by fchmod) and takes away its access and default ACLs: a mode
// alone only narrows an access ACL's mask, and a default ACL would still be handed to new files,
// so whoever an earlier owner let in would keep a way in.
bool tightenFolder(const OwnedFolder& folder, mode_t mode, std::string& error);

// The path of openPrivateRootSubfolder's folder; empty when it cannot be opened (a link, say, or
// another user's folder).
std::string privateRootSubfolder(const std::string& relative);

// The machine's common application-data folder.
std::string commonAppDataFolder();

// Maps a Windows path on drive c: ("c:\\x\\y.ini") to its place under the root; other paths pass
// unchanged with backslashes turned into slashes.
std::string localPathForWindowsPath(const std::string& windowsPath);

} // namespace talvon
