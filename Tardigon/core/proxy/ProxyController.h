#pragma once

#include <chrono>
#include <cstdint>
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
        // The watch's look for a daemon (see ExtensionActivator::look); run off the main queue,
        // on one thread kept for it, it may block for a moment. None: ExtensionActivator::
        // shared()'s where activations go there too, else nothing is looked for.
        std::function<DaemonSighting()> lookForDaemon{};
        std::chrono::milliseconds watchInterval{1000};
        // A folder that exists only where systemd runs; texts name systemctl only there.
        std::string systemdFolder = "/run/systemd/system";
        // What an install puts in place (the daemon's program and its unit): a daemon that
        // became ready with them all there and went with one of them gone was removed, not
        // stopped. Looked at by the watch, off the main queue.
        std::vector<std::string> installedFiles = {
            "/usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension",
            "/etc/systemd/system/com.orvendal.Tardigon.ProxyExtension.service"};
        // How long the watch may look for why a daemon went before "stopped" holds: a removal
        // takes the files a moment after the daemon, and a re-install for another user starts
        // that user's daemon a moment after this one's stopped.
        std::chrono::milliseconds reasonDeadline{2000};
    };

    static std::shared_ptr<ProxyController> make(Options options);
    static std::shared_ptr<ProxyController> make() { return make(Options{}); }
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
    // Whether systemd runs here (Options::systemdFolder), for texts that name systemctl.
    bool systemdRuns = false;
    // The daemon went and the watch is still finding out why (removed, another user's, or
    // stopped): the failure's text may change in a moment, so it is not told yet.
    bool reasonPending = false;

    bool isIdle() const;
    std::optional<std::chrono::system_clock::time_point> connectedSince() const;

    // ---- extension activation ----
    void activateExtension() { activateExtension(false); }
    // `installApproved`: the click that asks is the user's answer to the install, under a text
    // that says what is installed where (see ExtensionActivationRequest::approveInstall).
    // While a request runs (activating, or waiting for the password prompt or the question),
    // another click joins it rather than starting a second install; an approving one answers
    // the question it waits on.
    void activateExtension(bool installApproved);
    // The launch's activation: like a click's, except that a daemon that serves another user is
    // left to that user, with nothing installed and nobody asked; the extension then waits,
    // saying so, and only a click installs it for this user.
    void activateExtensionAtLaunch();
    // The answer to the question that a root install asks in the application
    // (`asksToInstall`); nothing when no request waits for one.
    void approveInstall();
    void declineInstall();
    // The extension waits for the user's answer to its install, in the application (set with
    // `needsApproval` when no password prompt asks).
    bool asksToInstall = false;

    // While the extension is not ready (not activated yet, waiting for approval, or failed),
    // looks for a daemon every `watchInterval`, off the main queue, and takes one that answers
    // as it is, with a request that never installs or asks: a daemon started by hand, or by
    // systemd, is found without a click, and one gone again by then leaves the state as it was.
    // Stops while ready and while a click's request is activating. Once ready, a daemon that
    // stops answering, or now serves another user, puts the extension back to failed with a
    // text that says so (the install offer), and the watch looks again.
    void watchForExtension();
    // What a failed extension says when its daemon stopped answering.
    static std::string extensionStoppedText(bool systemd);
    // ... and when it went with what the install put in place.
    static constexpr std::string_view extensionRemovedText =
        "Tardigon's network extension was removed, so nothing is watched or throttled. Install "
        "it to use Tardigon again.";
    // ... and when the daemon now serves another user.
    static constexpr std::string_view servesAnotherUserText =
        ExtensionActivator::servesAnotherUserText;
    // An installed older version is always replaced.
    ExtensionReplacementAction actionForReplacingExtension(const ExtensionActivationRequest&,
                                                           const ExtensionProperties&,
                                                           const ExtensionProperties&) override {
        return ExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(const ExtensionActivationRequest&) override;
    void requestDidFinishWithResult(const ExtensionActivationRequest& request,
                                    ExtensionActivationResult result) override;
    void requestDidFailWithError(const ExtensionActivationRequest& request,
                                 const PlatformError& error) override;
    void handleActivationResult(ExtensionActivationResult result);
    void handleActivationError(const PlatformError& error);

    // ---- proxy configuration ----
    void apply(const ThrottleConfiguration& configuration);
    // Saves the rules and starts the proxy with them (`done`: once the save answered).
    void saveConfiguration(const ThrottleConfiguration& configuration,
                           std::function<void()> done = {});
    void pushConfiguration(const ThrottleConfiguration& configuration);
    // Starts the proxy with the rules where it does not run with them on demand; where it does,
    // saves them alone when they differ from the saved ones, so that a daemon started again
    // runs what the user set last.
    void enableIfNeeded(const ThrottleConfiguration& configuration,
                        std::function<void()> done = {});
    void disable();
    void loadManager(std::function<void(const std::shared_ptr<ProxyManager>&)> then);
    void observe(const std::shared_ptr<ProxyManager>& manager);
    void writeConfiguration(const ThrottleConfiguration& configuration,
                            const std::shared_ptr<ProxyManager>& manager,
                            std::function<void()> done = {});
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

    bool waitsForExtension() const;
    void lookForDaemon();
    void sawDaemon(DaemonSighting found, bool removed);
    std::string lostText(bool servesAnotherUser) const;
    void submit(std::shared_ptr<ExtensionActivationRequest> request);
    void activate(bool installApproved, bool atLaunch);
    void scheduleEnable();
    void storeRules(const ThrottleConfiguration& configuration,
                    const std::shared_ptr<ProxyManager>& manager, std::function<void()> done);
    void linkChanged(ControlLink link, const std::optional<PlatformError>& error,
                     std::chrono::steady_clock::time_point at);
    void daemonLost(bool servesAnotherUser);
    // Whether why the daemon went is still open. While it is, the state says "stopped" for now:
    // the watch looks again soon, until it finds the daemon removed or another user's, or the
    // deadline lets "stopped" hold.
    void awaitReason(bool open);

    std::shared_ptr<ControlClient> client_;
    ActivationSubmitter submitActivation_;
    std::function<DaemonSighting()> lookForDaemon_;
    std::chrono::milliseconds watchInterval_;
    std::vector<std::string> installedFiles_;
    // Whether what the install puts in place was all there when the extension last became
    // ready: a daemon that no install put there (one started from a build) is not removed when
    // it goes. Read and written on the watch's queue alone, so a look sees the latest note.
    std::shared_ptr<bool> installedWhenReady_ = std::make_shared<bool>(false);
    std::chrono::milliseconds reasonDeadline_;
    std::uint64_t reasonWait_ = 0; // counts the waits, so that an old deadline ends none
    bool removed_ = false;         // the watch's last look found what the install put in place gone
    bool watches_ = false;
    bool looking_ = false; // a look, or the request taking what it found, is on its way
    std::shared_ptr<ExtensionActivationRequest> request_; // the latest of a click or the launch
    std::shared_ptr<ExtensionActivationRequest> taking_;  // the watch's, while it runs
    // Since when the extension is ready by an activation that found its daemon: links that
    // fail from then on are the daemon's going.
    std::optional<std::chrono::steady_clock::time_point> readySince_;
    bool lost_ = false; // failed because the daemon went; the watch keeps the reason current
    std::uint64_t linkEpoch_ = 0; // counts the daemon's comings and goings
    // The rules last handed to apply(), as they are saved and sent.
    std::optional<ThrottleConfiguration> latest_;
    // Saving the rules is coalesced: one run is scheduled for the next turn of the main queue,
    // or, while one runs (its load and save on their way), another follows it once it is done,
    // with the rules latest then.
    bool enableScheduled_ = false;
    bool enabling_ = false;
    bool enableAgain_ = false;
    NotificationObserverToken statusObserver_;
};

} // namespace tardigon
