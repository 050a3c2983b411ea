#pragma once

namespace tardigon {

// The one time base of shaping: seconds since the system started (CLOCK_MONOTONIC). It never
// goes backwards and ignores changes of the wall clock.
struct MonotonicClock {
    static double now();
};

} // namespace tardigon
