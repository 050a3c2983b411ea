#include "RelayClock.h"

#include "shaping/MonotonicClock.h"

namespace tardigon {

namespace {

class MonotonicRelayClock final : public RelayClock {
public:
    double now() const override { return MonotonicClock::now(); }
    void schedule(const SerialQueue& queue, double at, Work work) override {
        queue.schedule(at, std::move(work));
    }
};

} // namespace

const std::shared_ptr<RelayClock>& RelayClock::monotonic() {
    static const std::shared_ptr<RelayClock> clock = std::make_shared<MonotonicRelayClock>();
    return clock;
}

} // namespace tardigon
