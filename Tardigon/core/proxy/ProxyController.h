#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/ProviderMessage.h"
#include "model/ThrottleConfiguration.h"
#include "platform/ExtensionActivator.h"
#include "platform/NotificationCenter.h"
#include "platform/PlatformError.h"
#include "platform/ProxyManager.h"

namespace tardigon {

class ProxyController;

// The main window: told synchronously of every change of the controller.
class ProxyControllerDelegate {
public:
    virtual ~ProxyControllerDelegate() = default;
    virtual void proxyControllerDidChange(ProxyController& controller) = 0;
};

// The application's one link to the extension: activates it, keeps the proxy configuration in
// step with the rules (on while a rule is enabled, off when none is), follows the proxy's status
// and exchanges provider messages with it. Used on the main queue; every state change happens
// there and is followed by notifyChange().
class ProxyController : public ExtensionActivationRequestDelegate,
                        public std::enable_shared_from_this<ProxyController> {
public:
    static constexpr std::string_view extensionIdentifier = "com.orvendal.Tardigon.ProxyExtension";
    static constexpr std::string_view serverAddress = "Tardigon";
    static constexpr std::string_view localizedDescription = "Tardigon";
    static constexpr std::string_view didChangeNotification = "ProxyControllerDidChange";

    struct ExtensionState {
        struct Unknown {
            bool operator==(const Unknown&) const = default;
        };
        struct Activating {
            bool operator==(const Activating&) const = default;
        };
        struct NeedsApproval {
            bool operator==(const NeedsApproval&) const = default;
        };
        struct Ready {
            bool operator==(const Ready&) const = default;
        };
        struct Failed {
            std::string message; // shown to the user unchanged
            bool operator==(const Failed&) const = default;
        };
        std::variant<Unknown, Activating, NeedsApproval, Ready, Failed> value;

        template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
        bool operator==(const ExtensionState&) const = default;
    };

    // Hands an activation request to the system; the default is the shared ExtensionActivator.
    // The request's answers come back through the delegate operations, on the main queue.
    using ActivationSubmitter = std::function<void(std::shared_ptr<ExtensionActivationRequest>)>;

    struct Options {
        std::shared_ptr<ControlClient> client; // none: the process's shared client
        ActivationSubmitter submitActivation;  // none: ExtensionActivator::shared()
    };

    static std::shared_ptr<ProxyController> make(Options options = {});
    ~ProxyController() override;
    ProxyController(const ProxyController&) = delete;
    ProxyController& operator=(const ProxyController&) = delete;

    // ---- state, read on the main queue ----
    std::weak_ptr<ProxyControllerDelegate> delegate;
    ExtensionState extensionState{};
    VPNStatus proxyStatus = VPNStatus::invalid;
    std::optional<std::string> lastError;
    bool isNeeded = false;
    // A start was asked for and the session has not answered yet: a reply sent now must not
    // call the proxy off.
    bool isStarting = false;
    // Signing identifier to bundle identifier of installed simulator apps whose two differ;
    // written into every configuration this controller writes or sends.
    std::map<std::string, std::string> simulatorBundleIdentifiers;
    std::shared_ptr<ProxyManager> manager; // adopted once, then kept
    bool hasConfiguration = false;

    bool isIdle() const;
    std::optional<std::chrono::system_clock::time_point> connectedSince() const;

    // ---- extension activation ----
    void activateExtension();
    // An installed older version is always replaced.
    ExtensionReplacementAction actionForReplacingExtension(const ExtensionActivationRequest&,
                                                           const ExtensionProperties&,
                                                           const ExtensionProperties&) override {
        return ExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(const ExtensionActivationRequest&) override;
    void requestDidFinishWithResult(const ExtensionActivationRequest&,
                                    ExtensionActivationResult result) override {
        handleActivationResult(result);
    }
    void requestDidFailWithError(const ExtensionActivationRequest&,
                                 const PlatformError& error) override {
        handleActivationError(error);
    }
    void handleActivationResult(ExtensionActivationResult result);
    void handleActivationError(const PlatformError& error);

    // ---- proxy configuration ----
    void apply(const ThrottleConfiguration& configuration);
    void saveConfiguration(const ThrottleConfiguration& configuration);
    void pushConfiguration(const ThrottleConfiguration& configuration);
    void enableIfNeeded(const ThrottleConfiguration& configuration);
    void disable();
    void loadManager(std::function<void(const std::shared_ptr<ProxyManager>&)> then);
    void observe(const std::shared_ptr<ProxyManager>& manager);
    void writeConfiguration(const ThrottleConfiguration& configuration,
                            const std::shared_ptr<ProxyManager>& manager);
    void installConfiguration(std::function<void(std::optional<PlatformError>)> completion);

    // ---- provider messages; replies arrive on the main queue, absent ones maybe at once ----
    void send(const ProviderMessage& message,
              std::function<void(std::optional<ProviderReply>)> reply);
    void requestStats(std::function<void(std::vector<RuleStats>)> completion);
    void requestActivity(const UUID& ruleID,
                         std::function<void(std::optional<ConnectionActivity>)> completion);
    void clearActivity(const UUID& ruleID, std::function<void()> completion);

    void report(const PlatformError& error);
    void notifyChange();

    // The throttle configuration as written and sent: the rules handed in, in order, with this
    // controller's simulator map (left out when empty).
    ThrottleConfiguration throttleConfiguration(const ThrottleConfiguration& configuration) const;

private:
    explicit ProxyController(Options options);
    static bool isRunning(VPNStatus status);

    std::shared_ptr<ControlClient> client_;
    ActivationSubmitter submitActivation_;
    NotificationObserverToken statusObserver_;
};

} // namespace tardigon
