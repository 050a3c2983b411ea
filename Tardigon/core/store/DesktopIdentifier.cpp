#include "core/store/DesktopIdentifier.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace tardigon {

namespace fs = std::filesystem;

bool isSafeDesktopIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.front() == '-' ||
        identifier.find("..") != std::string_view::npos)
        return false;
    for (char c : identifier) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

namespace {

// Only absolute entries count: a relative XDG folder would depend on the working directory.
void appendAbsolute(std::vector<fs::path>& folders, std::string_view list) {
    while (!list.empty()) {
        auto colon = list.find(':');
        std::string_view entry = list.substr(0, colon);
        if (!entry.empty() && entry.front() == '/')
            folders.emplace_back(std::string(entry));
        if (colon == std::string_view::npos)
            break;
        list.remove_prefix(colon + 1);
    }
}

} // namespace

std::vector<fs::path> desktopDataFolders() {
    std::vector<fs::path> folders;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && home[0] == '/') {
        folders.emplace_back(home);
    } else if (const char* user = std::getenv("HOME"); user && user[0] == '/') {
        folders.emplace_back(fs::path(user) / ".local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::vector<fs::path> system;
    appendAbsolute(system, dirs ? dirs : "");
    if (system.empty())
        appendAbsolute(system, "/usr/local/share:/usr/share");
    folders.insert(folders.end(), system.begin(), system.end());
    return folders;
}

std::optional<fs::path> desktopFilePath(std::string_view identifier) {
    if (!isSafeDesktopIdentifier(identifier))
        return std::nullopt;
    const std::string name = std::string(identifier) + ".desktop";
    for (const auto& folder : desktopDataFolders()) {
        fs::path candidate = folder / "applications" / name;
        std::error_code error;
        if (fs::is_regular_file(candidate, error))
            return candidate.lexically_normal();
    }
    return std::nullopt;
}

} // namespace tardigon
