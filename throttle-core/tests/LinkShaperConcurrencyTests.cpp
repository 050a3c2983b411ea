#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

using namespace tardigon;

TEST(BandwidthPacerConcurrency, ConcurrentBookingsAllCount) {
    BandwidthPacer pacer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                pacer.reserve(125, 1, 0);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(pacer.backlog(0), 4000.0);
}

TEST(LinkShaperConcurrency, ManyFlowsWhileTheEngineUpdates) {
    // A thread-safe uniform source: the walk's hash over a shared counter.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    LinkShaper shaper(UUID::random(), ThrottleProfile::defaultProfile(), std::nullopt, std::nullopt,
                      MonotonicClock::now(),
                      [counter] { return randomWalkValue(counter->fetch_add(1), 11); });

    const NetworkConditions fast{50000, 50000, 10, 5, 5};
    const ThrottleProfile profiles[] = {
        ThrottleProfile::defaultProfile(),
        {ConstantShape{fast}},
        {TimelineShape{{{0.01, fast, true}, {0.01, NetworkConditions{0, 0, 0, 0, 0}, false}},
                       true}},
        {WaveShape{NetworkConditions::presets()[6].conditions, fast, 0.05, WaveForm::sine}},
    };
    const std::optional<FailureMode> failures[] = {
        std::nullopt,
        FailureMode{FailureMode::NoResponse{}},
        FailureMode{FailureMode::Outages{0.01, 0.01}},
        FailureMode{FailureMode::RefuseConnections{50}},
        FailureMode{FailureMode::DropConnections{0.02}},
    };

    std::atomic<bool> done{false};
    std::thread engine([&] {
        for (std::size_t i = 0; !done.load(); ++i) {
            double now = MonotonicClock::now();
            shaper.update(profiles[i % std::size(profiles)], now);
            shaper.update(failures[i % std::size(failures)], now);
            if (i % 3 == 0)
                shaper.deactivate();
            if (i % 5 == 0)
                shaper.update(HostFilter{HostFilter::Mode::only, {"example.com"}});
            if (i % 7 == 0)
                shaper.update(std::optional<HostFilter>{});
            if (i % 11 == 0)
                shaper.resetFailureCounters();
            (void)shaper.stats(now);
        }
    });

    std::atomic<std::uint64_t> uploaded{0}, downloaded{0};
    std::vector<std::thread> relays;
    for (int t = 0; t < 8; ++t)
        relays.emplace_back([&, t] {
            std::uint64_t up = 0, down = 0;
            for (int flow = 0; flow < 40; ++flow) {
                shaper.flowStarted();
                double openedAt = MonotonicClock::now();
                if (shaper.shouldRefuseNewFlow(openedAt))
                    (void)shaper.refusalDelay(openedAt);
                (void)shaper.refusesAsUnreachable();
                for (int k = 0; k < 200; ++k) {
                    double now = MonotonicClock::now();
                    auto direction =
                        (k + t) % 2 ? TrafficDirection::upload : TrafficDirection::download;
                    std::int64_t bytes =
                        std::min<std::int64_t>(shaper.sliceSize(direction, now), 1500);
                    auto decision = shaper.schedule(bytes, direction, k % 3 == 0, now);
                    if (decision.asDeliver()) {
                        shaper.recordDelivered(bytes, direction);
                        (direction == TrafficDirection::upload ? up : down) += bytes;
                    }
                }
                double now = MonotonicClock::now();
                (void)shaper.covers("api.example.com");
                if (shaper.cutReason(openedAt, now))
                    shaper.recordFailedConnection();
                (void)shaper.isOffline(now);
                shaper.flowEnded();
            }
            uploaded += up;
            downloaded += down;
        });
    for (auto& r : relays)
        r.join();
    done = true;
    engine.join();

    RuleStats stats = shaper.stats(MonotonicClock::now());
    EXPECT_EQ(stats.bytesUploaded, uploaded.load());
    EXPECT_EQ(stats.bytesDownloaded, downloaded.load());
    EXPECT_GT(stats.bytesUploaded + stats.bytesDownloaded, 0u);
    EXPECT_EQ(stats.activeFlows, 0);
}
