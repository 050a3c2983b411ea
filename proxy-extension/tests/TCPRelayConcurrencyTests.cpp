// Several relays at once on the shared pool, sharing one shaper and one connection log, while
// the engine changes the shaper's conditions and lists the log from other threads.

#include <gtest/gtest.h>

#include <thread>

#include "TCPRelay.h"
#include "platform/memory/InMemoryFlows.h"
#include "platform/tests/TestNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

using namespace tardigon;

TEST(TCPRelayConcurrency, RelaysSharingAShaperAndALogMoveEveryByte) {
    constexpr int relays = 6;
    const std::string reply(200 << 10, 'r');
    std::vector<std::unique_ptr<testnet::TcpServer>> servers;
    for (int i = 0; i < relays; ++i)
        servers.push_back(std::make_unique<testnet::TcpServer>([&](int fd) {
            std::string request = testnet::readAll(fd);
            testnet::writeAll(fd, request + reply);
        }));

    NetworkConditions conditions;
    conditions.downloadKbps = 40000;
    conditions.latencyMs = 20;
    conditions.jitterMs = 10;
    auto shaper = std::make_shared<LinkShaper>(
        UUID::random(), ThrottleProfile{ConstantShape{conditions}}, std::nullopt, std::nullopt,
        MonotonicClock::now(), [] { return 0.5; });
    auto log = std::make_shared<ConnectionLog>();
    testnet::Inbox<int> closes;
    std::vector<std::shared_ptr<InMemoryTcpFlow>> flows;
    std::vector<std::shared_ptr<TCPRelay>> kept;
    for (int i = 0; i < relays; ++i) {
        InMemoryFlowOptions options;
        options.remoteHostname = "host" + std::to_string(i) + ".example.test";
        options.remoteEndpoint = HostEndpoint{"127.0.0.1", std::to_string(servers[i]->port())};
        flows.push_back(std::make_shared<InMemoryTcpFlow>(options));
        kept.push_back(TCPRelay::make(flows.back(), {RuleChoice::Chosen{shaper}}, "app", log,
                                      [&closes, i](FlowRelay&) { closes.put(i); }));
    }
    std::thread engine([&] {
        for (int round = 0; closes.now().size() < static_cast<std::size_t>(relays) && round < 2000;
             ++round) {
            auto changed = conditions;
            changed.downloadKbps = round % 2 ? 40000 : 60000;
            shaper->update(ThrottleProfile{ConstantShape{changed}}, MonotonicClock::now());
            log->connections(shaper->ruleID(), MonotonicClock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (auto& relay : kept)
        relay->start();
    std::vector<std::thread> apps;
    for (int i = 0; i < relays; ++i)
        apps.emplace_back([&, i] {
            flows[i]->appSend("request " + std::to_string(i));
            flows[i]->appFinishSending();
            tardigon::Bytes got = flows[i]->appReceiveToEnd(30);
            EXPECT_EQ(std::string(got.begin(), got.end()), "request " + std::to_string(i) + reply);
        });
    for (auto& app : apps)
        app.join();
    EXPECT_EQ(closes.waitFor(relays, 30).size(), static_cast<std::size_t>(relays));
    engine.join();
    auto records = log->connections(shaper->ruleID(), MonotonicClock::now());
    ASSERT_EQ(records.size(), static_cast<std::size_t>(relays));
    for (const auto& record : records)
        EXPECT_EQ(record.outcome, "Closed");
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).activeFlows, 0);
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).bytesDownloaded,
              static_cast<std::uint64_t>(relays) * (reply.size() + 9));
}
