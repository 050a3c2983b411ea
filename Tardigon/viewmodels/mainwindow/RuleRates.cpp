#include "viewmodels/mainwindow/RuleRates.h"

#include <algorithm>

namespace tardigon {

namespace {

double rate(std::uint64_t current, std::uint64_t previous, double seconds) {
    if (current < previous)
        return 0;
    return static_cast<double>(current - previous) / seconds;
}

} // namespace

std::unordered_map<UUID, ByteRates> RuleRateTracker::arrived(const std::vector<RuleStats>& stats,
                                                             double now) {
    std::unordered_map<UUID, ByteRates> rates;
    for (const auto& record : stats) {
        auto found = previous_.find(record.ruleID);
        if (found != previous_.end() && now > found->second.time) {
            double seconds = now - found->second.time;
            const RuleStats& before = found->second.stats;
            rates[record.ruleID] = {rate(record.bytesDownloaded, before.bytesDownloaded, seconds),
                                    rate(record.bytesUploaded, before.bytesUploaded, seconds)};
        }
        previous_.insert_or_assign(record.ruleID, Sample{now, record});
    }
    return rates;
}

SelectedRuleStats selectedRuleStats(const UUID& rule, const std::vector<RuleStats>& reply,
                                    const std::unordered_map<UUID, ByteRates>& rates) {
    SelectedRuleStats selected;
    auto record = std::find_if(reply.begin(), reply.end(),
                               [&](const RuleStats& s) { return s.ruleID == rule; });
    if (record != reply.end())
        selected.stats = *record;
    if (auto found = rates.find(rule); found != rates.end())
        selected.rates = found->second;
    return selected;
}

} // namespace tardigon
