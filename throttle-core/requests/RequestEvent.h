#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/Coding.h"

namespace tardigon {

// One HTTP request that the probe library saw inside a simulator app. A request is reported
// twice under one `id`: when it starts and when it ends; the finished report replaces the other.
struct RequestEvent {
    enum class State { started, finished };

    using Headers = std::map<std::string, std::string>;

    std::string id;
    State state = State::started;
    std::string bundleID;
    std::optional<std::string> device;
    std::string method;
    std::string url;
    std::optional<std::int64_t> status;
    std::optional<std::string> error;
    std::optional<std::int64_t> errorCode;
    double startedAt = 0;
    std::optional<double> duration;
    std::optional<std::int64_t> bytesSent;
    std::optional<std::int64_t> bytesReceived;
    std::optional<Headers> requestHeaders;
    std::optional<Headers> responseHeaders;
    std::optional<std::string> requestBody; // Base64
    std::optional<std::string> injected;
    std::optional<std::string> responseBody; // Base64
    std::optional<bool> responseBodyTruncated;
    // What was cut of the reported request to keep it within the log's bounds (EventBounds), by
    // the log or by the probe before it sent it, as one line to show and export ("Cut to fit the
    // log: the URL (3.0 MB)"); absent when nothing was. Set on arrival from what the log cut and
    // the report's list of cuts, never read from a report as such nor written into one.
    std::optional<std::string> cutNote;

    static constexpr std::string_view mockedLabel = "Mocked";

    bool isFinished() const { return state == State::finished; }
    bool isMocked() const { return injected && *injected == mockedLabel; }
    bool isFailure() const { return error.has_value() || (status && *status >= 400); }

    // The value of the first header whose name equals `name` ignoring letter case.
    static std::optional<std::string> header(std::string_view name,
                                             const std::optional<Headers>& headers);
    // "200 OK" for the common codes, the bare code for every other.
    static std::string statusText(std::int64_t code);

    // What the request detail pane shows for a Base64 body: pretty JSON with sorted keys, the
    // text, or the size of binary content; nothing when there is nothing to show.
    static std::optional<std::string> displayText(const std::optional<std::string>& body,
                                                  const std::optional<std::string>& contentType);
    // The request as a shell command for curl, one option per line.
    std::string curlCommand() const;

    friend bool operator==(const RequestEvent&, const RequestEvent&) = default;
};

std::string_view rawValue(RequestEvent::State state);
std::optional<RequestEvent::State> requestEventState(std::string_view rawValue);

Json toJSON(RequestEvent::State state);
void fromJSON(const Json& j, RequestEvent::State& state);
Json toJSON(const RequestEvent& event);
void fromJSON(const Json& j, RequestEvent& event);

} // namespace tardigon
