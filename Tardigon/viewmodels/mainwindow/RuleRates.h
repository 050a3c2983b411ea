#pragma once

// Byte rates of the rules, from two successive statistics replies of the extension and the
// monotonic time each arrived at. The clock is passed in, so the arithmetic is tested without
// waiting.

#include <optional>
#include <unordered_map>
#include <vector>

#include "model/RuleStats.h"
#include "model/UUID.h"

namespace tardigon {

struct ByteRates {
    double download = 0; // bytes per second
    double upload = 0;

    friend bool operator==(const ByteRates&, const ByteRates&) = default;
};

class RuleRateTracker {
public:
    // Takes one reply, received at `now` (seconds of monotonic uptime); returns the rates of the
    // rules that had an earlier record at an earlier time. A counter that went backwards (the
    // extension restarted) gives 0. Every record becomes the reference for the next reply.
    std::unordered_map<UUID, ByteRates> arrived(const std::vector<RuleStats>& stats, double now);
    // Forgets every record, so that rates start afresh (the proxy disconnected).
    void clear() { previous_.clear(); }
    bool isEmpty() const { return previous_.empty(); }

private:
    struct Sample {
        double time;
        RuleStats stats;
    };
    std::unordered_map<UUID, Sample> previous_;
};

// What the editor's statistics line gets for the selected rule: its record from the reply (none
// when missing) and its rates (0 when there are none).
struct SelectedRuleStats {
    std::optional<RuleStats> stats;
    ByteRates rates;
};
SelectedRuleStats selectedRuleStats(const UUID& rule, const std::vector<RuleStats>& reply,
                                    const std::unordered_map<UUID, ByteRates>& rates);

} // namespace tardigon
