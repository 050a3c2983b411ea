#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tardigon {

// Replaces `path` with `text` so that a reader or a power cut sees the old file or the new one,
// never a part: a temporary file beside it, written and synced with `mode`, then renamed over it,
// and the folder synced. The folder must exist. Returns why it failed, or nothing.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                               std::string_view text, mode_t mode);

} // namespace tardigon
