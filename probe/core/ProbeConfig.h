#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tardigon {

// One endpoint failure as the probe reads it from /config: leniently, because the probe must keep
// working against any server version. Missing or wrongly typed keys fall back instead of failing.
struct ProbeEndpointFailure {
    std::string pattern; // "" when missing or not text: matches nothing
    std::string kind;    // compared exactly; an unknown kind sends the request unchanged
    double value = 0;    // seconds or a status code by kind; 0 when it cannot give a number
    nlohmann::json mock; // the "mock" object, or null

    friend bool operator==(const ProbeEndpointFailure&, const ProbeEndpointFailure&) = default;
};

// What a usable /config reply changes: the whole failure list and the offline switch.
struct ProbeConfigUpdate {
    std::vector<ProbeEndpointFailure> failures;
    bool offline = false;

    friend bool operator==(const ProbeConfigUpdate&, const ProbeConfigUpdate&) = default;
};

// Nothing unless the reply is status 200 with a JSON object whose "failures" is an array; then
// the failures (entries that are not objects are skipped) and the offline switch.
std::optional<ProbeConfigUpdate> readConfigReply(long httpStatus, std::string_view body);

// The offline switch: JSON true or a non-zero number; false for anything else.
bool isTruthy(const nlohmann::json& value);

// A number read the lenient way: a JSON number, a boolean as 1 or 0, or the leading number of a
// text (in the C locale); 0 otherwise.
double leniently(const nlohmann::json& value);

// The first failure whose pattern covers the URL, by the application's own matching rule.
const ProbeEndpointFailure* failureMatching(const std::vector<ProbeEndpointFailure>& failures,
                                            std::string_view url);

constexpr int defaultReportPort = 47301;

// The probe server's port from the value of ZR_PROBE_PORT, converted as atoi does (white space,
// a sign, then leading digits); a value without leading digits gives 0. The default port when
// unset. A result outside 1 to 65535 names no port: every report then fails.
int reportPortFrom(const char* value);

// Whether reports can go to `port` at all.
constexpr bool isReportPort(int port) {
    return port >= 1 && port <= 65535;
}

} // namespace tardigon
