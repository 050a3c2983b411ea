#include "AllocationCounter.h"

#include <string>

#include "model/EndpointFailure.h"
#include "requests/JSONValue.h"
#include "requests/WildcardPattern.h"

using namespace tardigon;

namespace {

std::string longURL() {
    return "https://api.example.com/" + std::string(100'000, 'a');
}

// The probe applies every endpoint pattern to every request; a backtracking matcher spends
// minutes on this pattern against a long URL.
void endpointPathologicalPattern(benchmark::State& state) {
    EndpointFailure failure{UUID::random(), "*a*a*a*a*a*b", EndpointFailure::Kind::offline, 0,
                            std::nullopt};
    std::string url = longURL();
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(failure.matches(url));
    reportAllocations(state, start);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(endpointPathologicalPattern)->Unit(benchmark::kMicrosecond);

void wildcardPathologicalPattern(benchmark::State& state) {
    WildcardPattern compiled("*a*a*a*a*a*b");
    std::string url = longURL();
    for (auto _ : state)
        benchmark::DoNotOptimize(compiled.matches(url));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(wildcardPathologicalPattern)->Unit(benchmark::kMicrosecond);

void wildcardLongPattern(benchmark::State& state) {
    std::string pattern;
    for (int k = 0; k < 100; ++k)
        pattern += "*a?";
    WildcardPattern compiled(pattern + "*b");
    std::string url = longURL();
    for (auto _ : state)
        benchmark::DoNotOptimize(compiled.matches(url));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * url.size()));
}
BENCHMARK(wildcardLongPattern)->Unit(benchmark::kMicrosecond);

void endpointTypicalPattern(benchmark::State& state) {
    EndpointFailure failure{UUID::random(), "api.example.com/v1/*", EndpointFailure::Kind::offline,
                            0, std::nullopt};
    std::string url = "https://api.example.com/v1/users/42/orders?page=2&limit=50";
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(failure.matches(url));
    reportAllocations(state, start);
}
BENCHMARK(endpointTypicalPattern);

// A 1 MB response body of the kind the request inspector shows.
std::string jsonBody() {
    std::string body = "{\"items\":[";
    for (int k = 0; body.size() < (1u << 20); ++k) {
        if (k)
            body += ',';
        body += "{\"id\":" + std::to_string(k) + ",\"name\":\"item \\u00e9 " + std::to_string(k) +
                "\",\"price\":12.50,\"tags\":[\"a/b\",\"c\"],\"ok\":true,\"note\":null}";
    }
    return body + "]}";
}

void jsonValueParse(benchmark::State& state) {
    std::string body = jsonBody();
    for (auto _ : state)
        benchmark::DoNotOptimize(JSONValue::parse(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(jsonValueParse)->Unit(benchmark::kMillisecond);

void jsonValuePretty(benchmark::State& state) {
    std::string body = jsonBody();
    JSONValue value = JSONValue::parse(body);
    for (auto _ : state)
        benchmark::DoNotOptimize(value.pretty("  "));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(jsonValuePretty)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
