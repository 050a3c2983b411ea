#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tardigon {

// Books bytes one after another on a link of a given rate and says when each booking has
// finished passing. One per direction of a link shaper; safe to call from any thread.
class BandwidthPacer {
public:
    BandwidthPacer() = default;
    BandwidthPacer(const BandwidthPacer&) = delete;
    BandwidthPacer& operator=(const BandwidthPacer&) = delete;

    // Seconds of booked data still to pass at `now`.
    double backlog(double now) const;

    // Books `bytes` at `rateKbps` (absent: unlimited) and returns when they have finished
    // passing, or nothing when the rate lets nothing pass (0 or below, or NaN).
    std::optional<double> reserve(std::int64_t bytes, std::optional<double> rateKbps, double now);

private:
    mutable std::mutex lock_; // guards nextFree_
    double nextFree_ = 0;     // when the link is free again after everything booked so far
};

} // namespace tardigon
