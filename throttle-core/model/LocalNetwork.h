#pragma once

#include <optional>
#include <string_view>

namespace tardigon {

struct LocalNetwork {
    LocalNetwork() = delete;

    // Whether a host name or address text names this machine, the local link, a private or
    // shared address range, a multicast or broadcast address, or a multicast-DNS name.
    static bool contains(std::optional<std::string_view> host);
};

} // namespace tardigon
