#include "connections/ConnectionLog.h"

#include <deque>
#include <memory>

#include <gtest/gtest.h>

namespace tardigon {
namespace {

const UUID ruleA = *UUID::fromString("00000000-0000-0000-0000-00000000000A");
const UUID ruleB = *UUID::fromString("00000000-0000-0000-0000-00000000000B");

std::shared_ptr<ConnectionRecord> openTCP(ConnectionLog& log, const UUID& rule,
                                          const std::string& host, double now) {
    return log.open(rule, host, "443", Transport::tcp, now);
}

TEST(ConnectionLog, SnapshotOfAnOpenAndAClosedRecord) {
    ConnectionLog log;
    auto record = openTCP(log, ruleA, "example.com", 4);
    auto listed = log.connections(ruleA, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, record->id());
    EXPECT_EQ(listed[0].ruleID, ruleA);
    EXPECT_EQ(listed[0].host, "example.com");
    EXPECT_EQ(listed[0].port, "443");
    EXPECT_EQ(listed[0].duration, 6);
    EXPECT_EQ(listed[0].bytesUploaded, 0u);
    EXPECT_EQ(listed[0].bytesDownloaded, 0u);
    EXPECT_FALSE(listed[0].outcome);
    EXPECT_FALSE(listed[0].failed);

    record->add(100, TrafficDirection::upload);
    record->add(50, TrafficDirection::download);
    record->add(-7, TrafficDirection::download);
    record->updateDetails([](ConnectionDetails& details) { details.tlsVersion = "TLS 1.3"; });
    record->close("Closed by the server", true, 10);
    record->close("Cut off by outage", false, 12);

    listed = log.connections(ruleA, 20);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].bytesUploaded, 100u);
    EXPECT_EQ(listed[0].bytesDownloaded, 50u);
    EXPECT_EQ(listed[0].duration, 6);
    EXPECT_EQ(listed[0].outcome, "Closed by the server");
    EXPECT_TRUE(listed[0].failed);
    EXPECT_EQ(listed[0].details.tlsVersion, "TLS 1.3");

    auto hosts = log.activity(ruleA, 20).hosts;
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0], (HostActivity{"example.com", 1, 0, 1, 100, 50, 10}));
}

TEST(ConnectionLog, HostTotalsJoinClosedAndOpenConnections) {
    ConnectionLog log;
    auto first = openTCP(log, ruleA, "api.example.com", 1);
    first->add(10, TrafficDirection::upload);
    first->close("Failed", true, 10);
    auto second = openTCP(log, ruleA, "api.example.com", 2);
    second->add(20, TrafficDirection::download);
    second->close("Closed", false, 15);

    EXPECT_EQ(log.activity(ruleA, 20).hosts,
              (std::vector<HostActivity>{{"api.example.com", 2, 0, 1, 10, 20, 5}}));

    auto third = openTCP(log, ruleA, "api.example.com", 18);
    third->add(5, TrafficDirection::upload);
    third->add(7, TrafficDirection::download);
    auto activity = log.activity(ruleA, 20);
    EXPECT_EQ(activity.hosts, (std::vector<HostActivity>{{"api.example.com", 3, 1, 1, 15, 27, 0}}));
    EXPECT_EQ(activity.connections.size(), 3u);
    EXPECT_TRUE(activity.connections[0].isOpen());

    // A host with only open connections.
    openTCP(log, ruleB, "cdn.example.com", 19);
    EXPECT_EQ(log.activity(ruleB, 20).hosts,
              (std::vector<HostActivity>{{"cdn.example.com", 1, 1, 0, 0, 0, 0}}));
}

TEST(ConnectionLog, HostsListRecentFirstThenByName) {
    ConnectionLog log;
    openTCP(log, ruleA, "b.example", 0)->close("Closed", false, 5);
    openTCP(log, ruleA, "a.example", 0)->close("Closed", false, 5);
    openTCP(log, ruleA, "c.example", 0)->close("Closed", false, 8);
    auto openD = openTCP(log, ruleA, "d.example", 9);
    auto openE = openTCP(log, ruleA, "e.example", 9);
    std::vector<std::string> order;
    for (const auto& host : log.activity(ruleA, 10).hosts)
        order.push_back(host.host);
    EXPECT_EQ(order, (std::vector<std::string>{"d.example", "e.example", "c.example", "a.example",
                                               "b.example"}));
}

TEST(ConnectionLog, ListsOpenFirstThenClosedEachMostRecentlyOpenedFirst) {
    ConnectionLog log;
    std::vector<std::shared_ptr<ConnectionRecord>> records;
    for (int i = 0; i < 5; ++i)
        records.push_back(openTCP(log, ruleA, "h" + std::to_string(i), i));
    openTCP(log, ruleB, "other", 0);
    records[3]->close("Closed", false, 10);
    records[0]->close("Closed", false, 20); // closing times play no part in the order
    records[1]->close("Closed", false, 5);

    std::vector<std::string> order;
    for (const auto& info : log.connections(ruleA, 30))
        order.push_back(info.host);
    EXPECT_EQ(order, (std::vector<std::string>{"h4", "h2", "h3", "h1", "h0"}));
}

TEST(ConnectionLog, PrunesClosedRecordsByAgeAndCount) {
    ConnectionLog log;
    openTCP(log, ruleA, "old", 0)->close("Closed", false, 0);
    auto stillOpen = openTCP(log, ruleA, "open", 0);
    EXPECT_EQ(log.connections(ruleA, 300).size(), 2u);
    EXPECT_EQ(log.connections(ruleA, 300.5).size(), 1u);
    EXPECT_EQ(log.connections(ruleA, 10000).size(), 1u);
    // The pruned host stays in the totals.
    auto hosts = log.activity(ruleA, 10000).hosts;
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[1].host, "old");
    EXPECT_EQ(hosts[1].connections, 1);

    ConnectionLog counted;
    std::vector<std::shared_ptr<ConnectionRecord>> open;
    openTCP(counted, ruleB, "first", 0)->close("Closed", false, 100);
    for (int i = 0; i < 500; ++i) {
        open.push_back(openTCP(counted, ruleA, "open", 1));
        auto record = openTCP(counted, ruleA, "closed", 1);
        record->close("Closed", false, 2);
    }
    EXPECT_EQ(counted.connections(ruleA, 10).size(), 1000u);
    EXPECT_TRUE(counted.connections(ruleB, 10).empty());
}

// Nobody lists while many short flows come and go: closed records must still be let go.
TEST(ConnectionLog, ClosedRecordsAreReleasedWithoutListing) {
    ConnectionLog log;
    std::deque<std::weak_ptr<ConnectionRecord>> recent;
    auto longLived = openTCP(log, ruleA, "long", 0);
    for (int i = 0; i < 20000; ++i) {
        double now = i * 0.001;
        auto record = log.open(ruleA, "dns", "53", Transport::udp, now);
        record->add(60, TrafficDirection::upload);
        record->close("Closed", false, now);
        recent.push_back(record);
        if (recent.size() > ConnectionLog::maximumClosed) {
            ASSERT_TRUE(recent.front().expired()) << "record " << i - 500 << " still kept";
            recent.pop_front();
        }
    }
    // Closing a record also drops those past the retention.
    auto last = recent.back();
    openTCP(log, ruleB, "later", 1000)->close("Closed", false, 1000);
    EXPECT_TRUE(last.expired());
    EXPECT_EQ(log.connections(ruleA, 1000).size(), 1u);
    EXPECT_EQ(log.activity(ruleA, 1000).hosts[1].connections, 20000);
}

TEST(ConnectionLog, ClearForgetsClosedRecordsAndTotalsOfOneRule) {
    ConnectionLog log;
    openTCP(log, ruleA, "a.example", 0)->close("Closed", true, 1);
    auto stillOpen = openTCP(log, ruleA, "a.example", 0);
    stillOpen->add(3, TrafficDirection::upload);
    openTCP(log, ruleB, "b.example", 0)->close("Closed", false, 1);

    log.clear(ruleA);
    auto activity = log.activity(ruleA, 5);
    ASSERT_EQ(activity.connections.size(), 1u);
    EXPECT_TRUE(activity.connections[0].isOpen());
    EXPECT_EQ(activity.hosts, (std::vector<HostActivity>{{"a.example", 1, 1, 0, 3, 0, 0}}));
    EXPECT_EQ(log.activity(ruleB, 5).hosts.size(), 1u);
    EXPECT_EQ(log.connections(ruleB, 5).size(), 1u);

    // The open one starts new totals when it closes.
    stillOpen->close("Closed", false, 6);
    EXPECT_EQ(log.activity(ruleA, 8).hosts,
              (std::vector<HostActivity>{{"a.example", 1, 0, 0, 3, 0, 2}}));
}

TEST(ConnectionLog, DestinationChangedBeforeCloseCountsUnderTheNewHost) {
    ConnectionLog log;
    auto record = log.open(ruleA, "203.0.113.7", "443", Transport::tcp, 0);
    record->setDestination("api.example.com", "8443");
    EXPECT_EQ(log.connections(ruleA, 1)[0].port, "8443");
    record->close("Closed", false, 2);
    auto hosts = log.activity(ruleA, 3).hosts;
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].host, "api.example.com");
}

TEST(ConnectionLog, RecordOutlivesItsLog) {
    std::shared_ptr<ConnectionRecord> record;
    {
        ConnectionLog log;
        record = openTCP(log, ruleA, "example.com", 0);
    }
    record->add(1, TrafficDirection::upload);
    record->close("Closed", false, 1);
    EXPECT_EQ(record->info(5).outcome, "Closed");
    EXPECT_EQ(record->info(5).duration, 1);
}

TEST(ConnectionLog, UnknownRuleHasNothing) {
    ConnectionLog log;
    openTCP(log, ruleA, "example.com", 0);
    EXPECT_TRUE(log.connections(ruleB, 1).empty());
    EXPECT_EQ(log.activity(ruleB, 1), ConnectionActivity{});
}

} // namespace
} // namespace tardigon
