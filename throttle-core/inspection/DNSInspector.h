#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>

#include "model/ConnectionDetails.h"

namespace tardigon {

// Keeps the DNS lookup of one UDP flow up to date from its queries and responses. One per
// flow, used on the relay's queue only.
struct DNSInspector {
    // Sending time (MonotonicClock seconds) of each query id not yet answered; a newer query
    // with the same id replaces the time, so there is at most one entry per 16-bit id.
    std::unordered_map<int, double> pending;

    void sawQuery(std::span<const std::uint8_t> datagram, double at, ConnectionDetails& details);
    void sawResponse(std::span<const std::uint8_t> datagram, double at, ConnectionDetails& details);
};

} // namespace tardigon
