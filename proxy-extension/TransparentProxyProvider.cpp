#include "TransparentProxyProvider.h"

#include <utility>
#include <variant>

#include "ExtensionLog.h"
#include "FlowEndpoints.h"
#include "model/Coding.h"
#include "model/Error.h"
#include "model/ProviderMessage.h"
#include "model/Unicode.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

std::shared_ptr<TransparentProxyProvider> TransparentProxyProvider::make(RelayFactory relays,
                                                                         ProcessPathCache& paths) {
    return std::shared_ptr<TransparentProxyProvider>(
        new TransparentProxyProvider(std::move(relays), paths));
}

TransparentProxyProvider::TransparentProxyProvider(RelayFactory relays, ProcessPathCache& paths)
    : engine_(std::make_shared<ThrottleEngine>()), relayFactory_(std::move(relays)), paths_(paths) {
}

// ---- start, stop, messages ---------------------------------------------------------------------

std::optional<ThrottleConfiguration> TransparentProxyProvider::savedConfiguration() const {
    auto protocol = protocolConfiguration();
    if (!protocol)
        return std::nullopt;
    auto entry = protocol->providerConfiguration.find(
        std::string(ThrottleConfiguration::providerConfigurationKey));
    if (entry == protocol->providerConfiguration.end())
        return std::nullopt;
    // Only bytes count: the application never writes the configuration as text.
    const Bytes* data = std::get_if<Bytes>(&entry->second);
    if (!data)
        return std::nullopt;
    try {
        return decodeText<ThrottleConfiguration>(
            std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const Error&) {
        return std::nullopt;
    }
}

namespace {

// Mirrors ThrottleConfiguration::mightMatch: the apps for which it can answer yes.
ClaimableApps claimableApps(const ThrottleConfiguration& configuration) {
    ClaimableApps apps;
    apps.everyApp = false;
    for (const AppRule& rule : configuration.rules) {
        if (!rule.isEnabled)
            continue;
        if (rule.simulator || rule.bundlePath)
            apps.everyApp = true;
        apps.identifiers.push_back(rule.appIdentifier);
    }
    return apps;
}

} // namespace

void TransparentProxyProvider::applyRules(std::optional<ThrottleConfiguration> configuration,
                                          double now) {
    std::lock_guard guard(rulesLock_);
    if (configuration)
        claimable_ = claimableApps(*configuration);
    notifyRulesChanging(claimable_);
    if (configuration)
        engine_->apply(std::move(*configuration), now);
    notifyRulesChanged();
}

NetworkSettings TransparentProxyProvider::networkSettings() {
    NetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    for (auto protocol : {NetworkRuleProtocol::tcp, NetworkRuleProtocol::udp}) {
        NetworkRule rule;
        rule.protocol = protocol;
        rule.direction = NetworkRuleDirection::outbound;
        settings.includedNetworkRules.push_back(rule);
    }
    const std::pair<const char*, int> excluded[] = {
        {"224.0.0.0", 4}, {"255.255.255.255", 32}, {"ff00::", 8}};
    for (const auto& [host, prefix] : excluded) {
        NetworkRule rule;
        rule.remoteNetwork = HostEndpoint{host, "0"};
        rule.remotePrefix = prefix;
        rule.protocol = NetworkRuleProtocol::any;
        rule.direction = NetworkRuleDirection::outbound;
        settings.excludedNetworkRules.push_back(rule);
    }
    return settings;
}

void TransparentProxyProvider::startProxy(const std::map<std::string, std::string>&,
                                          StartCompletion completion) {
    // Applied before the settings are handed over, so the first flow finds the rules.
    applyRules(savedConfiguration(), MonotonicClock::now());
    setTunnelNetworkSettings(networkSettings(), [completion = std::move(completion)](
                                                    std::optional<PlatformError> error) {
        if (error)
            extensionLogger().error("Failed to apply proxy settings: " +
                                    error->localizedDescription());
        if (completion)
            completion(std::move(error));
    });
}

void TransparentProxyProvider::stopProxy(ProviderStopReason reason, StopCompletion completion) {
    extensionLogger().info("Proxy stopping, reason " + std::to_string(static_cast<long>(reason)));
    // Running relays are left alone; they keep their shapers, which are now inactive.
    applyRules(ThrottleConfiguration{}, MonotonicClock::now());
    if (completion)
        completion();
}

void TransparentProxyProvider::handleAppMessage(Bytes bytes, MessageCompletion completion) {
    ProviderMessage message;
    try {
        message = decodeText<ProviderMessage>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const Error&) {
        if (completion)
            completion(std::nullopt);
        return;
    }

    const double now = MonotonicClock::now();
    ProviderReply reply = std::visit(
        [&](auto& m) -> ProviderReply {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ProviderMessage::ApplyConfiguration>) {
                applyRules(std::move(m.configuration), now);
                return {ProviderReply::Ok{}};
            } else if constexpr (std::is_same_v<M, ProviderMessage::RequestStats>) {
                return {ProviderReply::Stats{engine_->stats(now)}};
            } else if constexpr (std::is_same_v<M, ProviderMessage::RequestConnections>) {
                return {ProviderReply::Connections{
                    engine_->connectionLog().connections(m.ruleID, now)}};
            } else if constexpr (std::is_same_v<M, ProviderMessage::RequestActivity>) {
                return {ProviderReply::Activity{engine_->connectionLog().activity(m.ruleID, now)}};
            } else {
                engine_->clearActivity(m.ruleID);
                return {ProviderReply::Ok{}};
            }
        },
        message.value);

    if (!completion)
        return;
    std::optional<Bytes> data;
    try {
        std::string text = encodeText(reply);
        data = Bytes(text.begin(), text.end());
    } catch (const Error&) {
        // The message was carried out; only its answer cannot be sent.
    }
    completion(std::move(data));
}

// ---- flow admission
// ------------------------------------------------------------------------------

std::string TransparentProxyProvider::processName(std::string_view executablePath) {
    while (executablePath.size() > 1 && executablePath.back() == '/')
        executablePath.remove_suffix(1);
    std::string name(executablePath.substr(executablePath.rfind('/') + 1));
    for (auto at = name.find(".app"); at != std::string::npos; at = name.find(".app", at))
        name.erase(at, 4);
    return name;
}

RuleChooser TransparentProxyProvider::shaperChooser(FlowSource source,
                                                    std::shared_ptr<ThrottleEngine> engine) {
    return [source = std::move(source),
            engine = std::move(engine)](const std::optional<std::string>& serverName) {
        FlowSource named = source;
        if (serverName)
            named.host = serverName;
        return engine->shaper(named);
    };
}

std::shared_ptr<ConnectionLog> TransparentProxyProvider::connectionLog() const {
    return std::shared_ptr<ConnectionLog>(engine_, &engine_->connectionLog());
}

namespace {

bool isLoopbackName(const std::optional<std::string>& host) {
    if (!host)
        return false;
    const std::string lower = lowercased(*host);
    return lower == "127.0.0.1" || lower == "::1" || lower == "localhost";
}

} // namespace

bool TransparentProxyProvider::mightClaimFlowsOf(const FlowMetadata& metadata) const {
    // Step 1 of the admission: the one reason to decline that does not depend on the flow.
    return engine_->mightThrottle(metadata.sourceAppSigningIdentifier);
}

bool TransparentProxyProvider::handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) {
    const FlowMetadata& metadata = flow->metadata();
    const std::string& signingIdentifier = metadata.sourceAppSigningIdentifier;
    if (!engine_->mightThrottle(signingIdentifier))
        return false;

    auto tcp = std::dynamic_pointer_cast<AppProxyTcpFlow>(flow);
    auto udp = tcp ? nullptr : std::dynamic_pointer_cast<AppProxyUdpFlow>(flow);
    const auto hostname = flow->remoteHostname();
    const auto host = remoteHost(hostname, tcp ? tcp->remoteEndpoint() : std::nullopt);
    if (isLoopbackName(host))
        return false;

    std::optional<Bytes> token;
    if (!metadata.sourceAppAuditToken.empty())
        token = metadata.sourceAppAuditToken;
    const auto path = paths_.processPath(token);
    if (!path)
        extensionLogger().error("Couldn't find the process behind a flow from " +
                                signingIdentifier + ", so simulator rules can't match it");
    FlowSource source = FlowSource::fromExecutablePath(signingIdentifier, path, host);
    const std::optional<std::string> process =
        path ? std::optional(processName(*path)) : std::nullopt;

    std::weak_ptr<TransparentProxyProvider> weak = weak_from_this();
    RelayCloseCallback onClose = [weak](FlowRelay& relay) {
        if (auto provider = weak.lock())
            provider->removeRelay(relay);
    };
    auto makeUDP = [&](std::shared_ptr<LinkShaper> shaper,
                       bool blocksQUIC) -> std::shared_ptr<FlowRelay> {
        if (!relayFactory_.makeUDP)
            return nullptr; // no UDP relays here: the flow is left to the system
        return relayFactory_.makeUDP(udp, std::move(shaper), process, connectionLog(), blocksQUIC,
                                     onClose);
    };

    std::shared_ptr<FlowRelay> relay;
    if ((!hostname || hostname->empty()) && engine_->hasHostRule(source)) {
        // A host-limited rule could cover this app, but the name it asked for is unknown.
        if (tcp && relayFactory_.makeTCP)
            relay = relayFactory_.makeTCP(
                tcp, RuleChoice{RuleChoice::Deferred{shaperChooser(source, engine_)}}, process,
                connectionLog(), onClose);
        else if (udp)
            relay = makeUDP(engine_->shaper(source), true);
    } else {
        auto shaper = engine_->shaper(source);
        if (!shaper)
            return false;
        if (tcp && relayFactory_.makeTCP)
            relay = relayFactory_.makeTCP(tcp, RuleChoice{RuleChoice::Chosen{shaper}}, process,
                                          connectionLog(), onClose);
        else if (udp)
            relay = makeUDP(shaper, false);
    }
    if (!relay)
        return false;

    {
        std::lock_guard guard(relaysLock_);
        relays_[relay.get()] = relay;
    }
    relay->start();
    return true;
}

void TransparentProxyProvider::removeRelay(FlowRelay& relay) {
    std::shared_ptr<FlowRelay> removed;
    {
        std::lock_guard guard(relaysLock_);
        if (auto entry = relays_.find(&relay); entry != relays_.end()) {
            removed = std::move(entry->second);
            relays_.erase(entry);
        }
    }
    // `removed` may hold the last reference: the relay is freed here, outside the lock.
}

std::size_t TransparentProxyProvider::relayCount() const {
    std::lock_guard guard(relaysLock_);
    return relays_.size();
}

} // namespace tardigon
