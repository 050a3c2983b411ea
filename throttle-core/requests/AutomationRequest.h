#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/EndpointFailure.h"
#include "model/Error.h"
#include "model/FailureMode.h"
#include "model/HostFilter.h"
#include "model/NetworkConditions.h"

namespace tardigon {

// One automation command, from an HTTP request to the automation endpoint or from a custom
// link, with its parameters as flat text, and the readers that turn those into model values.
struct AutomationRequest {
    enum class Action {
        set,
        start,
        stop,
        remove,
        status,
        relaunch,
        reset,
        targets,
        requests,
        stopAll,
        failEndpoint,
        mockEndpoint,
        clearEndpoints,
    };
    static const std::array<Action, 13>& allActions();
    static std::string_view rawValue(Action action);
    static std::optional<Action> actionFromRawValue(std::string_view text);

    // A refused command; what() is the text for the sender.
    class Failure : public Error {
    public:
        explicit Failure(const std::string& description,
                         std::optional<std::string> code = std::nullopt,
                         std::optional<std::string> reason = std::nullopt, int httpStatus = 400);
        std::string description() const { return what(); }
        const std::optional<std::string>& code() const { return code_; }
        const std::optional<std::string>& reason() const { return reason_; }
        int httpStatus() const { return httpStatus_; }
        friend bool operator==(const Failure& a, const Failure& b);

    private:
        std::optional<std::string> code_;
        std::optional<std::string> reason_;
        int httpStatus_;
    };

    Action action = Action::status;
    // Normalised name (lower case, hyphens) to its decoded, untrimmed text.
    std::map<std::string, std::string> parameters;

    AutomationRequest(Action action, std::map<std::string, std::string> parameters);
    // The command and the query parameters of a URL (http, https or a custom link).
    explicit AutomationRequest(std::string_view url);
    // As above, then the members of a JSON object body replace parameters of the same name.
    AutomationRequest(std::string_view url, std::optional<std::string_view> body);

    // The trimmed text of a parameter; nothing when it is missing or blank.
    std::optional<std::string> operator[](std::string_view name) const;

    // Whether the command asks for the rule to be on ("enabled", on unless 0, false, no, off).
    bool enables() const;

    // A preset and the five condition parameters over `base`; nothing when none is given.
    std::optional<NetworkConditions> conditions(const NetworkConditions& base,
                                                const std::vector<NetworkPreset>& presets) const;
    // Outer absence: leave the rule's value; inner absence: remove it; a value: set it.
    std::optional<std::optional<FailureMode>> failureMode() const;
    std::optional<std::optional<HostFilter>> hostFilter() const;
    // A new endpoint failure, or a mock for mock-endpoint, with a fresh identifier.
    EndpointFailure endpointFailure() const;

    // Numeric readers shared by the parsers; a missing or blank parameter is absent.
    std::optional<double> number(std::string_view name, double upperBound, bool& changed) const;
    // Outer absence: not given; inner absence: "unlimited".
    std::optional<std::optional<double>> bandwidth(std::string_view name, bool& changed) const;
    double seconds(std::string_view name, double defaultValue) const;
    std::optional<double> nonNegative(std::string_view name) const;

    friend bool operator==(const AutomationRequest&, const AutomationRequest&) = default;

private:
    void mergeBody(std::string_view body);
    std::optional<double> finiteFromZero(std::string_view name, bool& changed) const;
    double httpStatus(std::string_view name, double defaultValue) const;
};

} // namespace tardigon
