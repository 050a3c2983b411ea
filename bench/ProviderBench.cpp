#include "AllocationCounter.h"

#include <future>
#include <memory>

#include "DelayLine.h"
#include "TransparentProxyProvider.h"
#include "platform/InMemoryFlows.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {
namespace {

struct ClosingRelay : FlowRelay {
    explicit ClosingRelay(RelayCloseCallback close) : onClose(std::move(close)) {}
    void start() override { onClose(*this); }
    RelayCloseCallback onClose;
};

struct Admission {
    ProcessPathCache paths{[](const Bytes&) -> std::optional<std::string> {
        return "/usr/bin/example-app";
    }};
    std::shared_ptr<TransparentProxyProvider> provider;
    std::shared_ptr<AppProxyFlow> flow;

    explicit Admission(const std::string& signingIdentifier) {
        TransparentProxyProvider::RelayFactory factory;
        factory.makeTCP = [](auto, auto, auto, auto, RelayCloseCallback onClose) {
            return std::make_shared<ClosingRelay>(std::move(onClose));
        };
        provider = TransparentProxyProvider::make(factory, paths);
        std::vector<AppRule> rules;
        for (int i = 0; i < 20; ++i) {
            AppRule rule;
            rule.id = UUID::random();
            rule.appIdentifier = "com.example.app" + std::to_string(i);
            rules.push_back(rule);
        }
        provider->engine().apply({rules, std::nullopt}, MonotonicClock::now());
        InMemoryFlowOptions options;
        options.metadata = {signingIdentifier, Bytes(32, 1)};
        options.remoteHostname = "api.example.com";
        options.remoteEndpoint = HostEndpoint{"93.184.216.34", "443"};
        flow = std::make_shared<InMemoryTcpFlow>(options);
    }
};

// Every flow of the machine passes here: nearly all belong to apps no rule names ("declined");
// a targeted app's flow goes on to the cached process path, its source, the rule and the table.
void BM_Admission(benchmark::State& state, const char* signingIdentifier) {
    Admission admission(signingIdentifier);
    long long start = gAllocations.load();
    for (auto _ : state)
        benchmark::DoNotOptimize(admission.provider->handleNewFlow(admission.flow));
    reportAllocations(state, start);
}
BENCHMARK_CAPTURE(BM_Admission, declined, "org.unrelated.app");
BENCHMARK_CAPTURE(BM_Admission, claimed, "com.example.app7");

// One relay direction under load: a batch of slices scheduled, then handed on by the timer.
void BM_DelayLineItems(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    SerialQueue queue("bench.delayline");
    auto line = queue.sync([&] { return std::make_shared<DelayLine>(queue); });
    long long start = gAllocations.load();
    for (auto _ : state) {
        std::promise<void> done;
        int left = batch;
        queue.async([&] {
            const double now = MonotonicClock::now();
            for (int i = 0; i < batch; ++i)
                line->schedule(now, [&] {
                    if (--left == 0)
                        done.set_value();
                });
        });
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    reportAllocations(state, start);
    queue.sync([&] { line.reset(); });
}
BENCHMARK(BM_DelayLineItems)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

} // namespace
} // namespace tardigon

BENCHMARK_MAIN();
