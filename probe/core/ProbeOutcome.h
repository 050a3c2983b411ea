#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ProbeConfig.h"

namespace tardigon {

// What the probe does with one intercepted transfer, decided before anything is sent.
struct ProbeOutcome {
    enum class Action {
        send,          // perform the transfer for real (after `delay`)
        failOffline,   // fail at once as with no network
        failTimeout,   // fail as timed out after `delay`
        respondStatus, // answer `status` with an empty body
        respondMock,   // answer with `mock` (after `delay`)
    };

    Action action = Action::send;
    double delay = 0;                    // seconds to wait before acting
    std::optional<std::string> injected; // label of an outcome the probe made up
    int status = 0;                      // for respondStatus
    nlohmann::json mock;                 // for respondMock: the mock object ({} when absent)

    friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

constexpr double defaultTimeoutSeconds = 60;
constexpr int defaultFailureStatus = 500;

// First match wins: the offline switch, then the matching failure by kind. `requestTimeout` is
// the transfer's own time limit in seconds, 0 or less when it has none.
ProbeOutcome decideOutcome(bool offline, const ProbeEndpointFailure* failure,
                           double requestTimeout);

// The status a "status" failure answers: its value cut to a whole number when that is an HTTP
// status code (100 to 999), else 500.
int failureStatus(double value);

// printf's "%g" in the C locale, whatever LC_NUMERIC the app has set: 3 -> "3", 2.5 -> "2.5".
std::string formatG(double value);

} // namespace tardigon
