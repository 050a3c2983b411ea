#pragma once

#include <functional>
#include <memory>

#include "platform/SerialQueue.h"

namespace tardigon {

// The time of the relays and their delay lines: where "now" comes from and how work waits for
// a time. The extension runs on MonotonicClock and the queues' own timers; tests hand in a clock
// they move by hand, so that pacing, watchdogs and refusal delays are checked as logic rather
// than measured in real time on a busy machine.
class RelayClock {
public:
    using Work = std::function<void()>;

    virtual ~RelayClock() = default;

    // Seconds on the MonotonicClock time base.
    virtual double now() const = 0;
    // Runs `work` on `queue` once now() has reached `at`; a time already past runs at the
    // queue's next turn, never inside this call.
    virtual void schedule(const SerialQueue& queue, double at, Work work) = 0;

    void scheduleAfter(const SerialQueue& queue, double seconds, Work work) {
        schedule(queue, now() + (seconds > 0 ? seconds : 0), std::move(work));
    }

    // MonotonicClock and SerialQueue::schedule: the clock of the running extension.
    static const std::shared_ptr<RelayClock>& monotonic();
};

} // namespace tardigon
