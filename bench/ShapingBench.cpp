// The per-slice costs of shaping that every slice and datagram of a shaped flow pays: the link
// shaper's decision and what it stands on, the pacer booking and the profile evaluation.

#include "AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "model/ThrottleProfile.h"
#include "shaping/BandwidthPacer.h"
#include "shaping/LinkShaper.h"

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

void BM_ProfileConstant(benchmark::State& state) {
    evaluate(state, ThrottleProfile::defaultProfile());
}
BENCHMARK(BM_ProfileConstant);

void BM_ProfileTimeline100(benchmark::State& state) {
    evaluate(state, timelineOf(100));
}
BENCHMARK(BM_ProfileTimeline100);

void BM_ProfileRandomWalk(benchmark::State& state) {
    evaluate(state, {RandomWalkShape{worst, best, 2.5, 0x5eed}});
}
BENCHMARK(BM_ProfileRandomWalk);

void BM_ProfileWave(benchmark::State& state) {
    evaluate(state, {WaveShape{worst, best, 60, WaveForm::sine}});
}
BENCHMARK(BM_ProfileWave);

// Thread-safe and cheap, like the engine's source.
LinkShaper::RandomSource counterRandom() {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    return
        [counter] { return randomWalkValue(counter->fetch_add(1, std::memory_order_relaxed), 1); };
}

LinkShaper& shaperWith(const ThrottleProfile& profile) {
    // Long-lived, as the engine keeps it; shared by every thread of a multi-threaded run.
    static LinkShaper* shapers[2] = {};
    auto*& slot = shapers[profile == ThrottleProfile::defaultProfile() ? 0 : 1];
    if (!slot)
        slot = new LinkShaper(UUID(), profile, std::nullopt, std::nullopt, 0, counterRandom());
    return *slot;
}

const ThrottleProfile& timeline100() {
    static const ThrottleProfile profile = timelineOf(100);
    return profile;
}

// A realistic link: 3G bandwidth, latency, jitter and a little loss.
const ThrottleProfile& lossy3G() {
    static const ThrottleProfile profile{ConstantShape{{780, 330, 200, 40, 1}}};
    return profile;
}

void schedule(benchmark::State& state, LinkShaper& shaper) {
    double now = 0;
    long long start = gAllocations.load();
    for (auto _ : state) {
        now += 0.001;
        benchmark::DoNotOptimize(shaper.schedule(1400, TrafficDirection::download, false, now));
    }
    reportAllocations(state, start);
    state.SetItemsProcessed(state.iterations());
}

void BM_ScheduleConstant(benchmark::State& state) {
    schedule(state, shaperWith(ThrottleProfile::defaultProfile()));
}
BENCHMARK(BM_ScheduleConstant);

void BM_ScheduleTimeline100(benchmark::State& state) {
    schedule(state, shaperWith(timeline100()));
}
BENCHMARK(BM_ScheduleTimeline100);

void BM_ScheduleLossyJitter(benchmark::State& state) {
    static LinkShaper shaper(UUID(), lossy3G(), std::nullopt, std::nullopt, 0, counterRandom());
    schedule(state, shaper);
}
BENCHMARK(BM_ScheduleLossyJitter);

void sliceSize(benchmark::State& state, LinkShaper& shaper) {
    double now = 0;
    long long start = gAllocations.load();
    for (auto _ : state) {
        now += 0.001;
        benchmark::DoNotOptimize(shaper.sliceSize(TrafficDirection::upload, now));
    }
    reportAllocations(state, start);
}

void BM_SliceSizeConstant(benchmark::State& state) {
    sliceSize(state, shaperWith(ThrottleProfile::defaultProfile()));
}
BENCHMARK(BM_SliceSizeConstant);

void BM_SliceSizeTimeline100(benchmark::State& state) {
    sliceSize(state, shaperWith(timeline100()));
}
BENCHMARK(BM_SliceSizeTimeline100);

// One shaper decided on by many relays at once: items/s is decisions per second in total.
void BM_ScheduleShared(benchmark::State& state) {
    static LinkShaper shaper(UUID(), lossy3G(), std::nullopt, std::nullopt, 0, counterRandom());
    double now = state.thread_index();
    for (auto _ : state) {
        now += 0.001;
        auto direction = static_cast<int>(now * 1000) % 2 ? TrafficDirection::upload
                                                          : TrafficDirection::download;
        benchmark::DoNotOptimize(shaper.schedule(1400, direction, false, now));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScheduleShared)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
