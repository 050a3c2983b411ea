#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Bytes.h"
#include "platform/ControlClient.h"
#include "platform/PlatformError.h"
#include "platform/ProxyProvider.h"

namespace tardigon {

// The connection of a proxy manager to the running extension: its status, when it connected,
// starting and stopping the proxy, and provider messages. There is one daemon, so every manager
// of a client shares one session. Every status change is posted on the main queue as
// `statusDidChangeNotification`, with the session as the object.
class ProviderSession : public std::enable_shared_from_this<ProviderSession> {
public:
    static constexpr std::string_view statusDidChangeNotification = "VPNStatusDidChange";
    using Completion = std::function<void(std::optional<PlatformError> error)>;
    using ResponseHandler = std::function<void(std::optional<Bytes> response)>;

    explicit ProviderSession(std::shared_ptr<ControlClient> client);

    VPNStatus status() const;
    std::optional<std::chrono::system_clock::time_point> connectedDate() const;

    // Asks the daemon to start the proxy; the completion runs on the main queue with the
    // daemon's error, if any (no saved configuration, the proxy failed to start, no daemon).
    void startVPNTunnel(Completion completion = {});
    void stopVPNTunnel(Completion completion = {});

    // Hands the bytes (JSON text) to the running provider. Fails at once, without calling the
    // handler, when they are not UTF-8 text. Otherwise the handler runs once, on a thread of the
    // platform's choosing, with the provider's answer or none (no answer, not running, no
    // daemon, past the deadline).
    std::optional<PlatformError> sendProviderMessage(const Bytes& message,
                                                     ResponseHandler responseHandler);

    const std::shared_ptr<ControlClient>& client() const { return client_; }

    // Called by the client's status handler (on the client's queue).
    void update(VPNStatus status, std::optional<double> connectedDate);

private:
    std::shared_ptr<ControlClient> client_;
    mutable std::mutex mutex_; // guards status_ and connectedDate_
    VPNStatus status_ = VPNStatus::invalid;
    std::optional<double> connectedDate_;
};

struct OnDemandRule {
    enum class Action { connect };
    Action action = Action::connect;
    bool operator==(const OnDemandRule&) const = default;
};

// The application's proxy configuration as the daemon keeps it. Use it on the main queue; its
// completions run there.
class ProxyManager : public std::enable_shared_from_this<ProxyManager> {
public:
    using Completion = std::function<void(std::optional<PlatformError> error)>;
    using LoadAllCompletion = std::function<void(
        std::vector<std::shared_ptr<ProxyManager>> managers, std::optional<PlatformError> error)>;

    // The saved managers: none or one. A daemon that is not there (no socket, or nobody
    // listening) has no saved manager; that is not an error.
    static void
    loadAllFromPreferences(LoadAllCompletion completion,
                           std::shared_ptr<ControlClient> client = ControlClient::shared());

    // A new, empty manager; nothing is saved until saveToPreferences.
    static std::shared_ptr<ProxyManager>
    make(std::shared_ptr<ControlClient> client = ControlClient::shared());

    std::optional<TunnelProviderProtocol> protocolConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::vector<OnDemandRule> onDemandRules; // kept in memory: the daemon's rule is fixed

    void saveToPreferences(Completion completion = {});
    void loadFromPreferences(Completion completion = {});
    const std::shared_ptr<ProviderSession>& connection() const { return session_; }

    // The daemon's manager JSON (see DESIGN.md) to and from the fields above.
    Json toJSON() const;
    void assign(const Json& manager); // null clears the configuration; throws DecodingError

    explicit ProxyManager(std::shared_ptr<ProviderSession> session);

private:
    std::shared_ptr<ProviderSession> session_;
};

} // namespace tardigon
