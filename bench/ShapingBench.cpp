// The per-slice costs of shaping: the pacer booking and the profile evaluation that every slice
// and datagram of a shaped flow pays.

#include "AllocationCounter.h"

#include <benchmark/benchmark.h>

#include "model/ThrottleProfile.h"
#include "shaping/BandwidthPacer.h"

using namespace tardigon;

namespace {

const NetworkConditions worst{100, 50, 1000, 200, 20};
const NetworkConditions best{50000, 10000, 20, 0, 0};

ThrottleProfile timelineOf(int steps) {
    TimelineShape shape;
    for (int i = 0; i < steps; ++i)
        shape.steps.push_back({1.0 + i % 3, i % 2 ? worst : best, i % 4 == 0});
    shape.loops = true;
    return {shape};
}

void BM_PacerReserve(benchmark::State& state) {
    BandwidthPacer pacer;
    double now = 0;
    long long start = gAllocations.load();
    for (auto _ : state) {
        now += 0.001;
        benchmark::DoNotOptimize(pacer.reserve(4875, 780.0, now));
    }
    reportAllocations(state, start);
}
BENCHMARK(BM_PacerReserve);

void evaluate(benchmark::State& state, const ThrottleProfile& profile) {
    double t = 0;
    long long start = gAllocations.load();
    for (auto _ : state) {
        t += 0.37;
        benchmark::DoNotOptimize(profile.conditions(t));
    }
    reportAllocations(state, start);
}

void BM_ProfileConstant(benchmark::State& state) { evaluate(state, ThrottleProfile::defaultProfile()); }
BENCHMARK(BM_ProfileConstant);

void BM_ProfileTimeline100(benchmark::State& state) { evaluate(state, timelineOf(100)); }
BENCHMARK(BM_ProfileTimeline100);

void BM_ProfileRandomWalk(benchmark::State& state) {
    evaluate(state, {RandomWalkShape{worst, best, 2.5, 0x5eed}});
}
BENCHMARK(BM_ProfileRandomWalk);

void BM_ProfileWave(benchmark::State& state) {
    evaluate(state, {WaveShape{worst, best, 60, WaveForm::sine}});
}
BENCHMARK(BM_ProfileWave);

} // namespace

BENCHMARK_MAIN();
