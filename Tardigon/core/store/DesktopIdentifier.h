#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tardigon {

// Whether an app identifier may become part of a file name: only the characters of a desktop
// application ID ([A-Za-z0-9._-]), not empty, no leading "-" and no "..". Identifiers arrive in
// links and HTTP requests, so anything else is treated as an app that cannot be found.
bool isSafeDesktopIdentifier(std::string_view identifier);

// The first "<identifier>.desktop" file in the XDG data folders' "applications" folders
// ($XDG_DATA_HOME, else ~/.local/share, then $XDG_DATA_DIRS, else /usr/local/share:/usr/share),
// as a normalised absolute path; none for an unsafe identifier or when no such regular file
// exists.
std::optional<std::filesystem::path> desktopFilePath(std::string_view identifier);

// The XDG data folders in lookup order: $XDG_DATA_HOME (else ~/.local/share), then
// $XDG_DATA_DIRS (else /usr/local/share:/usr/share).
std::vector<std::filesystem::path> desktopDataFolders();

} // namespace tardigon
