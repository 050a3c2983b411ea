#pragma once

// Which running simulator apps were launched before the rule covering them took effect (so their
// older connections stay outside it), the relaunch under way and its outcome, and what the
// relaunch banner shows for a rule. The catalog and the clock stay with the caller.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/simulator/SimulatorDevice.h"
#include "model/ThrottleConfiguration.h"
#include "model/UUID.h"
#include "viewmodels/mainwindow/RelaunchState.h"

namespace tardigon {

struct RelaunchNeed {
    std::vector<RunningSimulatorApp> apps;
    std::string reason; // "the proxy started", "you added this rule", …
};
// In the order their first app was found.
using RelaunchNeeds = std::vector<std::pair<UUID, RelaunchNeed>>;

// When a rule last began to cover its app (seconds since 1970) and the clause saying why.
struct CoverageStart {
    double date = 0;
    std::string reason;
};

// "Maps on iPhone 15".
std::string relaunchLabel(const RunningSimulatorApp& app);

// The running apps that the configuration's best rule covers and that were launched before the
// later of `proxyConnectedAt` and the rule's coverage start.
RelaunchNeeds findAppsNeedingRelaunch(const std::vector<RunningSimulatorApp>& running,
                                      const ThrottleConfiguration& configuration,
                                      const std::map<UUID, CoverageStart>& coverage,
                                      double proxyConnectedAt);

struct RelaunchRequest {
    std::vector<RunningSimulatorApp> apps;
    std::set<UUID> ruleIDs;
};

class RelaunchCoordinator {
public:
    const RelaunchNeeds& needs() const { return needs_; }
    bool isRelaunching() const { return relaunching_.has_value(); }

    // Stores freshly computed needs. With automatic relaunching on and nothing else under way,
    // returns the apps not yet relaunched automatically (each process at most once), which the
    // caller relaunches; otherwise none.
    std::optional<RelaunchRequest> storeNeeds(RelaunchNeeds needs, bool autoRelaunch,
                                              bool launchingWithMonitoring);
    // Starts a relaunch; false (nothing changes) without apps or while one is under way.
    bool begin(const RelaunchRequest& request);
    // The relaunch ended; `failures` holds each app that failed with its error text. Returns the
    // serial of the result, which `hideResult` takes to hide a success later.
    std::uint64_t finish(const std::vector<std::pair<RunningSimulatorApp, std::string>>& failures);
    // Hides the result when it is still the one with that serial; true when it did.
    bool hideResult(std::uint64_t serial);
    bool resultSucceeded() const;

    RelaunchState state(const std::optional<UUID>& rule) const;
    // The labels offered by the status menu; empty while a relaunch runs.
    std::vector<std::string> candidateNames() const;
    // Every app of every need, with every rule id.
    RelaunchRequest allNeeded() const;

private:
    RelaunchNeeds needs_;
    std::vector<RunningSimulatorApp> autoRelaunched_;
    std::optional<RelaunchRequest> relaunching_;
    struct Result {
        RelaunchState state;
        std::set<UUID> ruleIDs;
        std::uint64_t serial;
    };
    std::optional<Result> result_;
    std::uint64_t serial_ = 0;
};

} // namespace tardigon
