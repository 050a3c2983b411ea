#include "AllocationCounter.h"

#include "UDPRelay.h"
#include "platform/memory/InMemoryFlows.h"
#include "platform/tests/TestNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {
namespace {

// Datagrams from an in-memory app flow through a shaped, recorded relay to a loopback echo
// server and back: 64 datagrams of 512 bytes per batch, round trips per second.
void BM_UDPRelayRoundTrip(benchmark::State& state) {
    testnet::UdpServer server(true, 0, INADDR_LOOPBACK, false);

    auto shaper = std::make_shared<LinkShaper>(
        UUID::random(), ThrottleProfile{ConstantShape{NetworkConditions::unrestricted()}},
        std::nullopt, std::nullopt, MonotonicClock::now(), [] { return 0.5; });
    auto log = std::make_shared<ConnectionLog>();
    auto flow = std::make_shared<InMemoryUdpFlow>(InMemoryFlowOptions{});
    auto relay = UDPRelay::make(flow, shaper, std::nullopt, log, false, [](FlowRelay&) {});
    relay->start();

    const HostEndpoint endpoint{"127.0.0.1", std::to_string(server.port())};
    const std::size_t batch = 64;
    const std::vector<InMemoryUdpFlow::Datagram> datagrams(batch, {Bytes(512, 0x5a), endpoint});
    long long allocations = 0;
    for (auto _ : state) {
        long long start = gAllocations.load();
        flow->appSend(datagrams);
        std::size_t back = 0;
        while (back < batch) {
            auto replies = flow->appReceive(batch - back, 2);
            if (replies.empty())
                break; // a datagram lost on loopback: go on
            back += replies.size();
        }
        allocations += gAllocations.load() - start;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(batch));
    state.counters["allocs/datagram"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * batch));

    relay->queue().sync([&] { relay->close(std::nullopt, std::nullopt, false); });
}
BENCHMARK(BM_UDPRelayRoundTrip)->UseRealTime();

} // namespace
} // namespace tardigon

BENCHMARK_MAIN();
