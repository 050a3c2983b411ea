// Several UDP relays of one rule at once, their apps on threads of their own, relays closed
// while datagrams are in flight: for ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "UDPRelay.h"
#include "platform/memory/InMemoryFlows.h"
#include "platform/tests/TestNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

using namespace tardigon;

TEST(UDPRelayConcurrency, RelaysOfOneRuleRunAndCloseWhileDatagramsFly) {
    testnet::UdpServer server(true, 0, INADDR_LOOPBACK, false);
    const std::uint16_t port = server.port();

    NetworkConditions conditions;
    conditions.latencyMs = 4;
    conditions.jitterMs = 4;
    auto shaper = std::make_shared<LinkShaper>(
        UUID::random(), ThrottleProfile{ConstantShape{conditions}}, std::nullopt, std::nullopt,
        MonotonicClock::now(), [] { return 0.5; });
    auto log = std::make_shared<ConnectionLog>();
    constexpr int relays = 6;
    std::atomic<int> closes{0};
    std::vector<std::shared_ptr<InMemoryUdpFlow>> flows;
    std::vector<std::shared_ptr<UDPRelay>> running;
    for (int i = 0; i < relays; ++i) {
        flows.push_back(std::make_shared<InMemoryUdpFlow>(InMemoryFlowOptions{}));
        running.push_back(UDPRelay::make(flows.back(), shaper, "app", log, i % 2 == 0,
                                         [&](FlowRelay&) { ++closes; }));
        running.back()->start();
    }

    const HostEndpoint endpoint{"127.0.0.1", std::to_string(port)};
    std::vector<std::thread> apps;
    for (int i = 0; i < relays; ++i)
        apps.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                if (!flows[i]->appSend({{Bytes(100, 1), endpoint}, {Bytes(50, 2), endpoint}}))
                    return; // closed under us
                flows[i]->appReceive(1, 1);
                if (i == 0 && round == 5)
                    running[i]->queue().async(
                        [&] { running[0]->close(std::nullopt, std::nullopt, false); });
            }
            flows[i]->appFinishSending();
        });
    std::thread lister([&] {
        for (int i = 0; i < 50; ++i) {
            log->connections(shaper->ruleID(), MonotonicClock::now());
            shaper->stats(MonotonicClock::now());
        }
    });
    for (auto& app : apps)
        app.join();
    lister.join();
    for (auto& flow : flows)
        EXPECT_TRUE(flow->waitUntilClosed());
    for (auto& relay : running)
        relay->queue().sync([] {});
    EXPECT_EQ(closes, relays);
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).activeFlows, 0);
    EXPECT_GT(shaper->stats(MonotonicClock::now()).bytesDownloaded, 0u);
}
