#pragma once

namespace tardigon {

// Keeps the hand-over times of one delay line from going backwards, even when jitter gives a
// later slice an earlier time. Used on one relay's serial queue only, so it has no lock.
struct OrderedDelivery {
    double lastDeliverAt = 0;

    double clamp(double time) {
        if (lastDeliverAt <= time)
            lastDeliverAt = time;
        return lastDeliverAt;
    }
};

} // namespace tardigon
