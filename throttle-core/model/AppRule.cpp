#include "model/AppRule.h"

#include "model/Unicode.h"

namespace tardigon {

namespace {

// `text` is `prefix` followed by "." and more.
bool isBelow(std::string_view text, std::string_view prefix) {
    return text.size() > prefix.size() && text[prefix.size()] == '.' && text.starts_with(prefix);
}

} // namespace

SimulatorScope::SimulatorScope(std::optional<std::string> deviceUDID,
                               std::optional<std::string> deviceName)
    : deviceUDID(deviceUDID ? std::optional(uppercased(*deviceUDID)) : std::nullopt),
      deviceName(std::move(deviceName)) {}

const std::set<std::string, std::less<>>& SimulatorScope::hostAppIdentifiers() {
    static const std::set<std::string, std::less<>> identifiers{"com.apple.iphonesimulator",
                                                                "com.apple.dt.Devices"};
    return identifiers;
}

Json toJSON(const SimulatorScope& scope) {
    return ObjectWriter()
        .put("deviceUDID", scope.deviceUDID)
        .put("deviceName", scope.deviceName)
        .json();
}

void fromJSON(const Json& j, SimulatorScope& scope) {
    ObjectReader r(j);
    scope.deviceUDID = r.optional<std::string>("deviceUDID");
    scope.deviceName = r.optional<std::string>("deviceName");
}

bool AppRule::matches(std::string_view signingIdentifier) const {
    return signingIdentifier == appIdentifier || isBelow(signingIdentifier, appIdentifier);
}

bool AppRule::containsProcess(std::optional<std::string_view> path) const {
    if (simulator || !bundlePath || bundlePath->empty() || !path)
        return false;
    std::string_view bundle = *bundlePath;
    if (!path->starts_with(bundle))
        return false;
    // "/Applications/Example.app" must not cover "/Applications/Example.app2/…".
    if (bundle.back() == '/')
        return true;
    return path->size() > bundle.size() && (*path)[bundle.size()] == '/';
}

bool AppRule::changesTraffic() const {
    if (!isEnabled)
        return false;
    const auto* constant = std::get_if<ConstantShape>(&profile.shape);
    if (!constant)
        return true;
    const NetworkConditions& c = constant->conditions;
    if (c.downloadKbps || c.uploadKbps || c.latencyMs != 0 || c.jitterMs != 0 || c.lossPercent != 0)
        return true;
    return failure || (endpointFailures && !endpointFailures->empty());
}

std::optional<std::string_view> AppRule::bundleIdentifier(const FlowSource& source) {
    if (source.simulator && source.simulator->bundleIdentifier)
        return *source.simulator->bundleIdentifier;
    return std::nullopt;
}

std::optional<int> AppRule::matchRank(const FlowSource& source) const {
    return rank(source, bundleIdentifier(source), false);
}

std::optional<int> AppRule::rank(const FlowSource& source,
                                 std::optional<std::string_view> bundleIdentifier,
                                 bool ignoringHosts) const {
    int rank;
    std::string_view signing = source.signingIdentifier;
    if (signing == appIdentifier || bundleIdentifier == std::string_view(appIdentifier))
        rank = 8;
    else if (isBelow(signing, appIdentifier) ||
             (bundleIdentifier && isBelow(*bundleIdentifier, appIdentifier)))
        rank = 4;
    else if (containsProcess(source.processPath))
        rank = 4;
    else if (matchesAnyApp() && simulator)
        rank = 0;
    else
        return std::nullopt;

    if (!ignoringHosts && hosts && !hosts->patterns.empty()) {
        if (!hosts->includes(source.host))
            return std::nullopt;
        if (hosts->mode == HostFilter::Mode::only)
            rank += 2;
    }

    if (!simulator)
        return source.simulator ? std::nullopt : std::optional(rank);
    if (!source.simulator)
        return std::nullopt;
    if (!simulator->deviceUDID)
        return rank;
    const auto& sourceDevice = source.simulator->deviceUDID;
    std::string_view device = sourceDevice ? std::string_view(*sourceDevice) : std::string_view();
    if (!equalsIgnoringCase(device, *simulator->deviceUDID))
        return std::nullopt;
    return rank + 1;
}

Json toJSON(const AppRule& rule) {
    return ObjectWriter()
        .put("id", rule.id)
        .put("appIdentifier", rule.appIdentifier)
        .put("displayName", rule.displayName)
        .put("simulator", rule.simulator)
        .put("bundlePath", rule.bundlePath)
        .put("hosts", rule.hosts)
        .put("failure", rule.failure)
        .put("endpointFailures", rule.endpointFailures)
        .put("isEnabled", rule.isEnabled)
        .put("profile", rule.profile)
        .json();
}

void fromJSON(const Json& j, AppRule& rule) {
    ObjectReader r(j);
    rule.id = r.required<UUID>("id");
    rule.appIdentifier = r.required<std::string>("appIdentifier");
    rule.displayName = r.required<std::string>("displayName");
    rule.simulator = r.optional<SimulatorScope>("simulator");
    rule.bundlePath = r.optional<std::string>("bundlePath");
    rule.hosts = r.optional<HostFilter>("hosts");
    rule.failure = r.optional<FailureMode>("failure");
    rule.endpointFailures = r.optional<std::vector<EndpointFailure>>("endpointFailures");
    rule.isEnabled = r.required<bool>("isEnabled");
    rule.profile = r.required<ThrottleProfile>("profile");
}

} // namespace tardigon
