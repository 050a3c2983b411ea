#include "platform/ProxyProvider.h"

namespace tardigon {

void ProxyProvider::handleAppMessage(Bytes, MessageCompletion completion) {
    if (completion)
        completion(std::nullopt);
}

void ProxyProvider::setTunnelNetworkSettings(std::optional<NetworkSettings> settings,
                                             ProviderHost::SettingsCompletion completion) {
    auto target = host();
    if (!target) {
        if (completion)
            completion(PlatformError::appProxy(AppProxyErrorCode::notConnected));
        return;
    }
    target->applyNetworkSettings(std::move(settings), std::move(completion));
}

std::optional<TunnelProviderProtocol> ProxyProvider::protocolConfiguration() const {
    auto target = host();
    return target ? target->protocolConfiguration() : std::nullopt;
}

bool ClaimableApps::covers(std::string_view signingIdentifier) const {
    if (everyApp)
        return true;
    for (const std::string& identifier : identifiers)
        if (signingIdentifier.starts_with(identifier) &&
            (signingIdentifier.size() == identifier.size() ||
             signingIdentifier[identifier.size()] == '.'))
            return true;
    return false;
}

void ProxyProvider::notifyRulesChanging(const ClaimableApps& next) {
    if (auto target = host())
        target->rulesChanging(next);
}

void ProxyProvider::notifyRulesChanged() {
    if (auto target = host())
        target->rulesChanged();
}

void ProxyProvider::setHost(std::shared_ptr<ProviderHost> host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

std::shared_ptr<ProviderHost> ProxyProvider::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

} // namespace tardigon
