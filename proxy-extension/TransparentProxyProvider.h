#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "FlowRelay.h"
#include "ProcessPathCache.h"
#include "RelayFactory.h"
#include "connections/ConnectionLog.h"
#include "model/FlowSource.h"
#include "model/ThrottleConfiguration.h"
#include "platform/ProxyProvider.h"
#include "shaping/ThrottleEngine.h"

namespace tardigon {

// The extension's provider: applies the configuration the application saved, claims the flows
// of targeted apps and hands each to a TCP or UDP relay, and answers the application's messages.
// Owned through a std::shared_ptr (make()), since the relays' close callbacks hold it weakly.
class TransparentProxyProvider : public ProxyProvider,
                                 public std::enable_shared_from_this<TransparentProxyProvider> {
public:
    using RelayFactory = tardigon::RelayFactory;

    static std::shared_ptr<TransparentProxyProvider>
    make(RelayFactory relays = RelayFactory::standard(),
         ProcessPathCache& paths = ProcessPathCache::shared());

    void startProxy(const std::map<std::string, std::string>& options,
                    StartCompletion completion) override;
    void stopProxy(ProviderStopReason reason, StopCompletion completion) override;
    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) override;
    bool mightClaimFlowsOf(const FlowMetadata& metadata) const override;
    void handleAppMessage(Bytes message, MessageCompletion completion) override;

    // The close callback of every relay.
    void removeRelay(FlowRelay& relay);

    ThrottleEngine& engine() { return *engine_; }
    std::size_t relayCount() const;

    // The chooser of a TCP relay that reads its server name first: the rule for the flow's
    // source with the server name as its host (the source's own host when there is no name).
    static RuleChooser shaperChooser(FlowSource source, std::shared_ptr<ThrottleEngine> engine);

    // The process name shown in connection records: the executable's file name without ".app".
    static std::string processName(std::string_view executablePath);

    // The network settings: every outbound TCP and UDP flow except multicast and broadcast.
    static NetworkSettings networkSettings();

private:
    TransparentProxyProvider(RelayFactory relays, ProcessPathCache& paths);

    std::optional<ThrottleConfiguration> savedConfiguration() const;
    // Puts a configuration into effect (none: keeps the rules), telling the host which apps the
    // rules may claim before and after, so that the host never lets a claimable app pass by.
    void applyRules(std::optional<ThrottleConfiguration> configuration, double now);
    std::shared_ptr<ConnectionLog> connectionLog() const;

    // The engine outlives the provider while relays still run on its connection log.
    const std::shared_ptr<ThrottleEngine> engine_;
    const RelayFactory relayFactory_;
    ProcessPathCache& paths_;
    std::mutex rulesLock_; // one rule change at a time, so the host hears them in order
    ClaimableApps claimable_{false, {}}; // what the rules in effect claim; under rulesLock_
    mutable std::mutex relaysLock_;      // guards relays_
    std::unordered_map<const FlowRelay*, std::shared_ptr<FlowRelay>> relays_;
};

} // namespace tardigon
