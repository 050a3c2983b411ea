#include "DelayLine.h"

#include <utility>

namespace tardigon {

struct DelayLine::State {
    struct Item {
        double at;
        std::function<void()> work;
    };

    State(SerialQueue q, std::shared_ptr<RelayClock> c)
        : queue(std::move(q)), clock(std::move(c)) {}

    SerialQueue queue;
    std::shared_ptr<RelayClock> clock;
    std::deque<Item> items; // arrival order; `at` never decreases along it
    OrderedDelivery order;
    bool isArmed = false;
};

DelayLine::DelayLine(SerialQueue queue, std::shared_ptr<RelayClock> clock)
    : state_(std::make_shared<State>(std::move(queue), std::move(clock))) {}

void DelayLine::schedule(double at, std::function<void()> work) {
    const double clamped = state_->order.clamp(at);
    state_->items.push_back({clamped, std::move(work)});
    arm(state_);
}

void DelayLine::removeAll() {
    state_->items.clear();
}

std::size_t DelayLine::count() const {
    return state_->items.size();
}
bool DelayLine::isArmed() const {
    return state_->isArmed;
}
double DelayLine::lastDeliverAt() const {
    return state_->order.lastDeliverAt;
}

void DelayLine::arm(const std::shared_ptr<State>& state) {
    if (state->isArmed || state->items.empty())
        return;
    state->isArmed = true;
    // The timer must not keep a line alive whose relay is gone.
    std::weak_ptr<State> weak = state;
    state->clock->schedule(state->queue, state->items.front().at, [weak] {
        if (auto line = weak.lock())
            fire(line);
    });
}

void DelayLine::fire(const std::shared_ptr<State>& state) {
    state->isArmed = false;
    const double limit = state->clock->now() + tolerance;
    // Work may schedule into this line (or empty it), so the list is read again after each.
    while (!state->items.empty() && state->items.front().at <= limit) {
        auto work = std::move(state->items.front().work);
        state->items.pop_front();
        work();
    }
    arm(state);
}

} // namespace tardigon
