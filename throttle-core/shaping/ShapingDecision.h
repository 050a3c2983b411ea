#pragma once

#include <variant>

namespace tardigon {

// The link shaper's answer for one stream slice or datagram. Times are MonotonicClock seconds.
struct ShapingDecision {
    // Hand the data to the far side at `deliverAt`; take the next slice at `resumeAt`.
    struct Deliver {
        double deliverAt;
        double resumeAt;
        bool operator==(const Deliver&) const = default;
    };
    // Discard the datagram (it counts as lost); take the next one at `resumeAt`.
    struct Drop {
        double resumeAt;
        bool operator==(const Drop&) const = default;
    };
    // Nothing may pass now; ask again for the same slice at `retryAt`.
    struct Blocked {
        double retryAt;
        bool operator==(const Blocked&) const = default;
    };

    std::variant<Deliver, Drop, Blocked> value;

    static ShapingDecision deliver(double deliverAt, double resumeAt) {
        return {Deliver{deliverAt, resumeAt}};
    }
    static ShapingDecision drop(double resumeAt) { return {Drop{resumeAt}}; }
    static ShapingDecision blocked(double retryAt) { return {Blocked{retryAt}}; }

    const Deliver* asDeliver() const { return std::get_if<Deliver>(&value); }
    const Drop* asDrop() const { return std::get_if<Drop>(&value); }
    const Blocked* asBlocked() const { return std::get_if<Blocked>(&value); }

    bool operator==(const ShapingDecision&) const = default;
};

} // namespace tardigon
