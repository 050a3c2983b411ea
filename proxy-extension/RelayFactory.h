#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FlowRelay.h"
#include "RelayClock.h"
#include "connections/ConnectionLog.h"
#include "platform/AppProxyFlow.h"

namespace tardigon {

class LinkShaper;

// How the provider turns a claimed flow into a relay. standard() makes this extension's TCP and
// UDP relays, for the provider and the daemon alike; tests put observed relays in its place.
struct RelayFactory {
    // A relay for a TCP flow, or null when its remote endpoint cannot be used (the flow is then
    // left to the system). The relay opens its own record in the log once it has a rule.
    using MakeTCP = std::function<std::shared_ptr<FlowRelay>(
        std::shared_ptr<AppProxyTcpFlow> flow, RuleChoice rule, std::optional<std::string> process,
        std::shared_ptr<ConnectionLog> log, RelayCloseCallback onClose)>;
    // A relay for a UDP flow; `shaper` is null for a host-limited app that no rule covers. With a
    // shaper the relay opens the flow's record in the log when it is made.
    using MakeUDP = std::function<std::shared_ptr<FlowRelay>(
        std::shared_ptr<AppProxyUdpFlow> flow, std::shared_ptr<LinkShaper> shaper,
        std::optional<std::string> process, std::shared_ptr<ConnectionLog> log, bool blocksQUIC,
        RelayCloseCallback onClose)>;

    MakeTCP makeTCP;
    MakeUDP makeUDP;

    // TCPRelay and UDPRelay, timed by `clock`.
    static RelayFactory standard(std::shared_ptr<RelayClock> clock = RelayClock::monotonic());
};

} // namespace tardigon
