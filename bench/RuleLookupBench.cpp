// The rule lookups that every new flow pays inside the extension, under the engine's lock:
// the first filter on the signing identifier, then the full ranking, over 50 rules.

#include "AllocationCounter.h"

#include <benchmark/benchmark.h>

#include "model/ThrottleConfiguration.h"

using namespace tardigon;

namespace {

std::string numbered(const char* prefix, int n) {
    return prefix + std::to_string(n);
}

// 50 rules as a busy user might have them: Mac apps (some by bundle path), simulator apps on one
// device or any, host filters of both modes, a few disabled.
ThrottleConfiguration fiftyRules() {
    ThrottleConfiguration configuration;
    configuration.simulatorBundleIdentifiers.emplace();
    for (int i = 0; i < 50; ++i) {
        AppRule rule{.id = UUID::random(), .appIdentifier = numbered("com.vendor.app", i)};
        rule.displayName = rule.appIdentifier;
        if (i % 2 == 0) {
            rule.simulator = SimulatorScope(i % 4 == 0 ? std::optional(numbered("device-", i % 3))
                                                       : std::nullopt);
            (*configuration.simulatorBundleIdentifiers)[numbered("TEAM.com.vendor.app", i)] =
                rule.appIdentifier;
        } else if (i % 5 == 0) {
            rule.bundlePath = numbered("/Applications/App", i) + ".app";
        }
        if (i % 3 == 0)
            rule.hosts = HostFilter{i % 2 ? HostFilter::Mode::except : HostFilter::Mode::only,
                                    {"api.example.com", "*.cdn.example", "ads.example"}};
        rule.isEnabled = i % 7 != 6;
        configuration.rules.push_back(std::move(rule));
    }
    return configuration;
}

// Mac apps only, without bundle paths: the first filter must read every rule to say no.
ThrottleConfiguration fiftyMacRules() {
    ThrottleConfiguration configuration;
    for (int i = 0; i < 50; ++i)
        configuration.rules.push_back(
            AppRule{.id = UUID::random(), .appIdentifier = numbered("com.vendor.tool", i)});
    return configuration;
}

// Times `answer`, after checking that it gives `expected`, so that a broken fixture cannot
// measure the wrong path.
template <class Answer> void measure(benchmark::State& state, Answer answer, bool expected) {
    if (answer() != expected) {
        state.SkipWithError("the lookup does not give the expected answer");
        return;
    }
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(answer());
    reportAllocations(state, start);
}

void lookUp(benchmark::State& state, const ThrottleConfiguration& configuration,
            const FlowSource& source, bool expectRule) {
    measure(
        state, [&] { return configuration.rule(source) != nullptr; }, expectRule);
}

void BM_RuleForSimulatorApp(benchmark::State& state) {
    // Signed under a team prefix: the bundle identifier comes from the map.
    lookUp(state, fiftyRules(),
           FlowSource{"TEAM.com.vendor.app36", SimulatorProcess{"DEVICE-0", std::nullopt},
                      "v2.api.example.com"},
           true);
}
BENCHMARK(BM_RuleForSimulatorApp);

void BM_RuleForMacAppByBundlePath(benchmark::State& state) {
    lookUp(state, fiftyRules(),
           FlowSource{"helper", std::nullopt, "example.org",
                      "/Applications/App45.app/Contents/MacOS/Helper"},
           true);
}
BENCHMARK(BM_RuleForMacAppByBundlePath);

void BM_RuleForUncoveredApp(benchmark::State& state) {
    lookUp(state, fiftyRules(), FlowSource{"org.other.app", std::nullopt, "example.org"}, false);
}
BENCHMARK(BM_RuleForUncoveredApp);

void mightMatch(benchmark::State& state, const char* signingIdentifier, bool expected) {
    auto configuration = fiftyMacRules();
    std::string identifier = signingIdentifier;
    measure(
        state, [&] { return configuration.mightMatch(identifier); }, expected);
}

void BM_MightMatchMiss(benchmark::State& state) {
    mightMatch(state, "org.other.app", false);
}
BENCHMARK(BM_MightMatchMiss);

void BM_MightMatchLastRule(benchmark::State& state) {
    mightMatch(state, "com.vendor.tool49.extension", true);
}
BENCHMARK(BM_MightMatchLastRule);

} // namespace

BENCHMARK_MAIN();
