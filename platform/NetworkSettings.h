#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/NetworkEndpoint.h"

namespace tardigon {

enum class NetworkRuleProtocol { any, tcp, udp };
enum class NetworkRuleDirection { any, inbound, outbound };

// Which traffic a rule matches. A missing network matches every address; a network's port "0"
// matches every port.
struct NetworkRule {
    std::optional<HostEndpoint> remoteNetwork;
    int remotePrefix = 0;
    std::optional<HostEndpoint> localNetwork;
    int localPrefix = 0;
    NetworkRuleProtocol protocol = NetworkRuleProtocol::any;
    NetworkRuleDirection direction = NetworkRuleDirection::outbound;
    bool operator==(const NetworkRule&) const = default;
};

// What a proxy provider asks to be given: flows matching an included rule and no excluded one.
struct NetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NetworkRule> includedNetworkRules;
    std::vector<NetworkRule> excludedNetworkRules;
    bool operator==(const NetworkSettings&) const = default;
};

} // namespace tardigon
