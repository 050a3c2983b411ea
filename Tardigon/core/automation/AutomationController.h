#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/automation/AutomationServer.h"
#include "core/automation/CommandLineToolInstaller.h"
#include "core/automation/DesktopApplications.h"
#include "core/http/PortHolder.h"
#include "core/simulator/SimulatorCatalog.h"
#include "model/AppRule.h"
#include "platform/Defaults.h"
#include "requests/RequestEvent.h"

namespace tardigon {

class RuleStore;
class RequestLog;
class PresetStore;

// Carries out automation commands from the automation server and from links: owns the switch
// that starts and stops the server, routes each command and turns its outcome into one reply.
// Main thread only; closures that outlive a call hold the controller weakly.
class AutomationController {
public:
    using Parameters = AutomationServer::Parameters;
    using Action = AutomationRequest::Action;

    struct Readiness {
        enum class State { notReady, running, starting };
        State state = State::running;
        std::string reason;  // notReady only: "needs_user_approval", "extension_failed", …
        std::string message; // notReady only: a sentence for people

        static Readiness running() { return {}; }
        static Readiness starting() { return {State::starting, {}, {}}; }
        static Readiness notReady(std::string reason, std::string message) {
            return {State::notReady, std::move(reason), std::move(message)};
        }
        bool operator==(const Readiness&) const = default;
    };

    // A command's target: the identifier a rule stores, a display name, an optional scope.
    struct Target {
        std::string identifier;
        std::string name;
        std::optional<SimulatorScope> simulator;
        bool operator==(const Target&) const = default;
    };

    // What the controller needs from the application around it.
    struct Services {
        // Where "AutomationEnabled" is read: the standard user defaults when null.
        std::shared_ptr<Defaults> defaults;
        // Runs work on the main queue, later. Required.
        AutomationServer::MainExecutor mainQueue;
        std::uint16_t port = AutomationServer::defaultPort; // 0: ephemeral (tests)
        LocalHTTPServer::Limits limits{};
        // The desktop's running applications and installed-application lookups.
        std::function<std::vector<RunningApplication>()> runningApplications = [] {
            return DesktopApplications::running();
        };
        std::function<std::optional<InstalledApplication>(std::string_view)> applicationWithId =
            DesktopApplications::withIdentifier;
        std::function<std::optional<InstalledApplication>(std::string_view)> applicationNamed =
            DesktopApplications::named;
        // Whether a name without a dot names a command-line program (on PATH or running).
        std::function<bool(std::string_view)> namesProgram = [](std::string_view name) {
            return DesktopApplications::namesProgram(name);
        };
        // This application's own desktop ID, never listed among the targets.
        std::optional<std::string> ownBundleIdentifier = "com.orvendal.Tardigon";
        CommandLineToolInstaller installer{};
        // Who holds the probe server's port, where it could not listen because it is taken; the
        // guide and the menu say so beside the automation server's own.
        std::function<std::optional<PortHolder>()> probePortHolder = [] {
            return std::optional<PortHolder>();
        };
    };

    static constexpr std::string_view enabledKey = "AutomationEnabled";
    static constexpr std::string_view didChangeNotification = "AutomationDidChange";

    AutomationController(RuleStore& store, std::shared_ptr<SimulatorCatalog> catalog,
                         RequestLog& requestLog, PresetStore& presets, Services services);
    ~AutomationController();
    AutomationController(const AutomationController&) = delete;
    AutomationController& operator=(const AutomationController&) = delete;

    // Asked whenever a reply needs the proxy's state; answers running until replaced.
    std::function<Readiness()> readiness = [] { return Readiness::running(); };

    const std::optional<std::string>& serverError() const { return serverError_; }
    // Who holds the port, where the server failed because it is taken and the kernel says who
    // listens there.
    const std::optional<PortHolder>& serverPortHolder() const { return serverPortHolder_; }
    std::optional<PortHolder> probePortHolder() const { return services_.probePortHolder(); }
    AutomationServer* server() const { return server_.get(); }

    // Stops any running server, and starts a new one when automation is allowed.
    void updateServer();
    // One command; replies exactly once, at once or after a catalog refresh or relaunch.
    void handle(Action action, const Parameters& parameters, AutomationReplyCallback reply);
    // The dispatch; may throw instead of replying.
    void perform(Action action, const Parameters& parameters, AutomationReplyCallback reply);
    void reply(Json object, bool checkReadiness, const AutomationReplyCallback& reply) const;

    Target resolveTarget(Action action, const Parameters& parameters) const;
    SimulatorScope resolveSimulator(const std::string& value, const std::string& app) const;
    AppRule existingRule(Action action, const Parameters& parameters) const;
    std::string simulatorLabel(const SimulatorScope& scope) const;

    Json json(const AppRule& rule) const;
    Json targetsJSON() const;
    Json requestsJSON(const Parameters& parameters) const;
    static Json json(const RequestEvent& event, bool includeBodies);
    static std::optional<std::string> bodyText(const std::optional<std::string>& base64);
    // A whole decimal number with an optional sign; huge magnitudes saturate.
    static std::optional<std::int64_t> wholeNumber(std::string_view text);

    // Installs the shell tool; the installed path, or empty text when the user cancelled.
    // Throws AutomationRequest::Failure. Blocks while the password prompt is up.
    std::string installCommandLineTool() const { return services_.installer.install(); }
    // The installer itself, for callers that run it off the main thread.
    const CommandLineToolInstaller& commandLineToolInstaller() const { return services_.installer; }

    // The UI-test helper that the guide and the status menu offer for copying.
    static const std::string& testHelperSnippet();

private:
    std::vector<NetworkPreset> allPresets() const;
    void relaunch(const AppRule& rule, const std::vector<RunningSimulatorApp>& apps,
                  AutomationReplyCallback reply);

    RuleStore& store_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    RequestLog& requestLog_;
    PresetStore& presets_;
    Services services_;
    std::unique_ptr<AutomationServer> server_;
    std::optional<std::string> serverError_;
    std::optional<PortHolder> serverPortHolder_;
    // What closures that outlive a call hold weakly: the controller while it exists.
    std::shared_ptr<AutomationController*> self_;
};

} // namespace tardigon
