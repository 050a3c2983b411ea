#include "RelayFactory.h"

#include "TCPRelay.h"
#include "UDPRelay.h"

namespace tardigon {

RelayFactory RelayFactory::standard(std::shared_ptr<RelayClock> clock) {
    RelayFactory factory;
    factory.makeTCP = [clock](std::shared_ptr<AppProxyTcpFlow> flow, RuleChoice rule,
                              std::optional<std::string> process,
                              std::shared_ptr<ConnectionLog> log,
                              RelayCloseCallback onClose) -> std::shared_ptr<FlowRelay> {
        return TCPRelay::make(std::move(flow), std::move(rule), std::move(process), std::move(log),
                              std::move(onClose), clock);
    };
    factory.makeUDP =
        [clock](std::shared_ptr<AppProxyUdpFlow> flow, std::shared_ptr<LinkShaper> shaper,
                std::optional<std::string> process, std::shared_ptr<ConnectionLog> log,
                bool blocksQUIC, RelayCloseCallback onClose) -> std::shared_ptr<FlowRelay> {
        return UDPRelay::make(std::move(flow), std::move(shaper), std::move(process),
                              std::move(log), blocksQUIC, std::move(onClose), {}, clock);
    };
    return factory;
}

} // namespace tardigon
