#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connections/ConnectionLog.h"
#include "model/FlowSource.h"
#include "model/RuleStats.h"
#include "model/ThrottleConfiguration.h"
#include "model/UUID.h"
#include "shaping/LinkShaper.h"

namespace tardigon {

// The extension's active configuration and one link shaper per enabled rule. A rule whose
// settings did not change keeps its shaper, so its clocks, pacers and counters run on.
class ThrottleEngine {
public:
    ThrottleEngine() = default;
    ThrottleEngine(const ThrottleEngine&) = delete;
    ThrottleEngine& operator=(const ThrottleEngine&) = delete;

    // Rules sharing an id keep only the first of them: one rule, one shaper.
    void apply(ThrottleConfiguration configuration, double now);

    // The cheap first test for a new flow; allocates nothing.
    bool mightThrottle(std::string_view signingIdentifier) const;
    bool hasHostRule(const FlowSource& source) const;
    std::shared_ptr<LinkShaper> shaper(const FlowSource& source) const;
    std::shared_ptr<LinkShaper>
    shaperForSigningIdentifier(std::string_view signingIdentifier) const;

    // One entry per enabled rule, in no particular order.
    std::vector<RuleStats> stats(double now) const;
    void clearActivity(const UUID& ruleID);

    ConnectionLog& connectionLog() { return connectionLog_; }

private:
    std::shared_ptr<LinkShaper> shaperOf(const AppRule* rule) const;

    mutable std::mutex lock_; // guards configuration_ and shapers_
    ThrottleConfiguration configuration_;
    std::unordered_map<UUID, std::shared_ptr<LinkShaper>> shapers_;
    ConnectionLog connectionLog_;
};

} // namespace tardigon
