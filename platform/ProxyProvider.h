#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/Bytes.h"
#include "platform/AppProxyFlow.h"
#include "platform/NetworkSettings.h"
#include "platform/PlatformError.h"

namespace tardigon {

// Why a proxy is stopped; providers log the raw value.
enum class ProviderStopReason : long {
    none = 0,
    userInitiated = 1,  // the application asked to stop
    providerFailed = 2, // the provider's start failed
    configurationDisabled = 3,
    daemonTerminating = 4, // the daemon got SIGTERM or SIGINT
};

// A provider-configuration value: text, or bytes (kept apart, a provider may insist on bytes).
using ProviderConfigurationValue = std::variant<std::string, Bytes>;

// The configuration the application saved for the provider.
struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    std::map<std::string, ProviderConfigurationValue> providerConfiguration;
    bool operator==(const TunnelProviderProtocol&) const = default;
};

// The apps whose flows a provider's rules may claim: every app, or those whose signing identifier
// is one of `identifiers` or lies below one ("a.b" covers "a.b" and "a.b.c"). Unknown rules
// claim every app.
struct ClaimableApps {
    bool everyApp = true;
    std::vector<std::string> identifiers;
    bool covers(std::string_view signingIdentifier) const;
    bool operator==(const ClaimableApps&) const = default;
};

// What plays the operating system around a provider: the interception daemon, or the
// in-memory host of the tests.
class ProviderHost {
public:
    using SettingsCompletion = std::function<void(std::optional<PlatformError> error)>;
    virtual ~ProviderHost() = default;
    // Puts the settings into effect (none withdraws them); calls back on a platform thread.
    virtual void applyNetworkSettings(std::optional<NetworkSettings> settings,
                                      SettingsCompletion completion) = 0;
    virtual std::optional<TunnelProviderProtocol> protocolConfiguration() const = 0;
    // The provider is about to put rules into effect that claim `next`; the host may widen what
    // it hands the provider before they do. rulesChanged follows once they are in effect.
    virtual void rulesChanging(const ClaimableApps& next) { (void)next; }
    // The provider's rules changed: what the host learnt from mightClaimFlowsOf no longer holds.
    virtual void rulesChanged() {}
};

// The base of a transparent proxy provider. The host calls the four entry points, each on a
// thread of its own choosing, possibly several at once; the provider answers through the
// completions and the result of handleNewFlow. A flow for which handleNewFlow returns false
// is left to go out untouched.
class ProxyProvider {
public:
    using StartCompletion = std::function<void(std::optional<PlatformError> error)>;
    using StopCompletion = std::function<void()>;
    using MessageCompletion = std::function<void(std::optional<Bytes> reply)>;

    virtual ~ProxyProvider() = default;

    virtual void startProxy(const std::map<std::string, std::string>& options,
                            StartCompletion completion) = 0;
    virtual void stopProxy(ProviderStopReason reason, StopCompletion completion) = 0;
    // Returns at once whether the provider takes the flow (then it must relay it to the end).
    virtual bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) = 0;
    // A message from the application; the completion may be empty (no answer wanted).
    virtual void handleAppMessage(Bytes message, MessageCompletion completion);
    // False when, under the rules in force, the provider declines every flow whatever its
    // destination from the app these metadata describe. The host may then keep that app's later
    // flows from reaching handleNewFlow at all, until the provider calls notifyRulesChanged.
    virtual bool mightClaimFlowsOf(const FlowMetadata&) const { return true; }

    // Hands the settings to the host. Without a host it fails with notConnected.
    void setTunnelNetworkSettings(std::optional<NetworkSettings> settings,
                                  ProviderHost::SettingsCompletion completion);
    // The saved configuration, from the host; none without a host.
    std::optional<TunnelProviderProtocol> protocolConfiguration() const;

    // Called by the host before it calls any entry point.
    void setHost(std::shared_ptr<ProviderHost> host);

protected:
    // To be called before every change of the rules that mightClaimFlowsOf answers from, with
    // the apps the new rules may claim, and again (notifyRulesChanged) after it.
    void notifyRulesChanging(const ClaimableApps& next);
    // To be called after every change of the rules that mightClaimFlowsOf answers from.
    void notifyRulesChanged();

private:
    std::shared_ptr<ProviderHost> host() const;

    mutable std::mutex mutex_; // guards host_
    std::shared_ptr<ProviderHost> host_;
};

} // namespace tardigon
