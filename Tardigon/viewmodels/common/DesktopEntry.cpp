#include "viewmodels/common/DesktopEntry.h"

namespace tardigon {

bool isSafeDesktopId(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.front() == '-' || id.size() > 255)
        return false;
    for (char c : id)
        if (c == '/' || c == '\0' || c == '\n')
            return false;
    return true;
}

std::optional<std::string> desktopEntryIcon(std::string_view contents) {
    bool inEntry = false;
    std::optional<std::string> icon;
    while (!contents.empty()) {
        std::size_t end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.remove_suffix(1);
        if (key != "Icon")
            continue;
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ')
            value.remove_suffix(1);
        icon = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    return icon;
}

} // namespace tardigon
