#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <random>

#include "shaping/LinkShaper.h"
#include "shaping/OrderedDelivery.h"

using namespace tardigon;

namespace {

const auto up = TrafficDirection::upload;
const auto down = TrafficDirection::download;

// Random draws given in advance; 0.5 once they run out (no jitter shift, no loss below 50 %).
struct Draws {
    std::shared_ptr<std::deque<double>> queue = std::make_shared<std::deque<double>>();
    LinkShaper::RandomSource source() const {
        return [q = queue] {
            if (q->empty())
                return 0.5;
            double r = q->front();
            q->pop_front();
            return r;
        };
    }
    void push(std::initializer_list<double> values) { queue->insert(queue->end(), values); }
};

ThrottleProfile constant(NetworkConditions c) {
    return {ConstantShape{c}};
}
NetworkConditions link(std::optional<double> down, std::optional<double> up, double latency = 0,
                       double jitter = 0, double loss = 0) {
    return {down, up, latency, jitter, loss};
}

struct Fixture {
    Draws draws;
    std::unique_ptr<LinkShaper> shaper;
    explicit Fixture(NetworkConditions c, std::optional<FailureMode> failure = std::nullopt,
                     std::optional<HostFilter> hosts = std::nullopt, double startedAt = 0) {
        shaper = std::make_unique<LinkShaper>(UUID(), constant(c), failure, hosts, startedAt,
                                              draws.source());
    }
};

} // namespace

TEST(LinkShaper, SliceSizeIsFiftyMillisecondsOfData) {
    struct Case {
        std::optional<double> kbps;
        std::int64_t bytes;
    } cases[] = {{780, 4875},
                 {330, 2062},
                 {240, 1500},
                 {100, 625},
                 {1, 512},
                 {0, 512},
                 {-50, 512},
                 {10000, 62500},
                 {50000, 65536},
                 {1e300, 65536},
                 {std::numeric_limits<double>::infinity(), 65536},
                 {std::nan(""), 512},
                 {std::nullopt, 65536}};
    for (const auto& c : cases) {
        Fixture f(link(c.kbps, 780));
        EXPECT_EQ(f.shaper->sliceSize(down, 0), c.bytes) << c.kbps.value_or(-1);
        EXPECT_EQ(f.shaper->sliceSize(up, 0), 4875);
    }
}

TEST(LinkShaper, DelayIsHalfTheLatencyPlusJitterShare) {
    struct Case {
        double latency, jitter, draw, deliverAt;
    } cases[] = {
        {200, 0, 0.5, 10.1},      {200, 0, 0.0, 10.1},
        {200, 100, 0.0, 10.05},   {200, 100, 0.5, 10.1},
        {200, 100, 0.75, 10.125}, {0, 100, 0.0, 10.0}, // never below the pacer time
    };
    for (const auto& c : cases) {
        Fixture f(link(std::nullopt, std::nullopt, c.latency, c.jitter));
        f.draws.push({c.draw});
        auto d = f.shaper->schedule(1000, down, false, 10);
        ASSERT_TRUE(d.asDeliver());
        EXPECT_NEAR(d.asDeliver()->deliverAt, c.deliverAt, 1e-12)
            << c.latency << "/" << c.jitter << "/" << c.draw;
        EXPECT_EQ(d.asDeliver()->resumeAt, 10);
    }
    // With a bandwidth the delay comes on top of the slice's own time on the link.
    Fixture f(link(100, 100, 200));
    EXPECT_EQ(f.shaper->schedule(12500, up, false, 10), ShapingDecision::deliver(11.1, 11));
}

TEST(LinkShaper, LossRetransmitsStreamsAndDropsDatagrams) {
    struct Case {
        double latency;
        bool datagram;
        double lossDraw;
        ShapingDecision expected;
        std::uint64_t dropped;
    } cases[] = {
        // 12500 bytes at 100 kbps leave the pacer at 11; half the latency is added after that.
        {50, false, 0.05, ShapingDecision::deliver(11.025 + 0.2, 11), 0},
        {1000, false, 0.05, ShapingDecision::deliver(11.5 + 1.0, 11), 0},
        {50, false, 0.5, ShapingDecision::deliver(11.025, 11), 0},
        {50, true, 0.05, ShapingDecision::drop(11), 1},
        {50, true, 0.5, ShapingDecision::deliver(11.025, 11), 0},
    };
    for (const auto& c : cases) {
        Fixture f(link(100, 100, c.latency, 0, 10));
        f.draws.push({0.5, c.lossDraw});
        auto d = f.shaper->schedule(12500, down, c.datagram, 10);
        if (auto* deliver = d.asDeliver()) {
            ASSERT_TRUE(c.expected.asDeliver()) << c.latency;
            EXPECT_NEAR(deliver->deliverAt, c.expected.asDeliver()->deliverAt, 1e-12) << c.latency;
            EXPECT_EQ(deliver->resumeAt, c.expected.asDeliver()->resumeAt);
        } else {
            EXPECT_EQ(d, c.expected) << c.latency;
        }
        EXPECT_EQ(f.shaper->stats(10).droppedDatagrams, c.dropped);
        EXPECT_TRUE(f.draws.queue->empty()) << "both draws taken";
    }
}

TEST(LinkShaper, NothingPassesWithoutBandwidth) {
    Fixture f(link(0, 1000));
    EXPECT_EQ(f.shaper->schedule(100, down, false, 5), ShapingDecision::blocked(5.1));
    EXPECT_EQ(f.shaper->schedule(100, down, true, 5), ShapingDecision::drop(5));
    EXPECT_EQ(f.shaper->stats(5).droppedDatagrams, 1u);
    EXPECT_TRUE(f.shaper->schedule(100, up, true, 5).asDeliver());
}

TEST(LinkShaper, DatagramBacklogLimit) {
    // 10 kbps: 1250 bytes take one second on the link, 1263 bytes 1.0104 s.
    for (auto [booked, passes] : {std::pair{1250, true}, std::pair{1263, false}}) {
        Fixture f(link(10, 10));
        ASSERT_TRUE(f.shaper->schedule(booked, up, false, 0).asDeliver());
        auto d = f.shaper->schedule(10, up, true, 0);
        EXPECT_EQ(d.asDeliver() != nullptr, passes) << booked;
        if (!passes) {
            EXPECT_EQ(d, ShapingDecision::drop(0));
        }
    }
}

TEST(LinkShaper, NoResponseStopsOnlyTheDownloadDirection) {
    Fixture f(link(std::nullopt, std::nullopt, 200), FailureMode{FailureMode::NoResponse{}});
    EXPECT_EQ(f.shaper->schedule(100, up, false, 10), ShapingDecision::deliver(10.1, 10));
    EXPECT_EQ(f.shaper->schedule(100, down, false, 10), ShapingDecision::blocked(10.1));
    EXPECT_EQ(f.shaper->schedule(100, down, true, 10), ShapingDecision::drop(10));
    EXPECT_EQ(f.shaper->stats(10).droppedDatagrams, 1u);
    f.shaper->deactivate();
    EXPECT_EQ(f.shaper->schedule(100, down, false, 10), ShapingDecision::deliver(10, 10));
}

TEST(LinkShaper, OutagesHoldBothDirections) {
    // Online 10 s, offline 5 s, counted from when the failure took effect (here 100).
    Fixture f(link(std::nullopt, std::nullopt), FailureMode{FailureMode::Outages{10, 5}},
              std::nullopt, 100);
    struct Case {
        double now;
        bool offline;
    } cases[] = {{100, false},  {109.9, false}, {110, true},
                 {114.9, true}, {115, false},   {125, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(f.shaper->isOffline(c.now), c.offline) << c.now;
        for (auto direction : {up, down}) {
            auto stream = f.shaper->schedule(10, direction, false, c.now);
            EXPECT_EQ(stream, c.offline ? ShapingDecision::blocked(c.now + 0.1)
                                        : ShapingDecision::deliver(c.now, c.now))
                << c.now;
            EXPECT_EQ(f.shaper->schedule(10, direction, true, c.now).asDrop() != nullptr,
                      c.offline);
        }
        EXPECT_EQ(f.shaper->cutReason(100, c.now),
                  c.offline ? std::optional<std::string>("Cut off by outage") : std::nullopt);
    }
    EXPECT_EQ(f.shaper->stats(125).isOffline, true);
    // The failure clock restarts with a new failure mode.
    f.shaper->update(FailureMode{FailureMode::Outages{10, 5}}, 124);
    EXPECT_FALSE(f.shaper->isOffline(125));
    f.shaper->deactivate();
    EXPECT_FALSE(f.shaper->isOffline(135));
}

TEST(LinkShaper, LeavesAStreamAloneOnlyWhenNothingActsOnItsBytes) {
    struct Case {
        const char* name;
        NetworkConditions conditions;
        std::optional<FailureMode> failure;
        bool upAlone, downAlone;
    } cases[] = {
        {"unrestricted", link(std::nullopt, std::nullopt), std::nullopt, true, true},
        {"download rate", link(1000, std::nullopt), std::nullopt, true, false},
        {"upload rate", link(std::nullopt, 1000), std::nullopt, false, true},
        {"zero rate", link(0.0, 0.0), std::nullopt, false, false},
        {"latency", link(std::nullopt, std::nullopt, 20), std::nullopt, false, false},
        {"jitter", link(std::nullopt, std::nullopt, 0, 5), std::nullopt, false, false},
        {"loss", link(std::nullopt, std::nullopt, 0, 0, 1), std::nullopt, false, false},
        {"no response", link(std::nullopt, std::nullopt), FailureMode{FailureMode::NoResponse{}},
         true, false},
        {"outage now", link(std::nullopt, std::nullopt), FailureMode{FailureMode::Outages{0, 5}},
         false, false},
        {"outage later", link(std::nullopt, std::nullopt), FailureMode{FailureMode::Outages{10, 5}},
         true, true},
    };
    for (const auto& c : cases) {
        Fixture f(c.conditions, c.failure);
        EXPECT_EQ(f.shaper->leavesStreamAlone(up, 1), c.upAlone) << c.name;
        EXPECT_EQ(f.shaper->leavesStreamAlone(down, 1), c.downAlone) << c.name;
        f.shaper->deactivate();
        EXPECT_TRUE(f.shaper->leavesStreamAlone(up, 1) && f.shaper->leavesStreamAlone(down, 1))
            << c.name;
    }
    // A profile that changes over time is judged at the moment asked.
    ThrottleProfile profile{TimelineShape{
        {{10, link(std::nullopt, std::nullopt), false}, {10, link(100, 100), false}}, false}};
    LinkShaper shaper(UUID(), profile, std::nullopt, std::nullopt, 0, [] { return 0.5; });
    EXPECT_TRUE(shaper.leavesStreamAlone(down, 5));
    EXPECT_FALSE(shaper.leavesStreamAlone(down, 15));
}

TEST(LinkShaper, RefusalsComeInABurstThenFourASecond) {
    Fixture f(link(std::nullopt, std::nullopt), FailureMode::airplane());
    std::vector<double> waits;
    for (int i = 0; i < 44; ++i)
        waits.push_back(f.shaper->refusalDelay(100));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(waits[i], 0) << i;
    EXPECT_EQ(waits[8], 0.25);
    EXPECT_EQ(waits[9], 0.5);
    EXPECT_EQ(waits[38], 7.75);
    EXPECT_EQ(waits[39], 8); // the ceiling
    EXPECT_EQ(waits[43], 8);
    // After a quiet spell the burst is available again.
    EXPECT_EQ(f.shaper->refusalDelay(200), 0);
}

TEST(LinkShaper, RefusingNewFlows) {
    struct Case {
        std::optional<FailureMode> failure;
        double draw;
        bool refused;
    } cases[] = {
        {FailureMode::airplane(), 0.999, true},
        {FailureMode{FailureMode::RefuseConnections{0}}, 0.0, false},
        {FailureMode{FailureMode::RefuseConnections{30}}, 0.29, true},
        {FailureMode{FailureMode::RefuseConnections{30}}, 0.3, false},
        {FailureMode{FailureMode::Outages{0, 5}}, 0.5, true},
        {FailureMode{FailureMode::Outages{5, 5}}, 0.5, false},
        {FailureMode{FailureMode::NoResponse{}}, 0.0, false},
        {FailureMode{FailureMode::DropConnections{1}}, 0.0, false},
        {std::nullopt, 0.0, false},
    };
    for (const auto& c : cases) {
        Fixture f(link(std::nullopt, std::nullopt), c.failure);
        for (int i = 0; i < 3; ++i) {
            f.draws.push({c.draw});
            EXPECT_EQ(f.shaper->shouldRefuseNewFlow(1), c.refused) << c.draw;
        }
        EXPECT_EQ(f.shaper->stats(1).failedConnections, c.refused ? 3u : 0u);
        f.shaper->deactivate();
        EXPECT_FALSE(f.shaper->shouldRefuseNewFlow(1));
    }
}

TEST(LinkShaper, RefusesAsUnreachable) {
    struct Case {
        std::optional<FailureMode> failure;
        bool unreachable;
    } cases[] = {
        {FailureMode::airplane(), true},
        {FailureMode{FailureMode::RefuseConnections{99}}, false},
        {FailureMode{FailureMode::Outages{1, 0}}, true},
        {FailureMode{FailureMode::NoResponse{}}, false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        Fixture f(link(std::nullopt, std::nullopt), c.failure);
        EXPECT_EQ(f.shaper->refusesAsUnreachable(), c.unreachable);
        f.shaper->deactivate(); // not consulted
        EXPECT_EQ(f.shaper->refusesAsUnreachable(), c.unreachable);
    }
}

TEST(LinkShaper, CutReasons) {
    const double inf = std::numeric_limits<double>::infinity();
    using R = std::optional<std::string>;
    struct Case {
        FailureMode failure;
        double openedAt, now;
        R reason;
    } cases[] = {
        {FailureMode::DropConnections{30}, 0, 29.9, std::nullopt},
        {FailureMode::DropConnections{30}, 0, 30, "Cut off after 30 s"},
        {FailureMode::DropConnections{2.5}, 0, 2.5, "Cut off after 3 s"},
        {FailureMode::DropConnections{0.4}, 0, 0.4, "Cut off after 0 s"},
        {FailureMode::DropConnections{-2.5}, 0, 0, "Cut off after -3 s"},
        {FailureMode::DropConnections{1e300}, -inf, 0, "Cut off after 1e+300 s"},
        {FailureMode::DropConnections{inf}, -inf, inf, "Cut off after inf s"},
        {FailureMode::DropConnections{std::nan("")}, 0, 1e9, std::nullopt},
        // The failure took effect at 50.
        {FailureMode::RefuseConnections{10}, 40, 60, "Reset so the app reconnects"},
        {FailureMode::RefuseConnections{10}, 50, 60, std::nullopt},
        {FailureMode::RefuseConnections{10}, 55, 60, std::nullopt},
        {FailureMode::NoResponse{}, 0, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f(link(std::nullopt, std::nullopt), c.failure, std::nullopt, 50);
        EXPECT_EQ(f.shaper->cutReason(c.openedAt, c.now), c.reason) << encodeText(c.failure);
        f.shaper->deactivate();
        EXPECT_EQ(f.shaper->cutReason(c.openedAt, c.now), std::nullopt);
    }
    Fixture none(link(std::nullopt, std::nullopt));
    EXPECT_EQ(none.shaper->cutReason(0, 1e9), std::nullopt);
}

TEST(LinkShaper, HostCoverageFollowsTheFilterEvenWhenInactive) {
    Fixture f(link(std::nullopt, std::nullopt), std::nullopt,
              HostFilter{HostFilter::Mode::only, {"example.com"}});
    EXPECT_TRUE(f.shaper->covers("api.example.com"));
    EXPECT_FALSE(f.shaper->covers("example.org"));
    EXPECT_FALSE(f.shaper->covers(std::nullopt));
    f.shaper->deactivate();
    EXPECT_FALSE(f.shaper->covers("example.org"));
    f.shaper->update(std::optional<HostFilter>{});
    EXPECT_TRUE(f.shaper->covers(std::nullopt));
}

TEST(LinkShaper, StatisticsAndCounters) {
    const UUID id = UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value();
    LinkShaper shaper(id, constant(link(780, 330, 200)), FailureMode::airplane(), std::nullopt, 10,
                      [] { return 0.0; });
    shaper.flowStarted();
    shaper.flowStarted();
    shaper.flowEnded();
    shaper.recordDelivered(1000, up);
    shaper.recordDelivered(250, down);
    shaper.recordDelivered(-5, down); // never subtracts
    shaper.recordFailedConnection();
    shaper.schedule(10, down, true, 12);

    RuleStats expected{id, 5, link(780, 330, 200), 1000, 250, 1, 0, 1, false};
    EXPECT_EQ(shaper.stats(15), expected);

    // Inactive: unrestricted, counters kept, elapsed still from the last start.
    shaper.deactivate();
    expected.current = NetworkConditions::unrestricted();
    expected.elapsedSeconds = 20;
    EXPECT_EQ(shaper.stats(30), expected);
    shaper.shouldRefuseNewFlow(30);
    EXPECT_EQ(shaper.stats(30).failedConnections, 1u);

    // Updating the profile reactivates and restarts its clock; the counters survive.
    shaper.update(ThrottleProfile::defaultProfile(), 40);
    EXPECT_EQ(shaper.stats(41).elapsedSeconds, 1);
    EXPECT_EQ(shaper.stats(41).bytesUploaded, 1000u);
    shaper.resetFailureCounters();
    EXPECT_EQ(shaper.stats(41).failedConnections, 0u);
    EXPECT_EQ(shaper.stats(41).bytesUploaded, 1000u);

    shaper.flowEnded();
    shaper.flowEnded(); // never below 0
    EXPECT_EQ(shaper.stats(41).activeFlows, 0);
    shaper.flowStarted();
    EXPECT_EQ(shaper.stats(41).activeFlows, 1);
}

TEST(LinkShaper, ProfileIsEvaluatedFromItsStart) {
    // 10 s at 100 kbps, then unlimited.
    ThrottleProfile profile{TimelineShape{
        {{10, link(100, 100), false}, {10, link(std::nullopt, std::nullopt), false}}, false}};
    LinkShaper shaper(UUID(), profile, std::nullopt, std::nullopt, 1000, [] { return 0.5; });
    EXPECT_EQ(shaper.sliceSize(down, 1005), 625);
    EXPECT_EQ(shaper.sliceSize(down, 1010), 65536);
    EXPECT_EQ(shaper.conditions(990), link(100, 100)); // before the start counts as the start
    shaper.update(profile, 2000);
    EXPECT_EQ(shaper.sliceSize(down, 2005), 625);
}

namespace {

struct StreamRun {
    double finishedAt = 0; // when the last byte was handed over
    double extraDelay = 0; // sum of delays beyond half the latency
    std::int64_t slices = 0;
    std::int64_t delivered = 0;
    bool inOrder = true;       // handed over in order (through the relay's OrderedDelivery)
    bool shaperInOrder = true; // the shaper's own times never go backwards
};

// Sends `total` bytes in one direction on a virtual clock, the way a relay does.
StreamRun sendStream(LinkShaper& shaper, TrafficDirection direction, std::int64_t total,
                     double start, double halfLatency) {
    StreamRun run;
    OrderedDelivery line;
    double now = start;
    double lastHandOver = 0;
    double lastDeliverAt = 0;
    while (run.delivered < total) {
        std::int64_t slice = std::min(shaper.sliceSize(direction, now), total - run.delivered);
        auto decision = shaper.schedule(slice, direction, false, now);
        if (auto* blocked = decision.asBlocked()) {
            now = blocked->retryAt;
            continue;
        }
        auto* deliver = decision.asDeliver();
        if (!deliver) {
            ADD_FAILURE() << "a stream slice was dropped";
            return run;
        }
        double handOver = line.clamp(deliver->deliverAt);
        run.inOrder = run.inOrder && handOver >= lastHandOver;
        run.shaperInOrder = run.shaperInOrder && deliver->deliverAt >= lastDeliverAt;
        lastDeliverAt = deliver->deliverAt;
        lastHandOver = handOver;
        run.extraDelay += deliver->deliverAt - deliver->resumeAt - halfLatency;
        run.delivered += slice;
        shaper.recordDelivered(slice, direction);
        ++run.slices;
        now = deliver->resumeAt;
    }
    run.finishedAt = lastHandOver;
    return run;
}

} // namespace

TEST(LinkShaper, StreamArrivesAtTheConfiguredRate) {
    for (double kbps : {64.0, 780.0, 2000.0, 50000.0, 1000000.0}) {
        const double latency = 120, bytesPerSecond = kbps * 125, seconds = 20;
        const auto total = static_cast<std::int64_t>(bytesPerSecond * seconds);
        // Upload at half the download rate.
        LinkShaper shaper(UUID(), constant(link(kbps, kbps / 2, latency)), std::nullopt,
                          std::nullopt, 0, [] { return 0.5; });
        for (auto [direction, rate] :
             {std::pair{down, bytesPerSecond}, std::pair{up, bytesPerSecond / 2}}) {
            StreamRun run = sendStream(shaper, direction, total, 100, latency / 2000);
            double expected = 100 + total / rate + latency / 2000;
            EXPECT_EQ(run.delivered, total);
            EXPECT_TRUE(run.shaperInOrder);
            EXPECT_NEAR(run.finishedAt, expected, 0.01 * total / rate)
                << kbps << " " << rawValue(direction);
        }
        auto stats = shaper.stats(200);
        EXPECT_EQ(stats.bytesDownloaded, static_cast<std::uint64_t>(total));
        EXPECT_EQ(stats.bytesUploaded, static_cast<std::uint64_t>(total));
    }
}

TEST(LinkShaper, LossyStreamArrivesWholeInOrderAndLater) {
    for (double kbps : {64.0, 780.0, 2000.0, 50000.0, 1000000.0}) {
        const double latency = 120, bytesPerSecond = kbps * 125, seconds = 20;
        const auto total = static_cast<std::int64_t>(bytesPerSecond * seconds);
        auto rng = std::make_shared<std::mt19937_64>(static_cast<std::uint64_t>(kbps));
        LinkShaper lossy(UUID(), constant(link(kbps, kbps, latency, 0, 10)), std::nullopt,
                         std::nullopt, 0,
                         [rng] { return std::uniform_real_distribution<double>()(*rng); });
        StreamRun run = sendStream(lossy, down, total, 100, latency / 2000);
        double clean = 100 + total / bytesPerSecond + latency / 2000;
        EXPECT_EQ(run.delivered, total);
        // A lost slice is due after the ones sent behind it; the relay's line holds those back.
        EXPECT_FALSE(run.shaperInOrder);
        EXPECT_TRUE(run.inOrder);
        // Each lost slice costs exactly one retransmission delay on top of its normal time.
        double retransmissions = run.extraDelay / LinkShaper::minimumRetransmitDelay;
        EXPECT_NEAR(retransmissions, std::round(retransmissions), 1e-6);
        EXPECT_NEAR(retransmissions / run.slices, 0.10, 0.03) << kbps;
        EXPECT_GE(run.finishedAt, clean - 1e-9);
        EXPECT_LE(run.finishedAt, clean + LinkShaper::minimumRetransmitDelay + 1e-9);
        EXPECT_EQ(lossy.stats(200).droppedDatagrams, 0u);
    }
}
