#pragma once

// The endpoint failure records and their JSON form. The members for matching, suggestions, titles
// and mocks are defined in requests/EndpointMatching.cpp, beside the pattern rule and the request
// events they use, so that the model depends on no layer above it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Coding.h"
#include "model/UUID.h"

namespace tardigon {

struct RequestEvent;

// The made-up answer of a mock endpoint.
struct MockResponse {
    std::int64_t status = 200;
    std::map<std::string, std::string> headers;
    std::string body; // plain text, not Base64

    // A mock that answers like the recorded response of `event`, its JSON body re-indented.
    static MockResponse copying(const RequestEvent& event);
    // "Content-Type" of `headers`, named in any letter case.
    std::optional<std::string> contentType() const;

    friend bool operator==(const MockResponse&, const MockResponse&) = default;
};

// Makes the requests of one endpoint inside a monitored simulator app fail, slow down or get a
// made-up answer.
struct EndpointFailure {
    enum class Kind { offline, timeout, status, delay, mock };
    static constexpr std::array<Kind, 5> allKinds{Kind::offline, Kind::timeout, Kind::status,
                                                  Kind::delay, Kind::mock};

    UUID id;
    std::string pattern; // as the user or command gave it
    Kind kind = Kind::offline;
    double value = 0; // status code for `status`, seconds for the others, unused for `offline`
    std::optional<MockResponse> mock;

    // Whether the pattern covers the URL: letter case ignored, the URL's scheme left out; with
    // "*" or "?" the pattern must cover the whole rest of the URL, without them it may stand
    // anywhere in it. A blank pattern covers nothing.
    bool matches(std::string_view url) const;
    // The pattern offered for a recorded request: its host and decoded path.
    static std::string patternFor(std::string_view url);
    // The failures offered for a pattern, each with a new identifier.
    static std::vector<EndpointFailure> suggestions(std::string_view pattern);
    // The short text of lists and menus: "No internet", "Status 503", "Slow (2.5 s)"...
    std::string title() const;

    friend bool operator==(const EndpointFailure&, const EndpointFailure&) = default;
};

// What the probe library of one app polls for: the endpoint failures to act out and whether the
// whole app is to behave as offline.
struct ProbeConfiguration {
    std::vector<EndpointFailure> failures;
    bool offline = false;

    friend bool operator==(const ProbeConfiguration&, const ProbeConfiguration&) = default;
};

// The probe library reads a /config reply body of at most this many bytes and drops a larger one
// whole, and with it every endpoint rule and the offline switch of its app (the reporter's
// reply limit). The application keeps what it serves below it.
inline constexpr std::size_t probeConfigurationLimit = 1 << 20;
// What one mock may take of it, as the probe server writes the mock: room for several mocks and
// every other endpoint rule of the app beside them, and a body the mock editor still edits
// without a pause per keystroke when it is one long line.
inline constexpr std::size_t mockSizeLimit = 128 * 1024;

// The size of the /config reply body that holds `configuration`, as the probe server writes it
// (indented by two, invalid UTF-8 replaced).
std::size_t probeConfigurationSize(const ProbeConfiguration& configuration);
// Why `mock` cannot be stored, or empty text when it can: a mock larger than mockSizeLimit.
std::string mockSizeProblem(const EndpointFailure& mock);
// Why a rule cannot hold `failures`, or empty text when it can: a list whose configuration
// would pass probeConfigurationLimit.
std::string endpointListProblem(const std::vector<EndpointFailure>& failures);

std::string_view rawValue(EndpointFailure::Kind kind);
std::optional<EndpointFailure::Kind> endpointFailureKind(std::string_view rawValue);

Json toJSON(EndpointFailure::Kind kind);
void fromJSON(const Json& j, EndpointFailure::Kind& kind);
Json toJSON(const MockResponse& mock);
void fromJSON(const Json& j, MockResponse& mock);
Json toJSON(const EndpointFailure& failure);
void fromJSON(const Json& j, EndpointFailure& failure);
Json toJSON(const ProbeConfiguration& configuration);
void fromJSON(const Json& j, ProbeConfiguration& configuration);

} // namespace tardigon
