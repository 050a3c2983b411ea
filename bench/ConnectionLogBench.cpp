#include "AllocationCounter.h"

#include <memory>
#include <string>
#include <vector>

#include "connections/ConnectionLog.h"

namespace tardigon {
namespace {

// Every delivered slice of every relayed flow is counted on its record.
void BM_RecordByteCounting(benchmark::State& state) {
    ConnectionLog log;
    auto record = log.open(UUID::random(), "example.com", "443", Transport::tcp, 0);
    long long start = gAllocations.load();
    for (auto _ : state) {
        record->add(4875, TrafficDirection::download);
        benchmark::ClobberMemory();
    }
    reportAllocations(state, start);
}
BENCHMARK(BM_RecordByteCounting);

// A busy extension: 10,000 open flows and 500 recently closed ones spread over a number of rules,
// listed for the rule on show (the application asks every second).
struct BusyLog {
    ConnectionLog log;
    std::vector<UUID> rules;
    std::vector<std::shared_ptr<ConnectionRecord>> open;

    explicit BusyLog(int ruleCount) {
        for (int i = 0; i < ruleCount; ++i)
            rules.push_back(UUID::random());
        for (int i = 0; i < 10000; ++i) {
            auto record =
                log.open(rules[i % rules.size()], "host" + std::to_string(i % 50) + ".example",
                         "443", Transport::tcp, 1);
            record->add(1000, TrafficDirection::upload);
            record->updateDetails([](ConnectionDetails& d) { d.tlsVersion = "TLS 1.3"; });
            open.push_back(record);
        }
        for (int i = 0; i < 500; ++i) {
            auto record =
                log.open(rules[i % rules.size()], "closed" + std::to_string(i % 30) + ".example",
                         "443", Transport::tcp, 2);
            record->add(5000, TrafficDirection::download);
            record->close("Closed", i % 7 == 0, 3);
        }
    }
};

void BM_ConnectionsOfOneRule(benchmark::State& state) {
    BusyLog busy(static_cast<int>(state.range(0)));
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(busy.log.connections(busy.rules[0], 10));
    reportAllocations(state, start);
}
BENCHMARK(BM_ConnectionsOfOneRule)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_ActivityOfOneRule(benchmark::State& state) {
    BusyLog busy(static_cast<int>(state.range(0)));
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(busy.log.activity(busy.rules[0], 10));
    reportAllocations(state, start);
}
BENCHMARK(BM_ActivityOfOneRule)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

// Opening and closing a short flow while the log is busy: both prune.
void BM_OpenAndCloseInBusyLog(benchmark::State& state) {
    BusyLog busy(static_cast<int>(state.range(0)));
    double now = 10;
    long long start = gAllocations.load();
    for (auto _ : state) {
        auto record = busy.log.open(busy.rules.back(), "dns", "53", Transport::udp, now);
        record->close("Closed", false, now);
        now += 0.001;
    }
    reportAllocations(state, start);
}
BENCHMARK(BM_OpenAndCloseInBusyLog)->Arg(20);

} // namespace
} // namespace tardigon

BENCHMARK_MAIN();
