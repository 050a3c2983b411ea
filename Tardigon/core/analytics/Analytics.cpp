#include "core/analytics/Analytics.h"

#include <mutex>

#include "core/analytics/AnalyticsClient.h"
#include "model/Unicode.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"

namespace tardigon {

namespace {

struct SharedClient {
    std::mutex mutex; // guards sink
    std::shared_ptr<AnalyticsSink> sink;
};

SharedClient& shared() {
    static SharedClient client;
    return client;
}

std::shared_ptr<AnalyticsSink> currentSink() {
    std::lock_guard lock(shared().mutex);
    return shared().sink;
}

} // namespace

bool Analytics::isEnabled() {
    return isEnabled(*Defaults::standard());
}

bool Analytics::isEnabled(const Defaults& defaults) {
    // Absent, or anything but a boolean, counts as on.
    return defaults.boolValue(shareUsageStatisticsKey).value_or(true);
}

bool Analytics::isStarted() {
    return currentSink() != nullptr;
}

void Analytics::start() {
    start(*Defaults::standard(), Bundle::main());
}

void Analytics::start(const Defaults& defaults, const Bundle& bundle) {
    if (!isEnabled(defaults) || isStarted())
        return;
    auto token = bundle.object(tokenInfoKey);
    if (!token || !token->is_string() || token->get<std::string>().empty())
        return;
    AnalyticsClient::Settings settings;
    settings.token = token->get<std::string>();
    if (auto host = bundle.object(hostInfoKey); host && host->is_string())
        settings.host = host->get<std::string>();
    if (auto client = AnalyticsClient::make(std::move(settings)))
        startWith(std::move(client));
}

void Analytics::startWith(std::shared_ptr<AnalyticsSink> sink) {
    std::lock_guard lock(shared().mutex);
    if (!shared().sink)
        shared().sink = std::move(sink);
}

void Analytics::reset() {
    std::shared_ptr<AnalyticsSink> old;
    std::lock_guard lock(shared().mutex);
    old.swap(shared().sink);
}

void Analytics::capture(std::string_view event, const Properties& properties) {
    if (auto sink = currentSink())
        sink->capture(std::string(event), properties);
}

std::string Analytics::presetLabel(const ThrottleProfile& profile) {
    const auto* constant = std::get_if<ConstantShape>(&profile.shape);
    if (!constant)
        return "changing";
    for (const auto& preset : NetworkConditions::presets())
        if (preset.conditions == constant->conditions)
            return preset.name;
    return "custom";
}

std::string Analytics::targetLabel(const AppRule& rule) {
    if (rule.matchesAnyApp())
        return "all apps";
    if (!rule.simulator)
        return rule.appIdentifier;
    if (lowercased(rule.appIdentifier).starts_with("com.apple."))
        return rule.appIdentifier;
    return "own app";
}

std::string Analytics::clientLabel(std::optional<std::string_view> client) {
    if (!client)
        return "http";
    std::string lower = lowercased(*client);
    if (lower == "mcp" || lower == "cli" || lower == "xctest")
        return lower;
    return "http";
}

} // namespace tardigon
