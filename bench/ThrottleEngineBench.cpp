#include "AllocationCounter.h"

#include <string>
#include <vector>

#include "shaping/ThrottleEngine.h"

namespace tardigon {
namespace {

// A large but plausible set: Mac apps by identifier, some host-limited, some failing, and a few
// simulator rules.
ThrottleConfiguration manyRules(int count, double latencyMs = 200) {
    ThrottleConfiguration configuration;
    for (int i = 0; i < count; ++i) {
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "com.example.app" + std::to_string(i);
        rule.displayName = "App " + std::to_string(i);
        NetworkConditions conditions;
        conditions.downloadKbps = 780;
        conditions.uploadKbps = 330;
        conditions.latencyMs = latencyMs;
        rule.profile = ThrottleProfile{ConstantShape{conditions}};
        if (i % 5 == 0)
            rule.hosts = HostFilter{HostFilter::Mode::only, {"example.com"}};
        if (i % 7 == 0)
            rule.failure = FailureMode{FailureMode::DropConnections{30}};
        configuration.rules.push_back(std::move(rule));
    }
    return configuration;
}

// Every new flow of the machine asks this first, mostly for apps no rule names.
void BM_MightThrottle50Rules(benchmark::State& state) {
    ThrottleEngine engine;
    engine.apply(manyRules(50), 0);
    const std::string identifiers[] = {"com.apple.Safari", "org.example.editor",
                                       "com.example.app49", "com.example.app7.helper"};
    std::size_t i = 0;
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.mightThrottle(identifiers[i++ % 4]));
    reportAllocations(state, start);
}
BENCHMARK(BM_MightThrottle50Rules);

// Once per claimed flow.
void BM_ShaperForFlowSource50Rules(benchmark::State& state) {
    ThrottleEngine engine;
    engine.apply(manyRules(50), 0);
    FlowSource source{"com.example.app45", std::nullopt, "api.example.com",
                      "/Applications/Example.app/Contents/MacOS/Example"};
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.shaper(source));
    reportAllocations(state, start);
}
BENCHMARK(BM_ShaperForFlowSource50Rules);

// Every rule change in the application; alternates two configurations so that every rule's
// conditions change on each apply.
void BM_Apply200Rules(benchmark::State& state) {
    ThrottleEngine engine;
    ThrottleConfiguration configurations[] = {manyRules(200, 200), manyRules(200, 200)};
    for (std::size_t r = 0; r < configurations[1].rules.size(); ++r) {
        configurations[1].rules[r].id = configurations[0].rules[r].id;
        configurations[1].rules[r].profile = ThrottleProfile{ConstantShape{}};
    }
    double now = 0;
    std::size_t i = 0;
    long long start = gAllocations.load();
    for (auto _ : state)
        engine.apply(configurations[i++ % 2], now += 1);
    reportAllocations(state, start);
}
BENCHMARK(BM_Apply200Rules)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace tardigon

BENCHMARK_MAIN();
