#include "core/proxy/ProxyController.h"

#include <filesystem>

#include "platform/Logger.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/ThreadPool.h"

namespace tardigon {

namespace {

const Logger& proxyLog() {
    static const Logger logger("com.orvendal.Tardigon", "proxy");
    return logger;
}

Bytes utf8Bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

} // namespace

std::shared_ptr<ProxyController> ProxyController::make(Options options) {
    auto controller = std::shared_ptr<ProxyController>(new ProxyController(std::move(options)));
    // The client tells how its link to the daemon goes; the controller hears it on the main
    // queue, with the time it happened, so that a failure from before the daemon was found
    // is not taken for its going.
    controller->client_->setLinkHandler(
        [weak = std::weak_ptr<ProxyController>(controller)](
            ControlLink link, const std::optional<PlatformError>& error) {
            MainQueue::async([weak, link, error, at = std::chrono::steady_clock::now()] {
                if (auto self = weak.lock())
                    self->linkChanged(link, error, at);
            });
        });
    return controller;
}

ProxyController::ProxyController(Options options)
    : client_(options.client ? std::move(options.client) : ControlClient::shared()),
      submitActivation_(std::move(options.submitActivation)),
      lookForDaemon_(std::move(options.lookForDaemon)), watchInterval_(options.watchInterval),
      installedFiles_(std::move(options.installedFiles)), reasonDeadline_(options.reasonDeadline) {
    // A controller whose activations go elsewhere (tests) looks at no real socket unless told
    // where to look.
    if (!lookForDaemon_ && !submitActivation_)
        lookForDaemon_ = [] { return ExtensionActivator::shared().look(); };
    std::error_code ignored;
    systemdRuns = std::filesystem::is_directory(options.systemdFolder, ignored);
}

ProxyController::~ProxyController() {
    if (statusObserver_)
        NotificationCenter::defaultCenter().removeObserver(statusObserver_);
}

bool ProxyController::isRunning(VPNStatus status) {
    return status == VPNStatus::connected || status == VPNStatus::connecting ||
           status == VPNStatus::reasserting;
}

bool ProxyController::isIdle() const {
    return extensionState.is<ExtensionState::Ready>() && !isNeeded && !isRunning(proxyStatus);
}

std::optional<std::chrono::system_clock::time_point> ProxyController::connectedSince() const {
    if (proxyStatus != VPNStatus::connected || !manager)
        return std::nullopt;
    return manager->connection()->connectedDate();
}

// ---- extension activation ----------------------------------------------------------------------

std::string ProxyController::extensionStoppedText(bool systemd) {
    return std::string("Tardigon's network extension stopped, so nothing is watched or "
                       "throttled. It may have been stopped outside Tardigon") +
           (systemd ? ", for example with systemctl." : ".");
}

void ProxyController::submit(std::shared_ptr<ExtensionActivationRequest> request) {
    request->setDelegate(weak_from_this());
    if (submitActivation_)
        submitActivation_(std::move(request));
    else
        ExtensionActivator::shared().submitRequest(std::move(request));
}

void ProxyController::activateExtension(bool installApproved) {
    activate(installApproved, false);
}

void ProxyController::activateExtensionAtLaunch() {
    activate(false, true);
}

void ProxyController::activate(bool installApproved, bool atLaunch) {
    if (request_ && (extensionState.is<ExtensionState::Activating>() ||
                     extensionState.is<ExtensionState::NeedsApproval>())) {
        // One install at a time: the click joins the request that runs. One that approves
        // answers the question that request may wait on.
        if (installApproved)
            approveInstall();
        return;
    }
    extensionState = {ExtensionState::Activating{}};
    asksToInstall = false;
    lost_ = false;
    reasonPending = false;
    notifyChange();
    // Answers arrive on the main queue.
    auto request = ExtensionActivationRequest::activationRequest(std::string(extensionIdentifier));
    if (installApproved)
        request->approveInstall();
    if (atLaunch)
        request->leaveAnotherUsersDaemon();
    request_ = request;
    submit(std::move(request));
}

void ProxyController::approveInstall() {
    if (request_)
        request_->approveInstall();
    if (asksToInstall) {
        asksToInstall = false;
        extensionState = {ExtensionState::Activating{}};
        notifyChange();
    }
}

void ProxyController::declineInstall() {
    // The request answers with its failure: "The extension was not installed."
    if (request_)
        request_->declineInstall();
}

void ProxyController::requestNeedsUserApproval(const ExtensionActivationRequest& request) {
    extensionState = {ExtensionState::NeedsApproval{}};
    asksToInstall = request.awaitsInstallAnswer();
    notifyChange();
}

void ProxyController::requestDidFinishWithResult(const ExtensionActivationRequest& request,
                                                 ExtensionActivationResult result) {
    if (taking_.get() == &request) {
        taking_.reset();
        looking_ = false;
    }
    handleActivationResult(result);
}

void ProxyController::requestDidFailWithError(const ExtensionActivationRequest& request,
                                              const PlatformError& error) {
    if (taking_.get() == &request) {
        // The daemon the watch saw is gone again, or a click's request took over: the state
        // stays as it was, and the watch goes on.
        taking_.reset();
        looking_ = false;
        watchForExtension();
        return;
    }
    handleActivationError(error);
}

bool ProxyController::waitsForExtension() const {
    return !extensionState.is<ExtensionState::Ready>() &&
           !extensionState.is<ExtensionState::Activating>();
}

void ProxyController::watchForExtension() {
    watches_ = true;
    if (looking_ || !lookForDaemon_ || !waitsForExtension())
        return;
    looking_ = true;
    // While why the daemon went is open, the next look comes soon: the reader waits for it.
    constexpr std::chrono::milliseconds soon{200};
    const auto interval = reasonPending ? std::min(watchInterval_, soon) : watchInterval_;
    MainQueue::asyncAfter(std::chrono::duration<double>(interval).count(),
                          [weak = weak_from_this()] {
                              if (auto self = weak.lock())
                                  self->lookForDaemon();
                          });
}

namespace {
// The watch's looks, one after the other on a thread of their own: a look may wait for the
// socket, which no other work should wait behind.
const SerialQueue& watchQueue() {
    static auto* pool = new ThreadPool(1); // leaked: a look may still run at exit
    static auto* queue = new SerialQueue("com.orvendal.Tardigon.watch", *pool);
    return *queue;
}

bool allInPlace(const std::vector<std::string>& files) {
    return std::all_of(files.begin(), files.end(), [](const std::string& file) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(file, error));
    });
}
} // namespace

void ProxyController::lookForDaemon() {
    if (!waitsForExtension()) {
        looking_ = false; // notifyChange() looks again once the controller waits again
        return;
    }
    watchQueue().async([weak = weak_from_this(), look = lookForDaemon_, files = installedFiles_,
                        installed = installedWhenReady_] {
        const DaemonSighting found = look();
        const bool removed = *installed && !allInPlace(files);
        MainQueue::async([weak, found, removed] {
            if (auto self = weak.lock())
                self->sawDaemon(found, removed);
        });
    });
}

std::string ProxyController::lostText(bool servesAnotherUser) const {
    if (servesAnotherUser)
        return std::string(servesAnotherUserText);
    return removed_ ? std::string(extensionRemovedText) : extensionStoppedText(systemdRuns);
}

void ProxyController::sawDaemon(DaemonSighting found, bool removed) {
    removed_ = removed;
    if (found == DaemonSighting::takes && waitsForExtension()) {
        // Taken as it is, with nothing to install and nobody asked; the answer ends the look.
        auto request =
            ExtensionActivationRequest::activationRequest(std::string(extensionIdentifier));
        request->takeRunningOnly();
        taking_ = request;
        submit(std::move(request));
        return;
    }
    looking_ = false;
    if (lost_ && extensionState.is<ExtensionState::Failed>()) {
        // The reason the daemon went stays the one that holds now. Removed and another user's
        // are decided by what is seen; "stopped" may yet turn out to be either.
        const bool anotherUser = found == DaemonSighting::refuses;
        const bool decided = anotherUser || removed_;
        ExtensionState now = {ExtensionState::Failed{lostText(anotherUser)}};
        if (now != extensionState) {
            extensionState = std::move(now);
            awaitReason(!decided);
            notifyChange(); // looks again
            return;
        }
        if (reasonPending && decided) {
            reasonPending = false;
            notifyChange();
            return;
        }
    }
    watchForExtension();
}

void ProxyController::awaitReason(bool open) {
    reasonPending = open;
    if (!open)
        return;
    MainQueue::asyncAfter(std::chrono::duration<double>(reasonDeadline_).count(),
                          [weak = weak_from_this(), wait = ++reasonWait_] {
                              auto self = weak.lock();
                              if (!self || wait != self->reasonWait_ || !self->reasonPending)
                                  return;
                              // No look told otherwise in time (or none answered): stopped.
                              self->reasonPending = false;
                              self->notifyChange();
                          });
}

void ProxyController::linkChanged(ControlLink link, const std::optional<PlatformError>& error,
                                  std::chrono::steady_clock::time_point at) {
    if (!extensionState.is<ExtensionState::Ready>() || !readySince_ || at < *readySince_)
        return;
    const bool refused =
        error && error->domain == extensionControlErrorDomain &&
        error->code == static_cast<std::int64_t>(ExtensionControlErrorCode::notAllowed);
    // A dropped connection is made again at once: whether that fails tells whether the daemon
    // went, or only restarted.
    if (link == ControlLink::connected || (link == ControlLink::dropped && !refused))
        return;
    daemonLost(refused);
}

void ProxyController::daemonLost(bool servesAnotherUser) {
    proxyLog().info(servesAnotherUser ? "The extension now serves another user."
                                      : "The extension stopped answering.");
    readySince_.reset();
    ++linkEpoch_;
    lost_ = true;
    asksToInstall = false;
    isStarting = false;
    // What failed against the daemon that went no longer holds: the state says why.
    lastError.reset();
    // Whether what the install put in place went too, the watch's next look tells.
    removed_ = false;
    extensionState = {ExtensionState::Failed{lostText(servesAnotherUser)}};
    // A refusal says whose the daemon is now; a daemon that stopped answering may have been
    // removed or be on its way to another user's, which the watch's looks tell.
    awaitReason(!servesAnotherUser);
    notifyChange(); // the watch looks again
}

void ProxyController::handleActivationResult(ExtensionActivationResult result) {
    asksToInstall = false;
    lost_ = false;
    reasonPending = false;
    switch (result) {
    case ExtensionActivationResult::completed:
        extensionState = {ExtensionState::Ready{}};
        readySince_ = std::chrono::steady_clock::now();
        // Whether the daemon that now serves came with an install, for when it goes.
        watchQueue().async([files = installedFiles_, installed = installedWhenReady_] {
            *installed = allInPlace(files);
        });
        ++linkEpoch_;
        // Errors of requests to a daemon found since (or before) no longer hold.
        lastError.reset();
        notifyChange();
        loadManager([](const auto&) {});
        // Rules changed while the extension was not ready are saved now (and a proxy that its
        // daemon started on demand with older ones is given them, or stopped).
        if (latest_)
            apply(*latest_);
        return;
    case ExtensionActivationResult::willCompleteAfterReboot:
        extensionState = {
            ExtensionState::Failed{"Restart your computer to finish installing the extension."}};
        notifyChange();
        return;
    }
    extensionState = {ExtensionState::Failed{"Unexpected result installing the extension."}};
    notifyChange();
}

void ProxyController::handleActivationError(const PlatformError& error) {
    // A request superseded by a newer one: the newer one answers.
    if (error.domain == systemExtensionErrorDomain &&
        error.code == static_cast<std::int64_t>(SystemExtensionErrorCode::requestSuperseded))
        return;
    asksToInstall = false;
    reasonPending = false;
    // A launch that left another user's daemon waits as one that saw it come: the watch keeps
    // the reason current.
    lost_ = error.domain == systemExtensionErrorDomain &&
            error.code == static_cast<std::int64_t>(SystemExtensionErrorCode::servesAnotherUser);
    extensionState = {ExtensionState::Failed{error.localizedDescription()}};
    notifyChange();
}

// ---- proxy configuration -----------------------------------------------------------------------

ThrottleConfiguration
ProxyController::throttleConfiguration(const ThrottleConfiguration& configuration) const {
    ThrottleConfiguration built;
    built.rules = configuration.rules;
    if (!simulatorBundleIdentifiers.empty())
        built.simulatorBundleIdentifiers = simulatorBundleIdentifiers;
    return built;
}

void ProxyController::apply(const ThrottleConfiguration& configuration) {
    latest_ = configuration;
    bool needed = std::any_of(configuration.rules.begin(), configuration.rules.end(),
                              [](const AppRule& rule) { return rule.isEnabled; });
    if (needed != isNeeded) {
        isNeeded = needed;
        notifyChange();
    }
    if (!extensionState.is<ExtensionState::Ready>())
        return;
    if (!isNeeded) {
        isStarting = false;
        disable();
        return;
    }
    if (proxyStatus == VPNStatus::connected)
        pushConfiguration(configuration);
    else if (!isRunning(proxyStatus))
        isStarting = true;
    scheduleEnable();
}

void ProxyController::scheduleEnable() {
    if (enabling_) {
        enableAgain_ = true;
        return;
    }
    if (enableScheduled_)
        return;
    enableScheduled_ = true;
    MainQueue::async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->enableScheduled_ = false;
        if (!self->latest_ || !self->isNeeded || !self->extensionState.is<ExtensionState::Ready>())
            return;
        self->enabling_ = true;
        self->enableIfNeeded(*self->latest_, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            self->enabling_ = false;
            if (self->enableAgain_) {
                self->enableAgain_ = false;
                self->scheduleEnable();
            }
        });
    });
}

void ProxyController::enableIfNeeded(const ThrottleConfiguration& configuration,
                                     std::function<void()> done) {
    loadManager([weak = weak_from_this(), configuration, done](const auto& manager) {
        auto self = weak.lock();
        if (!self)
            return;
        if (isRunning(manager->connection()->status()) && manager->isEnabled &&
            manager->isOnDemandEnabled) {
            self->isStarting = false;
            self->storeRules(configuration, manager, done);
            return;
        }
        self->saveConfiguration(configuration, done);
    });
}

void ProxyController::storeRules(const ThrottleConfiguration& configuration,
                                 const std::shared_ptr<ProxyManager>& manager,
                                 std::function<void()> done) {
    TunnelProviderProtocol protocol =
        manager->protocolConfiguration.value_or(TunnelProviderProtocol{});
    try {
        protocol.providerConfiguration = {
            {std::string(ThrottleConfiguration::providerConfigurationKey),
             utf8Bytes(encodeText(throttleConfiguration(configuration)))}};
    } catch (const std::exception&) {
        // The message sent already failed to encode the same way; nothing newer to keep.
        if (done)
            done();
        return;
    }
    if (protocol == manager->protocolConfiguration) {
        if (done)
            done();
        return;
    }
    auto saved = std::exchange(manager->protocolConfiguration, protocol);
    manager->saveToPreferences(
        [weak = weak_from_this(), manager, saved, protocol, done](auto error) {
            if (error) {
                // Not saved: the next change tries again rather than take these for saved.
                if (manager->protocolConfiguration == protocol)
                    manager->protocolConfiguration = saved;
                if (auto self = weak.lock())
                    self->report(*error);
            }
            if (done)
                done();
        });
}

void ProxyController::saveConfiguration(const ThrottleConfiguration& configuration,
                                        std::function<void()> done) {
    ThrottleConfiguration built = throttleConfiguration(configuration);
    lastError = std::nullopt;
    notifyChange();
    loadManager([weak = weak_from_this(), built, done](const auto& manager) {
        if (auto self = weak.lock())
            self->writeConfiguration(built, manager, done);
        else if (done)
            done();
    });
}

void ProxyController::writeConfiguration(const ThrottleConfiguration& configuration,
                                         const std::shared_ptr<ProxyManager>& manager,
                                         std::function<void()> done) {
    TunnelProviderProtocol protocol =
        manager->protocolConfiguration.value_or(TunnelProviderProtocol{});
    protocol.providerBundleIdentifier = std::string(extensionIdentifier);
    protocol.serverAddress = std::string(serverAddress);
    try {
        protocol.providerConfiguration = {
            {std::string(ThrottleConfiguration::providerConfigurationKey),
             utf8Bytes(encodeText(configuration))}};
    } catch (const std::exception& e) {
        // Saving and starting now would run the previous rules while the user sees the new
        // ones: say so instead.
        report(PlatformError{"tardigon", 1,
                             std::string("The rules could not be handed to the extension: ") +
                                 e.what()});
        if (done)
            done();
        return;
    }
    manager->protocolConfiguration = std::move(protocol);
    manager->localizedDescription = std::string(localizedDescription);
    manager->isEnabled = true;
    manager->onDemandRules = {OnDemandRule{}};
    manager->isOnDemandEnabled = true;

    // These steps hold the controller until they have run.
    manager->saveToPreferences([self = shared_from_this(), manager, done](auto error) {
        if (done)
            done();
        if (error) {
            self->report(*error);
            return;
        }
        manager->loadFromPreferences([self, manager](auto error) {
            if (error) {
                self->report(*error);
                return;
            }
            manager->connection()->startVPNTunnel([self](auto error) {
                if (error)
                    self->report(*error);
            });
        });
    });
}

void ProxyController::disable() {
    loadManager([weak = weak_from_this()](const auto& manager) {
        auto self = weak.lock();
        if (!self || !manager->protocolConfiguration)
            return;
        if (!isRunning(manager->connection()->status()) && !manager->isOnDemandEnabled)
            return;
        manager->isOnDemandEnabled = false;
        manager->saveToPreferences([self, manager](auto error) {
            if (error)
                self->report(*error);
            manager->connection()->stopVPNTunnel();
        });
    });
}

void ProxyController::loadManager(std::function<void(const std::shared_ptr<ProxyManager>&)> then) {
    ProxyManager::loadAllFromPreferences(
        [weak = weak_from_this(), then = std::move(then)](auto managers, auto error) {
            auto self = weak.lock();
            if (!self)
                return;
            if (error)
                self->report(*error);
            std::shared_ptr<ProxyManager> chosen = self->manager;
            if (!chosen)
                chosen = managers.empty() ? ProxyManager::make(self->client_) : managers.front();
            self->observe(chosen);
            bool has = chosen->protocolConfiguration.has_value();
            if (has != self->hasConfiguration) {
                self->hasConfiguration = has;
                self->notifyChange();
            }
            if (then)
                then(chosen);
        },
        client_);
}

void ProxyController::observe(const std::shared_ptr<ProxyManager>& adopted) {
    if (adopted != manager) {
        manager = adopted;
        if (statusObserver_)
            NotificationCenter::defaultCenter().removeObserver(statusObserver_);
        // The session posts on the main queue already.
        statusObserver_ = NotificationCenter::defaultCenter().addObserver(
            std::string(ProviderSession::statusDidChangeNotification), adopted->connection().get(),
            [weak = weak_from_this()](const Notification&) {
                auto self = weak.lock();
                if (!self || !self->manager)
                    return;
                self->proxyStatus = self->manager->connection()->status();
                self->isStarting = false;
                self->notifyChange();
            });
    }
    proxyStatus = adopted->connection()->status();
    notifyChange();
}

void ProxyController::installConfiguration(
    std::function<void(std::optional<PlatformError>)> completion) {
    loadManager([weak = weak_from_this(), completion](const auto& manager) {
        auto self = weak.lock();
        if (!self)
            return;
        auto markConfigured = [](ProxyController& controller) {
            if (!controller.hasConfiguration) {
                controller.hasConfiguration = true;
                controller.notifyChange();
            }
        };
        if (manager->protocolConfiguration) {
            markConfigured(*self);
            if (completion)
                completion(std::nullopt);
            return;
        }
        manager->protocolConfiguration = TunnelProviderProtocol{
            std::string(extensionIdentifier), std::string(serverAddress), {}};
        manager->localizedDescription = std::string(localizedDescription);
        manager->isEnabled = true;
        manager->isOnDemandEnabled = false;
        manager->onDemandRules.clear();
        manager->saveToPreferences([weak, completion, markConfigured](auto error) {
            auto self = weak.lock();
            if (self && !error)
                markConfigured(*self);
            if (completion)
                completion(error);
        });
    });
}

void ProxyController::pushConfiguration(const ThrottleConfiguration& configuration) {
    send(ProviderMessage{ProviderMessage::ApplyConfiguration{throttleConfiguration(configuration)}},
         [](auto) {});
}

// ---- provider messages -------------------------------------------------------------------------

void ProxyController::send(const ProviderMessage& message,
                           std::function<void(std::optional<ProviderReply>)> reply) {
    std::string text;
    if (proxyStatus != VPNStatus::connected || !manager) {
        reply(std::nullopt);
        return;
    }
    try {
        text = encodeText(message);
    } catch (const std::exception&) {
        reply(std::nullopt);
        return;
    }
    auto error = manager->connection()->sendProviderMessage(
        utf8Bytes(text), [reply](std::optional<Bytes> answer) {
            std::optional<ProviderReply> decoded;
            if (answer) {
                try {
                    decoded = decodeText<ProviderReply>(std::string_view(
                        reinterpret_cast<const char*>(answer->data()), answer->size()));
                } catch (const std::exception&) {
                    decoded = std::nullopt;
                }
            }
            MainQueue::async([reply, decoded = std::move(decoded)] { reply(decoded); });
        });
    if (error) {
        proxyLog().error("sendProviderMessage failed: " + error->localizedDescription());
        reply(std::nullopt);
    }
}

void ProxyController::requestStats(std::function<void(std::vector<RuleStats>)> completion) {
    send(ProviderMessage{ProviderMessage::RequestStats{}}, [completion](auto reply) {
        if (reply)
            if (auto* stats = std::get_if<ProviderReply::Stats>(&reply->value)) {
                completion(stats->stats);
                return;
            }
        completion({});
    });
}

void ProxyController::requestActivity(
    const UUID& ruleID, std::function<void(std::optional<ConnectionActivity>)> completion) {
    send(ProviderMessage{ProviderMessage::RequestActivity{ruleID}}, [completion](auto reply) {
        if (reply)
            if (auto* activity = std::get_if<ProviderReply::Activity>(&reply->value)) {
                completion(activity->activity);
                return;
            }
        completion(std::nullopt);
    });
}

void ProxyController::clearActivity(const UUID& ruleID, std::function<void()> completion) {
    send(ProviderMessage{ProviderMessage::ClearActivity{ruleID}},
         [completion](auto) { completion(); });
}

void ProxyController::report(const PlatformError& error) {
    const std::string text = error.localizedDescription();
    proxyLog().error(text);
    // A failure of a daemon that went, or of one from before the daemon was found again, no
    // longer holds by the time it would show; while the daemon is known to be gone, the
    // failures of the steps still on their way say nothing the state does not.
    MainQueue::async([self = shared_from_this(), text, epoch = linkEpoch_] {
        if (epoch != self->linkEpoch_ || self->lost_)
            return;
        self->lastError = text;
        self->isStarting = false;
        self->notifyChange();
    });
}

void ProxyController::notifyChange() {
    if (watches_)
        watchForExtension();
    if (auto d = delegate.lock())
        d->proxyControllerDidChange(*this);
    NotificationCenter::defaultCenter().post(std::string(didChangeNotification), this);
}

} // namespace tardigon
