#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "model/Coding.h"

namespace tardigon {

// Reads an app bundle's "Info.plist" (XML or binary) as a JSON object: dictionaries, arrays,
// strings, numbers and Booleans keep their form; dates and data become null. None when the file
// is missing, larger than the limit, unreadable or not a dictionary at its top.
std::optional<Json> readInfoPlist(const std::string& bundlePath,
                                  std::size_t sizeLimit = std::size_t{1} << 20);
// The same for property-list bytes already in memory.
std::optional<Json> decodePropertyListDictionary(const std::string& bytes);

} // namespace tardigon
