#pragma once

#include <cstdint>

#include "model/Coding.h"
#include "model/NetworkConditions.h"
#include "model/UUID.h"

namespace tardigon {

// The live statistics of one rule, as the extension reports them.
struct RuleStats {
    UUID ruleID{};
    double elapsedSeconds = 0; // since the rule's profile clock started
    NetworkConditions current;
    std::uint64_t bytesUploaded = 0;
    std::uint64_t bytesDownloaded = 0;
    std::int64_t activeFlows = 0;
    std::uint64_t droppedDatagrams = 0;
    std::uint64_t failedConnections = 0; // refused or cut by the failure mode
    bool isOffline = false;

    bool operator==(const RuleStats&) const = default;
};

Json toJSON(const RuleStats& stats);
void fromJSON(const Json& j, RuleStats& stats);

} // namespace tardigon
