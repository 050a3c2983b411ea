#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/FailureMode.h"
#include "model/HostFilter.h"
#include "model/NetworkConditions.h"
#include "model/RuleStats.h"
#include "model/ThrottleProfile.h"
#include "model/UUID.h"
#include "shaping/BandwidthPacer.h"
#include "shaping/ShapingDecision.h"

namespace tardigon {

// The live link of one enabled rule, shared by every flow of the rule's app: decides slice by
// slice and datagram by datagram when data may pass, applies the failure mode and counts what
// happened. All times are MonotonicClock seconds. Safe to call from any thread.
class LinkShaper {
public:
    // Uniform in [0, 1); called without any lock held, so it must be safe from any thread.
    using RandomSource = std::function<double()>;

    static constexpr double retryInterval = 0.1;
    static constexpr double minimumRetransmitDelay = 0.2;
    static constexpr double maximumDatagramBacklog = 1.0;
    static constexpr double refusalBurst = 8;
    static constexpr double refusalsPerSecond = 4;
    static constexpr double maximumRefusalDelay = 8.0;

    LinkShaper(UUID ruleID, ThrottleProfile profile, std::optional<FailureMode> failure,
               std::optional<HostFilter> hosts, double startedAt, RandomSource random);
    LinkShaper(const LinkShaper&) = delete;
    LinkShaper& operator=(const LinkShaper&) = delete;

    const UUID& ruleID() const { return ruleID_; }

    // Engine side.
    void update(ThrottleProfile profile, double now); // restarts the profile clock, reactivates
    void update(std::optional<FailureMode> failure, double now); // restarts the failure clock
    void update(std::optional<HostFilter> hosts);
    void deactivate(); // from now on nothing is shaped or failed
    void resetFailureCounters();
    RuleStats stats(double now) const;

    // Relay side.
    NetworkConditions conditions(double now) const;
    bool covers(std::optional<std::string_view> host) const;
    bool isOffline(double now) const;
    bool shouldRefuseNewFlow(double now);
    double refusalDelay(double now);
    bool refusesAsUnreachable() const;
    std::optional<std::string> cutReason(double openedAt, double now) const;
    void recordFailedConnection();
    std::int64_t sliceSize(TrafficDirection direction, double now) const;
    // Whether schedule() would, at `now`, hand a stream's bytes of `direction` on at once and
    // unchanged: no bandwidth, latency, jitter or loss, and no failure mode that holds them.
    // A relay may then move them without asking for each slice.
    bool leavesStreamAlone(TrafficDirection direction, double now) const;
    ShapingDecision schedule(std::int64_t bytes, TrafficDirection direction, bool isDatagram,
                             double now);
    void flowStarted();
    void flowEnded();
    void recordDelivered(std::int64_t bytes, TrafficDirection direction);

private:
    // What one decision needs from the guarded fields, read in one go.
    struct Snapshot {
        NetworkConditions conditions;
        bool noResponse;
        bool offline;
    };
    Snapshot snapshot(double now) const;
    NetworkConditions conditionsLocked(double now) const;
    bool isOfflineLocked(double now) const;
    ShapingDecision dropDatagram(double resumeAt);

    const UUID ruleID_;
    mutable std::mutex lock_; // guards every field below except the pacers and random_
    PreparedProfile profile_;
    double startedAt_;
    std::optional<FailureMode> failure_;
    double failureStartedAt_;
    std::optional<HostFilter> hosts_;
    bool active_ = true;
    BandwidthPacer uploadPacer_;
    BandwidthPacer downloadPacer_;
    const RandomSource random_;
    std::uint64_t bytesUploaded_ = 0;
    std::uint64_t bytesDownloaded_ = 0;
    std::int64_t activeFlows_ = 0;
    std::uint64_t droppedDatagrams_ = 0;
    std::uint64_t failedConnections_ = 0;
    double nextRefusalAt_ = 0; // time slot of the next refusal
};

} // namespace tardigon
