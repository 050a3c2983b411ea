#include "shaping/ThrottleEngine.h"

#include <cstdint>
#include <random>
#include <unordered_set>
#include <utility>

namespace tardigon {

namespace {

// Uniform in [0, 1). One generator per thread, seeded by the system, so that relays on many
// threads draw without a lock between them.
double systemRandom() {
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) | device();
    }()};
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// Keeps the first rule of each id: the comparison of old and new rules, the shaper map and the
// rule lookup must all agree on which rule an id stands for.
void dropRepeatedIDs(std::vector<AppRule>& rules) {
    std::unordered_set<UUID> seen;
    std::erase_if(rules, [&](const AppRule& rule) { return !seen.insert(rule.id).second; });
}

} // namespace

void ThrottleEngine::apply(ThrottleConfiguration configuration, double now) {
    dropRepeatedIDs(configuration.rules);
    std::lock_guard guard(lock_);
    std::unordered_map<UUID, const AppRule*> oldRules;
    for (const AppRule& rule : configuration_.rules)
        oldRules.emplace(rule.id, &rule);

    std::unordered_map<UUID, std::shared_ptr<LinkShaper>> shapers;
    for (const AppRule& rule : configuration.rules) {
        if (!rule.isEnabled)
            continue;
        auto kept = shapers_.find(rule.id);
        if (kept == shapers_.end()) {
            shapers.emplace(rule.id,
                            std::make_shared<LinkShaper>(rule.id, rule.profile, rule.failure,
                                                         rule.hosts, now, systemRandom));
            continue;
        }
        LinkShaper& shaper = *kept->second;
        auto old = oldRules.find(rule.id);
        const AppRule* previous = old == oldRules.end() ? nullptr : old->second;
        if (!previous || previous->profile != rule.profile)
            shaper.update(rule.profile, now);
        if ((previous ? previous->failure : std::nullopt) != rule.failure)
            shaper.update(rule.failure, now);
        if ((previous ? previous->hosts : std::nullopt) != rule.hosts)
            shaper.update(rule.hosts);
        shapers.emplace(rule.id, kept->second);
    }
    // Relays may still hold the shapers of disabled or removed rules: they pass unshaped.
    for (const auto& [id, shaper] : shapers_)
        if (!shapers.contains(id))
            shaper->deactivate();

    shapers_ = std::move(shapers);
    configuration_ = std::move(configuration);
}

bool ThrottleEngine::mightThrottle(std::string_view signingIdentifier) const {
    std::lock_guard guard(lock_);
    return configuration_.mightMatch(signingIdentifier);
}

bool ThrottleEngine::hasHostRule(const FlowSource& source) const {
    std::lock_guard guard(lock_);
    return configuration_.hasHostRule(source);
}

std::shared_ptr<LinkShaper> ThrottleEngine::shaperOf(const AppRule* rule) const {
    if (!rule)
        return nullptr;
    auto it = shapers_.find(rule->id);
    return it == shapers_.end() ? nullptr : it->second;
}

std::shared_ptr<LinkShaper> ThrottleEngine::shaper(const FlowSource& source) const {
    std::lock_guard guard(lock_);
    return shaperOf(configuration_.rule(source));
}

std::shared_ptr<LinkShaper>
ThrottleEngine::shaperForSigningIdentifier(std::string_view signingIdentifier) const {
    std::lock_guard guard(lock_);
    return shaperOf(configuration_.ruleForSigningIdentifier(signingIdentifier));
}

std::vector<RuleStats> ThrottleEngine::stats(double now) const {
    std::vector<std::shared_ptr<LinkShaper>> shapers;
    {
        std::lock_guard guard(lock_);
        shapers.reserve(shapers_.size());
        for (const auto& [id, shaper] : shapers_)
            shapers.push_back(shaper);
    }
    std::vector<RuleStats> result;
    result.reserve(shapers.size());
    for (const auto& shaper : shapers)
        result.push_back(shaper->stats(now));
    return result;
}

void ThrottleEngine::clearActivity(const UUID& ruleID) {
    connectionLog_.clear(ruleID);
    std::shared_ptr<LinkShaper> shaper;
    {
        std::lock_guard guard(lock_);
        auto it = shapers_.find(ruleID);
        if (it != shapers_.end())
            shaper = it->second;
    }
    if (shaper)
        shaper->resetFailureCounters();
}

} // namespace tardigon
