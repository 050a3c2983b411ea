#include "FlowEndpoints.h"

namespace tardigon {

std::optional<std::string> remoteHost(const std::optional<std::string>& remoteHostname,
                                      const std::optional<HostEndpoint>& remoteEndpoint) {
    if (remoteHostname && !remoteHostname->empty())
        return remoteHostname;
    if (remoteEndpoint)
        return remoteEndpoint->hostname;
    return std::nullopt;
}

std::optional<NetworkEndpoint> networkEndpoint(const HostEndpoint& endpoint) {
    std::string_view text = endpoint.port;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (negative && value != 0)
        return std::nullopt;
    return NetworkEndpoint{endpoint.hostname, static_cast<std::uint16_t>(value)};
}

} // namespace tardigon
