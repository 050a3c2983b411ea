#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tardigon {

class LinkShaper;

// One relay per taken flow (TCPRelay, UDPRelay), made by a RelayFactory. The provider keeps
// every relay in its table from just before start() until the relay's close callback removes
// it; that table entry is what keeps a relay alive, so relays are always made as
// std::shared_ptr and hand weak references to their own callbacks. The connection log a relay
// records in is shared with the engine (an aliasing pointer), so a relay that outlives the
// provider through its own scheduled work still writes to a live log.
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
