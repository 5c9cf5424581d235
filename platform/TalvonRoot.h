#pragma once
// Every fixed Windows location lives under one root folder, taken from TALVON_ROOT.

#include <string>

namespace talvon {

// The root folder: $TALVON_ROOT, or /var/lib/talvon when it is unset or empty.
std::string rootFolder();

// A folder under the root, created (with its parents) when missing; empty when it cannot be made.
std::string rootSubfolder(const std::string& relative);

// The machine's common application-data folder.
std::string commonAppDataFolder();

// Where crash reports are kept.
std::string crashReportFolder();

// Maps a Windows path on drive c: ("c:\\x\\y.ini") to its place under the root; other paths pass
// unchanged with backslashes turned into slashes.
std::string localPathForWindowsPath(const std::string& windowsPath);

} // namespace talvon
