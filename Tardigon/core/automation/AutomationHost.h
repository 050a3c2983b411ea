#pragma once

#include <cstdint>
#include <memory>

#include "core/automation/AutomationController.h"
#include "core/http/ProbeServer.h"
#include "core/http/RequestLog.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"

namespace tardigon {

// The automation side of the application wired together: rules, presets, the simulator catalog,
// the request log with its probe server, and the automation controller with its server. The
// stores, the catalog and the log exist from construction; the probe server and the controller
// are built on first use, since the application's launch sequence starts them at set points.
// Create and use it on the main queue; the application delegate and the end-to-end tests share
// it.
class AutomationHost {
public:
    struct Options {
        std::shared_ptr<Defaults> defaults; // the standard user defaults when null
        std::uint16_t automationPort = AutomationServer::defaultPort;
        std::uint16_t probePort = ProbeServer::port;
        LocalHTTPServer::Limits limits{};
        // The catalog's services; mainQueue, postDidChange and probeLibraryPath (the probe
        // library among the application's resources) are filled in when empty.
        SimulatorCatalog::Services catalogServices{};
        AutomationController::Services controllerServices{};
    };

    explicit AutomationHost(Options options);
    ~AutomationHost();
    AutomationHost(const AutomationHost&) = delete;
    AutomationHost& operator=(const AutomationHost&) = delete;

    const std::shared_ptr<Defaults>& defaults() const { return defaults_; }
    RuleStore& store() { return *store_; }
    // The shared store on the standard user defaults, so that every window sees the same saved
    // presets; a store of the host's own on other defaults.
    PresetStore& presets() { return *presets_; }
    SimulatorCatalog& catalog() { return *catalog_; }
    const std::shared_ptr<SimulatorCatalog>& sharedCatalog() const { return catalog_; }
    RequestLog& requestLog() { return *requestLog_; }

    // Built on first use, not yet listening: start() it.
    ProbeServer& probeServer();
    // Built on first use; its construction starts the automation server when automation is
    // allowed.
    AutomationController& controller();

private:
    Options options_;
    std::shared_ptr<Defaults> defaults_;
    std::unique_ptr<RuleStore> store_;
    std::unique_ptr<PresetStore> ownPresets_;
    PresetStore* presets_ = nullptr;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::unique_ptr<RequestLog> requestLog_;
    std::unique_ptr<ProbeServer> probeServer_;
    std::unique_ptr<AutomationController> controller_;
};

} // namespace tardigon
