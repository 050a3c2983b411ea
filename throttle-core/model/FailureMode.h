#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/Coding.h"

namespace tardigon {

// How a rule's connections fail.
struct FailureMode {
    // Refuse this share of new connections, in percent; 100 refuses every one.
    struct RefuseConnections {
        double percent;
        bool operator==(const RefuseConnections&) const = default;
    };
    // Requests go out, nothing comes back.
    struct NoResponse {
        bool operator==(const NoResponse&) const = default;
    };
    // Cut every connection once it has been open this long.
    struct DropConnections {
        double afterSeconds;
        bool operator==(const DropConnections&) const = default;
    };
    // Up for onlineSeconds, then down for offlineSeconds, over and over.
    struct Outages {
        double onlineSeconds;
        double offlineSeconds;
        bool operator==(const Outages&) const = default;
    };

    std::variant<RefuseConnections, NoResponse, DropConnections, Outages> value;

    FailureMode() = default;
    template <class Case>
    requires std::is_constructible_v<decltype(value), Case> FailureMode(Case c)
        : value(std::move(c)) {}

    static FailureMode airplane() { return RefuseConnections{100}; }

    // Every connection refused: the percent is exactly 100.
    bool isAirplane() const;
    // The one-line summary the application shows ("Offline 10 s every 60 s").
    std::string title() const;
    // Whether an outage is in its offline phase `elapsed` seconds after the failure took effect.
    bool isOffline(double elapsed) const;

    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const FailureMode&) const = default;
};

Json toJSON(const FailureMode& failure);
void fromJSON(const Json& j, FailureMode& failure);

} // namespace tardigon
