#include "ProbeOutcome.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tardigon {

std::string formatG(double value) {
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return std::string(text, result.ptr);
}

int failureStatus(double value) {
    if (!std::isfinite(value))
        return defaultFailureStatus;
    double whole = std::trunc(value);
    if (whole < 100 || whole > 999)
        return defaultFailureStatus;
    return static_cast<int>(whole);
}

ProbeOutcome decideOutcome(bool offline, const ProbeEndpointFailure* failure,
                           double requestTimeout) {
    ProbeOutcome outcome;
    if (offline) {
        outcome.action = ProbeOutcome::Action::failOffline;
        outcome.injected = "Airplane Mode";
        return outcome;
    }
    if (failure == nullptr)
        return outcome;
    double value = std::isfinite(failure->value) ? failure->value : 0;
    const std::string& kind = failure->kind;
    if (kind == "offline") {
        outcome.action = ProbeOutcome::Action::failOffline;
        outcome.injected = "No internet";
    } else if (kind == "status") {
        outcome.action = ProbeOutcome::Action::respondStatus;
        outcome.status = failureStatus(value);
        outcome.injected = "Status " + std::to_string(outcome.status);
    } else if (kind == "timeout") {
        double limit = requestTimeout > 0 ? requestTimeout : defaultTimeoutSeconds;
        outcome.action = ProbeOutcome::Action::failTimeout;
        outcome.delay = value > 0 ? std::min(value, limit) : limit;
        outcome.injected = "Time out";
    } else if (kind == "mock") {
        outcome.action = ProbeOutcome::Action::respondMock;
        outcome.delay = value > 0 ? value : 0;
        outcome.mock = failure->mock.is_object() ? failure->mock : nlohmann::json::object();
        outcome.injected = "Mocked";
    } else if (kind == "delay" && value > 0) {
        outcome.delay = value;
        outcome.injected = "Delayed " + formatG(value) + " s";
    }
    return outcome;
}

} // namespace tardigon
