#include "viewmodels/mainwindow/RelaunchCoordination.h"

#include <algorithm>

#include "model/FlowSource.h"

namespace tardigon {

namespace {

bool containsRunningApp(const std::vector<RunningSimulatorApp>& apps,
                        const RunningSimulatorApp& app) {
    return std::find(apps.begin(), apps.end(), app) != apps.end();
}

std::vector<std::string> labelsOf(const std::vector<RunningSimulatorApp>& apps) {
    std::vector<std::string> labels;
    for (const auto& app : apps)
        labels.push_back(relaunchLabel(app));
    return labels;
}

std::string upperCased(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

} // namespace

std::string relaunchLabel(const RunningSimulatorApp& app) {
    return app.app.name + " on " + app.deviceName;
}

RelaunchNeeds findAppsNeedingRelaunch(const std::vector<RunningSimulatorApp>& running,
                                      const ThrottleConfiguration& configuration,
                                      const std::map<UUID, CoverageStart>& coverage,
                                      double proxyConnectedAt) {
    RelaunchNeeds needs;
    for (const RunningSimulatorApp& app : running) {
        FlowSource source;
        source.signingIdentifier = app.app.bundleIdentifier;
        source.simulator = SimulatorProcess{upperCased(app.deviceUDID), std::nullopt};
        const AppRule* rule = configuration.rule(source);
        if (!rule)
            continue;
        double since = proxyConnectedAt;
        std::string reason = "the proxy started";
        if (auto it = coverage.find(rule->id); it != coverage.end() && it->second.date > since) {
            since = it->second.date;
            reason = it->second.reason;
        }
        if (!(app.launchDate < since))
            continue;
        auto entry = std::find_if(needs.begin(), needs.end(),
                                  [&](const auto& need) { return need.first == rule->id; });
        if (entry == needs.end())
            needs.push_back({rule->id, RelaunchNeed{{app}, reason}});
        else
            entry->second.apps.push_back(app);
    }
    return needs;
}

std::optional<RelaunchRequest> RelaunchCoordinator::storeNeeds(RelaunchNeeds needs,
                                                               bool autoRelaunch,
                                                               bool launchingWithMonitoring) {
    needs_ = std::move(needs);
    if (!autoRelaunch || relaunching_ || launchingWithMonitoring)
        return std::nullopt;
    RelaunchRequest request;
    for (const auto& [rule, need] : needs_)
        for (const auto& app : need.apps)
            if (!containsRunningApp(autoRelaunched_, app)) {
                request.apps.push_back(app);
                request.ruleIDs.insert(rule);
            }
    if (request.apps.empty())
        return std::nullopt;
    autoRelaunched_.insert(autoRelaunched_.end(), request.apps.begin(), request.apps.end());
    return request;
}

bool RelaunchCoordinator::begin(const RelaunchRequest& request) {
    if (request.apps.empty() || relaunching_)
        return false;
    relaunching_ = request;
    result_.reset();
    return true;
}

std::uint64_t RelaunchCoordinator::finish(
    const std::vector<std::pair<RunningSimulatorApp, std::string>>& failures) {
    RelaunchRequest ended = relaunching_.value_or(RelaunchRequest{});
    relaunching_.reset();
    RelaunchState state =
        failures.empty() ? RelaunchState(RelaunchState::Relaunched{labelsOf(ended.apps)})
                         : RelaunchState(RelaunchState::Failed{
                               relaunchLabel(failures.front().first), failures.front().second});
    result_ = Result{std::move(state), ended.ruleIDs, ++serial_};
    return serial_;
}

bool RelaunchCoordinator::hideResult(std::uint64_t serial) {
    if (!result_ || result_->serial != serial)
        return false;
    result_.reset();
    return true;
}

bool RelaunchCoordinator::resultSucceeded() const {
    return result_ && std::holds_alternative<RelaunchState::Relaunched>(result_->state.value);
}

RelaunchState RelaunchCoordinator::state(const std::optional<UUID>& rule) const {
    if (!rule)
        return {};
    if (relaunching_ && relaunching_->ruleIDs.contains(*rule))
        return RelaunchState::Relaunching{labelsOf(relaunching_->apps)};
    const RelaunchState* result =
        result_ && result_->ruleIDs.contains(*rule) ? &result_->state : nullptr;
    auto need = std::find_if(needs_.begin(), needs_.end(),
                             [&](const auto& entry) { return entry.first == *rule; });
    const bool needed = need != needs_.end();
    if (result && std::holds_alternative<RelaunchState::Failed>(result->value))
        return needed ? *result : RelaunchState{};
    if (needed)
        return RelaunchState::Needed{labelsOf(need->second.apps), need->second.reason};
    if (result)
        return *result;
    return {};
}

std::vector<std::string> RelaunchCoordinator::candidateNames() const {
    if (relaunching_)
        return {};
    std::vector<std::string> names;
    for (const auto& [rule, need] : needs_)
        for (const auto& app : need.apps)
            names.push_back(relaunchLabel(app));
    return names;
}

RelaunchRequest RelaunchCoordinator::allNeeded() const {
    RelaunchRequest request;
    for (const auto& [rule, need] : needs_) {
        request.apps.insert(request.apps.end(), need.apps.begin(), need.apps.end());
        request.ruleIDs.insert(rule);
    }
    return request;
}

} // namespace tardigon
