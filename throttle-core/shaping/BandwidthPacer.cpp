#include "shaping/BandwidthPacer.h"

namespace tardigon {

double BandwidthPacer::backlog(double now) const {
    std::lock_guard guard(lock_);
    double left = nextFree_ - now;
    return left > 0 ? left : 0;
}

std::optional<double> BandwidthPacer::reserve(std::int64_t bytes, std::optional<double> rateKbps,
                                              double now) {
    std::lock_guard guard(lock_);
    if (!rateKbps) {
        // Unlimited: nothing queues, and what was booked before no longer holds anyone back.
        nextFree_ = now;
        return now;
    }
    if (!(*rateKbps > 0)) {
        nextFree_ = now;
        return std::nullopt;
    }
    double bytesPerSecond = *rateKbps * 1000 * 0.125;
    // Idle time is not saved up: a booking never starts before now.
    double start = now > nextFree_ ? now : nextFree_;
    // A negative count books nothing rather than moving the link's time backwards.
    nextFree_ = start + static_cast<double>(bytes > 0 ? bytes : 0) / bytesPerSecond;
    return nextFree_;
}

} // namespace tardigon
