#include "model/ThrottleConfiguration.h"

namespace tardigon {

const AppRule* ThrottleConfiguration::rule(const FlowSource& source) const {
    // A simulator app signed under another identifier is known by its bundle identifier.
    auto bundleIdentifier = AppRule::bundleIdentifier(source);
    if (source.simulator && !bundleIdentifier && simulatorBundleIdentifiers) {
        auto found = simulatorBundleIdentifiers->find(source.signingIdentifier);
        if (found != simulatorBundleIdentifiers->end())
            bundleIdentifier = found->second;
    }
    const AppRule* best = nullptr;
    int bestRank = -1;
    for (const auto& candidate : rules) {
        if (!candidate.isEnabled)
            continue;
        auto rank = candidate.rank(source, bundleIdentifier, false);
        if (rank && *rank > bestRank) {
            best = &candidate;
            bestRank = *rank;
        }
    }
    return best;
}

const AppRule*
ThrottleConfiguration::ruleForSigningIdentifier(std::string_view signingIdentifier) const {
    return rule(FlowSource{std::string(signingIdentifier)});
}

bool ThrottleConfiguration::hasHostRule(const FlowSource& source) const {
    for (const auto& candidate : rules) {
        if (!candidate.isEnabled || !candidate.hosts || candidate.hosts->patterns.empty())
            continue;
        // The source as it came: no completion from the map here.
        if (candidate.rank(source, AppRule::bundleIdentifier(source), true))
            return true;
    }
    return false;
}

bool ThrottleConfiguration::mightMatch(std::string_view signingIdentifier) const {
    for (const auto& candidate : rules) {
        if (!candidate.isEnabled)
            continue;
        if (candidate.simulator || candidate.bundlePath || candidate.matches(signingIdentifier))
            return true;
    }
    return false;
}

Json toJSON(const ThrottleConfiguration& configuration) {
    return ObjectWriter()
        .put("rules", configuration.rules)
        .put("simulatorBundleIdentifiers", configuration.simulatorBundleIdentifiers)
        .json();
}

void fromJSON(const Json& j, ThrottleConfiguration& configuration) {
    ObjectReader r(j);
    configuration.rules = r.required<std::vector<AppRule>>("rules");
    configuration.simulatorBundleIdentifiers =
        r.optional<std::map<std::string, std::string>>("simulatorBundleIdentifiers");
}

} // namespace tardigon
