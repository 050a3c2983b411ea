#include "model/HostFilter.h"

#include "model/Unicode.h"

namespace tardigon {

std::string HostFilter::normalized(std::string_view hostOrPattern) {
    std::string text = lowercased(trimming(hostOrPattern, isSpaceOrTab));
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    if (auto scheme = text.find("://"); scheme != std::string::npos)
        text.erase(0, scheme + 3);
    if (auto path = text.find('/'); path != std::string::npos)
        text.erase(path);
    return text;
}

bool HostFilter::includes(std::optional<std::string_view> host) const {
    bool matchesOnly = mode == Mode::only;
    std::string normalizedHost;
    bool anyPattern = false, matched = false;
    for (const auto& raw : patterns) {
        std::string pattern = normalized(raw);
        if (pattern.empty())
            continue;
        if (!anyPattern) {
            anyPattern = true;
            if (!host)
                return !matchesOnly;
            normalizedHost = normalized(*host);
        }
        std::string_view p = pattern;
        if (p.starts_with("*."))
            p.remove_prefix(2);
        std::string_view h = normalizedHost;
        if (h == p ||
            (h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.')) {
            matched = true;
            break;
        }
    }
    if (!anyPattern)
        return true;
    return matched == matchesOnly;
}

std::string_view rawValue(HostFilter::Mode mode) {
    return mode == HostFilter::Mode::only ? "only" : "except";
}

std::optional<HostFilter::Mode> hostFilterMode(std::string_view rawValue) {
    if (rawValue == "only")
        return HostFilter::Mode::only;
    if (rawValue == "except")
        return HostFilter::Mode::except;
    return std::nullopt;
}

Json toJSON(HostFilter::Mode mode) {
    return Json(std::string(rawValue(mode)));
}

void fromJSON(const Json& j, HostFilter::Mode& mode) {
    mode = decodeRawValue(j, hostFilterMode, "Mode");
}

Json toJSON(const HostFilter& filter) {
    return ObjectWriter().put("mode", filter.mode).put("patterns", filter.patterns).json();
}

void fromJSON(const Json& j, HostFilter& filter) {
    ObjectReader r(j);
    filter.mode = r.required<HostFilter::Mode>("mode");
    filter.patterns = r.required<std::vector<std::string>>("patterns");
}

} // namespace tardigon
