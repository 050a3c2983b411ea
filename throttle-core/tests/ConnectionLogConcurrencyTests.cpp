#include "connections/ConnectionLog.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tardigon {
namespace {

// Relays open, feed and close records on their own threads while the provider lists activity;
// every byte fed must reach the per-host totals exactly once.
TEST(ConnectionLogConcurrency, TotalsEqualWhatWasFedWhileActivityIsListed) {
    constexpr int threadCount = 32;
    constexpr int recordCount = 100000;
    constexpr int hostCount = 7;
    const UUID rule = UUID::random();
    ConnectionLog log;

    std::atomic<int> nextRecord{0};
    std::atomic<bool> feeding{true};
    std::atomic<double> clock{0};

    std::thread lister([&] {
        while (feeding.load()) {
            auto activity = log.activity(rule, clock.load());
            // A connection closing while we list is counted once: as open or in the totals.
            long long counted = 0;
            for (const auto& host : activity.hosts) {
                EXPECT_LE(host.openConnections, host.connections);
                counted += host.connections;
            }
            EXPECT_LE(counted, nextRecord.load());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::vector<std::thread> relays;
    for (int t = 0; t < threadCount; ++t) {
        relays.emplace_back([&] {
            for (int i = nextRecord++; i < recordCount; i = nextRecord++) {
                double now = clock.fetch_add(0.0001);
                std::string host = "host" + std::to_string(i % hostCount) + ".example";
                auto record = log.open(rule, host, "443", Transport::tcp, now);
                record->add(i % 1000, TrafficDirection::upload);
                record->updateDetails([](ConnectionDetails& d) { d.httpStatus = "200 OK"; });
                record->add(2 * (i % 1000), TrafficDirection::download);
                record->close("Closed", i % 10 == 0, now);
            }
        });
    }
    for (auto& relay : relays)
        relay.join();
    feeding = false;
    lister.join();

    std::map<std::string, HostActivity> expected;
    for (int i = 0; i < recordCount; ++i) {
        auto& host = expected["host" + std::to_string(i % hostCount) + ".example"];
        host.connections += 1;
        host.failedConnections += i % 10 == 0 ? 1 : 0;
        host.bytesUploaded += i % 1000;
        host.bytesDownloaded += 2 * (i % 1000);
    }
    auto activity = log.activity(rule, clock.load());
    ASSERT_EQ(activity.hosts.size(), expected.size());
    for (const auto& host : activity.hosts) {
        const auto& want = expected.at(host.host);
        EXPECT_EQ(host.connections, want.connections) << host.host;
        EXPECT_EQ(host.failedConnections, want.failedConnections) << host.host;
        EXPECT_EQ(host.openConnections, 0) << host.host;
        EXPECT_EQ(host.bytesUploaded, want.bytesUploaded) << host.host;
        EXPECT_EQ(host.bytesDownloaded, want.bytesDownloaded) << host.host;
    }
    EXPECT_LE(activity.connections.size(), ConnectionLog::maximumClosed);
}

} // namespace
} // namespace tardigon
