#pragma once

// Finding an installed application's icon through its freedesktop desktop entry.

#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// Whether `id` can name a desktop entry file ("<id>.desktop"): not empty, no "/", no NUL, not
// "." or "..", and not starting with "-" — so that looking it up never leaves the folders
// searched.
bool isSafeDesktopId(std::string_view id);

// The unlocalised Icon= value of the [Desktop Entry] group of a desktop file's contents, or none
// when it is absent or empty.
std::optional<std::string> desktopEntryIcon(std::string_view contents);

} // namespace tardigon
