#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DelayLine.h"
#include "FlowRelay.h"
#include "RelayClock.h"
#include "connections/ConnectionLog.h"
#include "model/NetworkConditions.h"
#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"

namespace tardigon {

class LinkShaper;

// A relay as its rule sees it: something that moves bytes and, when the flow's life ends, lets
// go of the app's flow and of its own connections.
class RuledRelay : public FlowRelay {
public:
    // The rule has closed the record and dropped what waited on the delay lines: close the
    // app's flow both ways with `error` and cancel every connection of the relay.
    virtual void releaseFlow(const std::optional<PlatformError>& error) = 0;
};

// One flow's life under its rule, the same for TCP and UDP: attaching to the rule's shaper
// (the flow counted, its record opened), the refusal at start, the watchdog that cuts the flow
// or lets it go on unshaped once the rule no longer covers its host, the per-direction delay
// lines, the bytes booked, and the one close. The relay keeps only the movement of bytes.
//
// Owned by its relay and used on the relay's queue only (attach and a refusal without delay
// may run on the provider's thread before any work of the relay exists). Timed work holds the
// relay weakly, except the delayed refusal, which keeps it until it has closed it.
class RelayRule {
public:
    static constexpr double watchdogInterval = 0.25;
    static constexpr const char* noLongerCoveredOutcome = "No longer covered by this rule";
    static constexpr const char* refusedOutcome = "Refused (failure mode)";
    static constexpr const char* unreachableOutcome = "No network (failure mode)";

    RelayRule(Transport transport, SerialQueue queue, std::shared_ptr<RelayClock> clock,
              std::shared_ptr<ConnectionLog> log, RelayCloseCallback onClose);
    RelayRule(const RelayRule&) = delete;
    RelayRule& operator=(const RelayRule&) = delete;

    // The relay that owns this rule; set once, right after the relay was made.
    void bind(std::weak_ptr<RuledRelay> relay) { relay_ = std::move(relay); }

    const SerialQueue& queue() const { return queue_; }
    double now() const { return clock_->now(); }
    // Runs `work` on the queue at `at` (the rule's clock).
    void schedule(double at, RelayClock::Work work) const {
        clock_->schedule(queue_, at, std::move(work));
    }
    const std::shared_ptr<RelayClock>& clock() const { return clock_; }
    double openedAt() const { return openedAt_; }

    // The destination the record shows and the rule's host filter judges.
    const std::optional<std::string>& host() const { return host_; }
    void setHost(std::optional<std::string> host) { host_ = std::move(host); }
    // Moves the record (when there is one) to a new host and port.
    void setDestination(std::string host, std::string port);
    // A destination on the local network is never refused, cut or detached.
    bool isLocal() const { return isLocal_; }
    void setLocal(bool local) { isLocal_ = local; }
    // Whether the host is known well enough for the host filter to judge it; until then the
    // watchdog checks only for cuts.
    void setHostKnown(bool known) { isHostKnown_ = known; }

    // Takes the rule's shaper and opens the flow's record in the log under `recordHost` and
    // `port`, with `details` as its first details.
    void adopt(std::shared_ptr<LinkShaper> shaper, const std::string& recordHost,
               const std::string& port, const ConnectionDetails& details);
    // Counts the flow on the shaper and decides whether the rule refuses it. Refused: the
    // relay closes (inside this call, or after the rule's refusal delay) and this answers
    // false. Admitted: the watchdog is armed and this answers true.
    bool admit();
    bool isRefused() const { return isRefused_; }

    const std::shared_ptr<LinkShaper>& shaper() const { return shaper_; }
    bool hasRecord() const { return record_ != nullptr; }
    void updateDetails(const std::function<void(ConnectionDetails&)>& change);
    // Books bytes that reached their side on the shaper and the record.
    void book(std::int64_t bytes, TrafficDirection direction);

    // The timed, in-order line of one direction, made on first use.
    DelayLine& line(TrafficDirection direction);
    // What waits on that line.
    std::size_t waitingCount(TrafficDirection direction) const {
        const auto& line = direction == TrafficDirection::upload ? uploadLine_ : downloadLine_;
        return line ? line->count() : 0;
    }

    // Closes once: the record gets `reason` (or the error's close reason), the delay lines are
    // emptied, the relay lets go of its flow and connections, the shaper stops counting the
    // flow, and the close callback runs last.
    void close(std::optional<PlatformError> error, std::optional<std::string> reason, bool failed);
    bool isClosed() const { return isClosed_; }

private:
    void scheduleWatchdog();
    void watchdog();
    // The rule no longer covers the host: the record closes and the flow goes on unshaped.
    void detach();

    const Transport transport_;
    const SerialQueue queue_;
    const std::shared_ptr<RelayClock> clock_;
    const std::shared_ptr<ConnectionLog> log_;
    const RelayCloseCallback onClose_;
    const double openedAt_;
    std::weak_ptr<RuledRelay> relay_;
    std::shared_ptr<LinkShaper> shaper_;
    std::shared_ptr<ConnectionRecord> record_;
    std::optional<std::string> host_;
    bool isLocal_ = false;
    bool isHostKnown_ = false;
    bool isRefused_ = false;
    bool isClosed_ = false;
    std::optional<DelayLine> uploadLine_;
    std::optional<DelayLine> downloadLine_;
};

} // namespace tardigon
