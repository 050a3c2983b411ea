#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/AppRule.h"
#include "model/Coding.h"
#include "model/FlowSource.h"

namespace tardigon {

// All rules, as the application stores them and hands them to the extension.
struct ThrottleConfiguration {
    // The provider-configuration key under which the extension finds this, as JSON bytes.
    static constexpr std::string_view providerConfigurationKey = "configuration";

    std::vector<AppRule> rules{}; // in the user's order, which breaks ties between rules
    // Simulator apps whose signing identifier differs from their bundle identifier: signing
    // identifier to bundle identifier.
    std::optional<std::map<std::string, std::string>> simulatorBundleIdentifiers = std::nullopt;

    // The best-ranked enabled rule that covers the source, the earliest among equals; null when
    // none does. Points into `rules`.
    const AppRule* rule(const FlowSource& source) const;
    const AppRule* ruleForSigningIdentifier(std::string_view signingIdentifier) const;
    // Whether an enabled rule with host patterns would cover the source but for its host
    // filter: the flow's host must be found out before a rule can be chosen.
    bool hasHostRule(const FlowSource& source) const;
    // Whether any rule could cover a flow of this app; false lets the flow go untouched before
    // its process is even looked up. Allocates nothing.
    bool mightMatch(std::string_view signingIdentifier) const;

    bool operator==(const ThrottleConfiguration&) const = default;
};

Json toJSON(const ThrottleConfiguration& configuration);
void fromJSON(const Json& j, ThrottleConfiguration& configuration);

} // namespace tardigon
