#pragma once

#include <compare>
#include <cstdint>
#include <memory>

#include "requests/RequestEvent.h"
#include "requests/SearchText.h"

namespace tardigon {

// Where a stored request sorts in the request log and in every list made from it: the newest
// start first; of equal starts the later arrival first. A replaced request keeps its arrival.
struct RequestPosition {
    double startedAt = 0;
    std::uint64_t sequence = 0; // the arrival of its id

    bool operator==(const RequestPosition& other) const {
        return std::strong_order(startedAt, other.startedAt) == 0 && sequence == other.sequence;
    }
};

struct NewestRequestFirst {
    // A total order even for start times that are not numbers, so maps and searches stay sound.
    bool operator()(const RequestPosition& a, const RequestPosition& b) const {
        if (const auto order = std::strong_order(a.startedAt, b.startedAt); order != 0)
            return order > 0;
        return a.sequence > b.sequence;
    }
};

// One position of the log that changes touched: the request there now with its search text, or
// none when its request went.
struct RequestChange {
    RequestPosition position;
    std::shared_ptr<const RequestEvent> request;
    std::shared_ptr<const search_text::WithoutAppName> searchText;
};

} // namespace tardigon
