#include "RelayRule.h"

#include <utility>

#include "ExtensionLog.h"
#include "RelayErrors.h"
#include "shaping/LinkShaper.h"

namespace tardigon {

RelayRule::RelayRule(Transport transport, SerialQueue queue, std::shared_ptr<RelayClock> clock,
                     std::shared_ptr<ConnectionLog> log, RelayCloseCallback onClose)
    : transport_(transport), queue_(std::move(queue)), clock_(std::move(clock)),
      log_(std::move(log)), onClose_(std::move(onClose)), openedAt_(clock_->now()) {}

void RelayRule::setDestination(std::string host, std::string port) {
    if (record_)
        record_->setDestination(host, std::move(port));
    host_ = std::move(host);
}

void RelayRule::adopt(std::shared_ptr<LinkShaper> shaper, const std::string& recordHost,
                      const std::string& port, const ConnectionDetails& details) {
    shaper_ = std::move(shaper);
    record_ = log_->open(shaper_->ruleID(), recordHost, port, transport_, now());
    // What the relay learnt before the rule was known carries over into the new record.
    record_->updateDetails([&](ConnectionDetails& recorded) { recorded = details; });
}

bool RelayRule::admit() {
    shaper_->flowStarted();
    if (isLocal_ || !shaper_->shouldRefuseNewFlow(now())) {
        scheduleWatchdog();
        return true;
    }
    isRefused_ = true;
    const bool unreachable = shaper_->refusesAsUnreachable();
    PlatformError error = unreachable ? unreachableError() : refusedError();
    std::string reason = unreachable ? unreachableOutcome : refusedOutcome;
    const double delay = shaper_->refusalDelay(now());
    if (delay > 0) {
        // Holds the relay until it has closed it.
        clock_->scheduleAfter(queue_, delay, [relay = relay_.lock(), this, error, reason] {
            if (relay)
                close(error, reason, true);
        });
    } else {
        close(std::move(error), std::move(reason), true);
    }
    return false;
}

void RelayRule::updateDetails(const std::function<void(ConnectionDetails&)>& change) {
    if (record_)
        record_->updateDetails(change);
}

void RelayRule::book(std::int64_t bytes, TrafficDirection direction) {
    if (shaper_)
        shaper_->recordDelivered(bytes, direction);
    if (record_)
        record_->add(bytes, direction);
}

DelayLine& RelayRule::line(TrafficDirection direction) {
    auto& line = direction == TrafficDirection::upload ? uploadLine_ : downloadLine_;
    if (!line)
        line.emplace(queue_, clock_);
    return *line;
}

void RelayRule::scheduleWatchdog() {
    schedule(now() + watchdogInterval, [weak = relay_, this] {
        if (auto relay = weak.lock())
            watchdog();
    });
}

void RelayRule::watchdog() {
    if (isClosed_ || !shaper_)
        return;
    if (isLocal_) {
        scheduleWatchdog();
        return;
    }
    if (isHostKnown_ && !shaper_->covers(host_)) {
        detach();
        return;
    }
    const double at = now();
    // During an outage a UDP flow is not cut: the shaper drops its datagrams instead.
    const bool mayCut = transport_ == Transport::tcp || !shaper_->isOffline(at);
    if (mayCut) {
        if (auto reason = shaper_->cutReason(openedAt_, at)) {
            shaper_->recordFailedConnection();
            close(resetError(), std::move(*reason), true);
            return;
        }
    }
    scheduleWatchdog();
}

void RelayRule::detach() {
    if (record_) {
        record_->close(noLongerCoveredOutcome, false, now());
        record_ = nullptr;
    }
    shaper_->flowEnded();
    shaper_ = nullptr;
    isRefused_ = false;
}

void RelayRule::close(std::optional<PlatformError> error, std::optional<std::string> reason,
                      bool failed) {
    if (isClosed_)
        return;
    isClosed_ = true;
    // The close callback may drop the provider's reference; the relay must outlive this call.
    auto relay = relay_.lock();
    if (record_)
        record_->close(reason ? std::move(*reason) : closeReason(error), failed, now());
    if (error) {
        // Appended rather than concatenated: GCC 12 warns falsely about the temporaries.
        std::string message = transport_ == Transport::tcp ? "TCP" : "UDP";
        message += " flow closed: ";
        message += error->localizedDescription();
        extensionLogger().debug(message);
    }
    line(TrafficDirection::upload).removeAll();
    line(TrafficDirection::download).removeAll();
    if (relay)
        relay->releaseFlow(error);
    if (shaper_)
        shaper_->flowEnded();
    if (onClose_ && relay)
        onClose_(*relay);
}

} // namespace tardigon
