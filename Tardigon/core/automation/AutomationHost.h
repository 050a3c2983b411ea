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
// the request log with its probe server, and the automation controller with its server. Create
// and use it on the main queue; the application's entry and the end-to-end tests share it.
class AutomationHost {
public:
    struct Options {
        std::shared_ptr<Defaults> defaults; // the standard user defaults when null
        std::uint16_t automationPort = AutomationServer::defaultPort;
        std::uint16_t probePort = ProbeServer::port;
        LocalHTTPServer::Limits limits{};
        // The catalog's services; mainQueue and postDidChange are filled in when empty.
        SimulatorCatalog::Services catalogServices{};
        AutomationController::Services controllerServices{};
    };

    explicit AutomationHost(Options options);
    ~AutomationHost();

    RuleStore& store() { return *store_; }
    PresetStore& presets() { return *presets_; }
    SimulatorCatalog& catalog() { return *catalog_; }
    RequestLog& requestLog() { return *requestLog_; }
    ProbeServer& probeServer() { return *probeServer_; }
    AutomationController& controller() { return *controller_; }

private:
    std::unique_ptr<RuleStore> store_;
    std::unique_ptr<PresetStore> presets_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::unique_ptr<RequestLog> requestLog_;
    std::unique_ptr<ProbeServer> probeServer_;
    std::unique_ptr<AutomationController> controller_;
};

} // namespace tardigon
