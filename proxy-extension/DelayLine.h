#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "RelayClock.h"
#include "platform/SerialQueue.h"
#include "shaping/OrderedDelivery.h"

namespace tardigon {

// The timed, in-order work queue of one relay direction: each slice or datagram is handed on at
// the time the shaper chose, never before the item ahead of it, with at most one timer pending
// however many items wait. Use it on its queue only. Destroying the line (or removeAll) drops
// what is still waiting; a timer already pending then finds nothing to do.
class DelayLine {
public:
    explicit DelayLine(SerialQueue queue,
                       std::shared_ptr<RelayClock> clock = RelayClock::monotonic());
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;
    DelayLine(DelayLine&&) = default;
    DelayLine& operator=(DelayLine&&) = default;

    // Queues `work` for `at` (seconds of the line's clock), held back to the time of the item
    // before. Never runs it inside this call, even when the time is already past.
    void schedule(double at, std::function<void()> work);
    // Drops every waiting item; the ordering is kept, so later items still never go back in time.
    void removeAll();

    std::size_t count() const;
    bool isArmed() const;
    double lastDeliverAt() const;

    // Items due within this much of the first due one run in the same firing.
    static constexpr double tolerance = 0.001;

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    static void fire(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

} // namespace tardigon
