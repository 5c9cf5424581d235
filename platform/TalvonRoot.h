#pragma once
// Every fixed Windows location lives under one root folder, taken from TALVON_ROOT.

#include <string>

namespace talvon {

// The root folder: $TALVON_ROOT, or /var/lib/talvon when it is unset or empty.
std::string rootFolder();

// A folder under the root, created (with its parents) when missing; empty when it cannot be made.
std::string rootSubfolder(const std::string& relative);

// A folder under the root that only this user may enter, created when missing (its parents as
// rootSubfolder does). Empty when it cannot be made, or when what is there is not a real folder
// owned by this user (a link, say).
std::string privateRootSubfolder(const std::string& relative);

// The machine's common application-data folder.
std::string commonAppDataFolder();

// Where crash reports are kept.
std::string crashReportFolder();

// Maps a Windows path on drive c: ("c:\\x\\y.ini") to its place under the root; other paths pass
// unchanged with backslashes turned into slashes.
std::string localPathForWindowsPath(const std::string& windowsPath);

} // namespace talvon
