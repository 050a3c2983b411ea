#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/Coding.h"
#include "model/EndpointFailure.h"
#include "model/FailureMode.h"
#include "model/FlowSource.h"
#include "model/HostFilter.h"
#include "model/ThrottleProfile.h"
#include "model/UUID.h"

namespace tardigon {

// Which simulator processes a rule covers: one device, or any when no UDID is given.
struct SimulatorScope {
    std::optional<std::string> deviceUDID;
    std::optional<std::string> deviceName; // for display only

    SimulatorScope() = default;
    // Stores the UDID in upper case; decoding keeps it as written, since matching ignores case.
    explicit SimulatorScope(std::optional<std::string> deviceUDID,
                            std::optional<std::string> deviceName = std::nullopt);

    // The bundle identifiers of the two applications that host simulators.
    static const std::set<std::string, std::less<>>& hostAppIdentifiers();

    bool operator==(const SimulatorScope&) const = default;
};

Json toJSON(const SimulatorScope& scope);
void fromJSON(const Json& j, SimulatorScope& scope);

// One targeted app and what happens to its network.
struct AppRule {
    static constexpr std::string_view anyApp = "*";

    UUID id{};
    std::string appIdentifier{}; // bundle or signing identifier; "*" for every simulator app
    std::string displayName{};
    std::optional<SimulatorScope> simulator = std::nullopt; // absent: Mac processes only
    std::optional<std::string> bundlePath = std::nullopt;   // Mac app: processes inside it
    std::optional<HostFilter> hosts = std::nullopt;
    std::optional<FailureMode> failure = std::nullopt;
    std::optional<std::vector<EndpointFailure>> endpointFailures = std::nullopt;
    bool isEnabled = true;
    ThrottleProfile profile{};

    bool matchesAnyApp() const { return appIdentifier == anyApp; }
    // The identifier itself or one below it ("com.example" matches "com.example.widget").
    bool matches(std::string_view signingIdentifier) const;
    // A Mac rule with a bundle path covers the executables inside the bundle.
    bool containsProcess(std::optional<std::string_view> path) const;
    // Whether the rule, enabled, does anything to traffic (a host filter alone does not).
    bool changesTraffic() const;
    // How well the rule covers the source, from 0 to 11; absent when it does not cover it.
    std::optional<int> matchRank(const FlowSource& source) const;

    bool operator==(const AppRule&) const = default;

private:
    friend struct ThrottleConfiguration;
    // `bundleIdentifier` stands in for the source's simulator bundle identifier, so that the
    // lookup can complete a source without copying it; `ignoringHosts` ranks as if the rule had
    // no host filter.
    std::optional<int> rank(const FlowSource& source,
                            std::optional<std::string_view> bundleIdentifier,
                            bool ignoringHosts) const;
    static std::optional<std::string_view> bundleIdentifier(const FlowSource& source);
};

Json toJSON(const AppRule& rule);
void fromJSON(const Json& j, AppRule& rule);

} // namespace tardigon
