#include "shaping/LinkShaper.h"

#include <algorithm>
#include <cmath>

#include "model/Numbers.h"

namespace tardigon {

namespace {
// Refusal spacing: the first `refusalBurst` are answered at once, then `refusalsPerSecond`.
constexpr double refusalLead =
    (LinkShaper::refusalBurst - 1) / LinkShaper::refusalsPerSecond;              // 1.75 s
constexpr double refusalStep = 1 / LinkShaper::refusalsPerSecond;                // 0.25 s
constexpr double refusalCeiling = refusalLead + LinkShaper::maximumRefusalDelay; // 9.75 s

constexpr std::int64_t smallestSlice = 512;
constexpr std::int64_t largestSlice = 65536;
} // namespace

LinkShaper::LinkShaper(UUID ruleID, ThrottleProfile profile, std::optional<FailureMode> failure,
                       std::optional<HostFilter> hosts, double startedAt, RandomSource random)
    : ruleID_(ruleID), profile_(std::move(profile)), startedAt_(startedAt),
      failure_(std::move(failure)), failureStartedAt_(startedAt), hosts_(std::move(hosts)),
      random_(std::move(random)) {}

void LinkShaper::update(ThrottleProfile profile, double now) {
    PreparedProfile prepared(std::move(profile)); // allocates, so outside the lock
    std::lock_guard guard(lock_);
    profile_ = std::move(prepared);
    startedAt_ = now;
    active_ = true;
}

void LinkShaper::update(std::optional<FailureMode> failure, double now) {
    std::lock_guard guard(lock_);
    failure_ = std::move(failure);
    failureStartedAt_ = now;
}

void LinkShaper::update(std::optional<HostFilter> hosts) {
    std::lock_guard guard(lock_);
    hosts_ = std::move(hosts);
}

void LinkShaper::deactivate() {
    std::lock_guard guard(lock_);
    active_ = false;
}

void LinkShaper::resetFailureCounters() {
    std::lock_guard guard(lock_);
    failedConnections_ = 0;
    droppedDatagrams_ = 0;
}

RuleStats LinkShaper::stats(double now) const {
    std::lock_guard guard(lock_);
    return {ruleID_,           now - startedAt_,   conditionsLocked(now),
            bytesUploaded_,    bytesDownloaded_,   activeFlows_,
            droppedDatagrams_, failedConnections_, isOfflineLocked(now)};
}

NetworkConditions LinkShaper::conditionsLocked(double now) const {
    return active_ ? profile_.conditions(now - startedAt_) : NetworkConditions::unrestricted();
}

bool LinkShaper::isOfflineLocked(double now) const {
    return active_ && failure_ && failure_->as<FailureMode::Outages>() &&
           failure_->isOffline(now - failureStartedAt_);
}

LinkShaper::Snapshot LinkShaper::snapshot(double now) const {
    std::lock_guard guard(lock_);
    return {conditionsLocked(now), active_ && failure_ && failure_->as<FailureMode::NoResponse>(),
            isOfflineLocked(now)};
}

NetworkConditions LinkShaper::conditions(double now) const {
    std::lock_guard guard(lock_);
    return conditionsLocked(now);
}

bool LinkShaper::covers(std::optional<std::string_view> host) const {
    std::lock_guard guard(lock_);
    return !hosts_ || hosts_->includes(host);
}

bool LinkShaper::isOffline(double now) const {
    std::lock_guard guard(lock_);
    return isOfflineLocked(now);
}

bool LinkShaper::shouldRefuseNewFlow(double now) {
    std::optional<FailureMode> failure;
    double elapsed;
    {
        std::lock_guard guard(lock_);
        if (!active_ || !failure_)
            return false;
        failure = failure_;
        elapsed = now - failureStartedAt_;
    }
    bool refuse = false;
    if (failure->as<FailureMode::Outages>()) {
        refuse = failure->isOffline(elapsed);
    } else if (const auto* refusal = failure->as<FailureMode::RefuseConnections>()) {
        refuse = refusal->percent > random_() * 100;
    }
    if (!refuse)
        return false;
    std::lock_guard guard(lock_);
    ++failedConnections_;
    return true;
}

double LinkShaper::refusalDelay(double now) {
    std::lock_guard guard(lock_);
    double slot = std::max(nextRefusalAt_, now);
    double wait = std::clamp(slot - refusalLead - now, 0.0, maximumRefusalDelay);
    nextRefusalAt_ = std::min(slot + refusalStep, now + refusalCeiling);
    return wait;
}

bool LinkShaper::refusesAsUnreachable() const {
    std::lock_guard guard(lock_);
    if (!failure_)
        return false;
    if (failure_->as<FailureMode::Outages>())
        return true;
    const auto* refusal = failure_->as<FailureMode::RefuseConnections>();
    return refusal && refusal->percent == 100;
}

std::optional<std::string> LinkShaper::cutReason(double openedAt, double now) const {
    std::optional<FailureMode> failure;
    double failureStartedAt;
    {
        std::lock_guard guard(lock_);
        if (!active_ || !failure_)
            return std::nullopt;
        failure = failure_;
        failureStartedAt = failureStartedAt_;
    }
    if (failure->as<FailureMode::RefuseConnections>()) {
        if (failureStartedAt > openedAt)
            return "Reset so the app reconnects";
    } else if (const auto* drop = failure->as<FailureMode::DropConnections>()) {
        if (now - openedAt >= drop->afterSeconds) {
            double rounded = std::round(drop->afterSeconds); // halves away from zero
            // A rounded value beyond 64 bits (or infinite) is written as a plain number.
            auto whole = checkedInt64(rounded);
            return "Cut off after " + (whole ? std::to_string(*whole) : formatShortest(rounded)) +
                   " s";
        }
    } else if (failure->as<FailureMode::Outages>()) {
        if (failure->isOffline(now - failureStartedAt))
            return "Cut off by outage";
    }
    return std::nullopt;
}

void LinkShaper::recordFailedConnection() {
    std::lock_guard guard(lock_);
    ++failedConnections_;
}

std::int64_t LinkShaper::sliceSize(TrafficDirection direction, double now) const {
    std::optional<double> rate = conditions(now).bandwidthKbps(direction);
    if (!rate)
        return largestSlice;
    double n = *rate * 1000 * 0.125 * 0.05; // 50 ms of data at the rate
    // Compared as a double first: a huge or NaN rate must not reach the integer conversion.
    if (!(n > smallestSlice))
        return smallestSlice;
    if (n >= largestSlice)
        return largestSlice;
    return static_cast<std::int64_t>(n);
}

bool LinkShaper::leavesStreamAlone(TrafficDirection direction, double now) const {
    Snapshot state = snapshot(now);
    if ((state.noResponse && direction == TrafficDirection::download) || state.offline)
        return false;
    const NetworkConditions& c = state.conditions;
    return !c.bandwidthKbps(direction) && c.latencyMs == 0 && c.jitterMs == 0 && c.lossPercent == 0;
}

ShapingDecision LinkShaper::dropDatagram(double resumeAt) {
    {
        std::lock_guard guard(lock_);
        ++droppedDatagrams_;
    }
    return ShapingDecision::drop(resumeAt);
}

ShapingDecision LinkShaper::schedule(std::int64_t bytes, TrafficDirection direction,
                                     bool isDatagram, double now) {
    Snapshot state = snapshot(now);
    if ((state.noResponse && direction == TrafficDirection::download) || state.offline)
        return isDatagram ? dropDatagram(now) : ShapingDecision::blocked(now + retryInterval);

    const NetworkConditions& c = state.conditions;
    BandwidthPacer& pacer = direction == TrafficDirection::upload ? uploadPacer_ : downloadPacer_;
    if (isDatagram && pacer.backlog(now) > maximumDatagramBacklog)
        return dropDatagram(now);

    std::optional<double> paced = pacer.reserve(bytes, c.bandwidthKbps(direction), now);
    if (!paced)
        return isDatagram ? dropDatagram(now) : ShapingDecision::blocked(now + retryInterval);
    double t = *paced;

    double r = random_();
    double delay = c.latencyMs / 2000 + c.jitterMs * (2 * r - 1) / 2000;
    double deliverAt = delay > 0 ? t + delay : t;

    if (c.lossPercent > 0 && c.lossPercent > random_() * 100) {
        // A lost datagram keeps its bytes booked; a lost stream slice is sent again.
        if (isDatagram)
            return dropDatagram(t);
        deliverAt += std::max(c.latencyMs / 1000, minimumRetransmitDelay);
    }
    return ShapingDecision::deliver(deliverAt, t);
}

void LinkShaper::flowStarted() {
    std::lock_guard guard(lock_);
    ++activeFlows_;
}

void LinkShaper::flowEnded() {
    std::lock_guard guard(lock_);
    if (activeFlows_ > 0)
        --activeFlows_;
}

void LinkShaper::recordDelivered(std::int64_t bytes, TrafficDirection direction) {
    if (bytes <= 0)
        return;
    std::lock_guard guard(lock_);
    (direction == TrafficDirection::upload ? bytesUploaded_ : bytesDownloaded_) +=
        static_cast<std::uint64_t>(bytes);
}

} // namespace tardigon
