#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Coding.h"

namespace tardigon {

// Limits a rule to some hosts (`only`) or exempts some hosts from it (`except`).
struct HostFilter {
    enum class Mode { only, except };

    Mode mode = Mode::only;
    // As the user typed them; normalised when used.
    std::vector<std::string> patterns;

    // Whether the filter covers `host` (absent: the flow's host is not known). A pattern covers
    // its host and every subdomain of it; a filter without usable patterns covers every host.
    bool includes(std::optional<std::string_view> host) const;

    // Trimmed, lower-cased, without one final dot, a URL scheme or a path; a port stays.
    static std::string normalized(std::string_view hostOrPattern);

    bool operator==(const HostFilter&) const = default;
};

std::string_view rawValue(HostFilter::Mode mode);
// Exact match of "only" or "except"; anything else is no mode.
std::optional<HostFilter::Mode> hostFilterMode(std::string_view rawValue);

Json toJSON(HostFilter::Mode mode);
void fromJSON(const Json& j, HostFilter::Mode& mode);
Json toJSON(const HostFilter& filter);
void fromJSON(const Json& j, HostFilter& filter);

} // namespace tardigon
