#include "FlowEndpoints.h"

#include "model/Numbers.h"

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
    auto value = parseInt64(endpoint.port);
    if (!value || *value < 0 || *value > 65535)
        return std::nullopt;
    return NetworkEndpoint{endpoint.hostname, static_cast<std::uint16_t>(*value)};
}

} // namespace tardigon
