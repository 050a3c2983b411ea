#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tardigon {

class LinkShaper;

// One relay per taken flow (TCPRelay, UDPRelay). The provider keeps every relay in its table
// from just before start() until the relay's close callback removes it; that table entry is what
// keeps a relay alive, so relays are always made as std::shared_ptr and hand weak references to
// their own callbacks.
//
// How the provider makes them (the relays' factory functions):
//   std::shared_ptr<TCPRelay> TCPRelay::make(std::shared_ptr<AppProxyTcpFlow> flow,
//       RuleChoice rule, std::optional<std::string> process,
//       std::shared_ptr<ConnectionLog> log, RelayCloseCallback onClose);
//     nullptr when the flow's remote endpoint cannot be used (the flow is then declined).
//     The relay opens its own connection record in `log` once it has a rule.
//   std::shared_ptr<UDPRelay> UDPRelay::make(std::shared_ptr<AppProxyUdpFlow> flow,
//       std::shared_ptr<LinkShaper> shaper, std::shared_ptr<ConnectionRecord> record,
//       bool blocksQUIC, RelayCloseCallback onClose);
//     shaper and record may both be null (a host-limited app that no rule covers); the
//     provider opens the record itself and has already written the process name into it.
// The connection log is shared with the engine (an aliasing pointer), so a relay that outlives
// the provider through its own scheduled work still writes to a live log.
class FlowRelay {
public:
    virtual ~FlowRelay() = default;
    // Begins relaying; called once, right after the provider stored the relay. A relay refused
    // without delay may close (and call its close callback) inside this call.
    virtual void start() = 0;
};

// Called by a relay exactly once, at the end of its close. Holds the provider weakly.
using RelayCloseCallback = std::function<void(FlowRelay&)>;

// Picks the rule of a TCP flow once its server name is known (none when it could not be read);
// returns null when no rule covers the flow. Runs on the relay's queue.
using RuleChooser =
    std::function<std::shared_ptr<LinkShaper>(const std::optional<std::string>& serverName)>;

// The rule a TCP relay is made with: known when the flow arrived, or chosen after the relay has
// read the server name from the app's first bytes.
struct RuleChoice {
    struct Chosen {
        std::shared_ptr<LinkShaper> shaper;
    };
    struct Deferred {
        RuleChooser chooser;
    };
    std::variant<Chosen, Deferred> value;
};

} // namespace tardigon
