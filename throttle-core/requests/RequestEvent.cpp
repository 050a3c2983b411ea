#include "requests/RequestEvent.h"

#include <array>
#include <utility>

#include "model/Unicode.h"

namespace tardigon {

std::string_view rawValue(RequestEvent::State state) {
    return state == RequestEvent::State::started ? "started" : "finished";
}

std::optional<RequestEvent::State> requestEventState(std::string_view rawValue) {
    if (rawValue == "started")
        return RequestEvent::State::started;
    if (rawValue == "finished")
        return RequestEvent::State::finished;
    return std::nullopt;
}

Json toJSON(RequestEvent::State state) {
    return Json(std::string(rawValue(state)));
}

void fromJSON(const Json& j, RequestEvent::State& state) {
    state = decodeRawValue(j, requestEventState, "State");
}

Json toJSON(const RequestEvent& e) {
    return ObjectWriter()
        .put("id", e.id)
        .put("state", e.state)
        .put("bundleID", e.bundleID)
        .put("device", e.device)
        .put("method", e.method)
        .put("url", e.url)
        .put("status", e.status)
        .put("error", e.error)
        .put("errorCode", e.errorCode)
        .put("startedAt", e.startedAt)
        .put("duration", e.duration)
        .put("bytesSent", e.bytesSent)
        .put("bytesReceived", e.bytesReceived)
        .put("requestHeaders", e.requestHeaders)
        .put("responseHeaders", e.responseHeaders)
        .put("requestBody", e.requestBody)
        .put("injected", e.injected)
        .put("responseBody", e.responseBody)
        .put("responseBodyTruncated", e.responseBodyTruncated)
        .json();
}

void fromJSON(const Json& j, RequestEvent& e) {
    ObjectReader r(j);
    using Headers = RequestEvent::Headers;
    e.id = r.required<std::string>("id");
    e.state = r.required<RequestEvent::State>("state");
    e.bundleID = r.required<std::string>("bundleID");
    e.device = r.optional<std::string>("device");
    e.method = r.required<std::string>("method");
    e.url = r.required<std::string>("url");
    e.status = r.optional<std::int64_t>("status");
    e.error = r.optional<std::string>("error");
    e.errorCode = r.optional<std::int64_t>("errorCode");
    e.startedAt = r.required<double>("startedAt");
    e.duration = r.optional<double>("duration");
    e.bytesSent = r.optional<std::int64_t>("bytesSent");
    e.bytesReceived = r.optional<std::int64_t>("bytesReceived");
    e.requestHeaders = r.optional<Headers>("requestHeaders");
    e.responseHeaders = r.optional<Headers>("responseHeaders");
    e.requestBody = r.optional<std::string>("requestBody");
    e.injected = r.optional<std::string>("injected");
    e.responseBody = r.optional<std::string>("responseBody");
    e.responseBodyTruncated = r.optional<bool>("responseBodyTruncated");
}

std::optional<std::string> RequestEvent::header(std::string_view name,
                                                const std::optional<Headers>& headers) {
    if (!headers)
        return std::nullopt;
    for (const auto& [key, value] : *headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

std::string RequestEvent::statusText(std::int64_t code) {
    static constexpr std::array<std::pair<int, std::string_view>, 25> phrases{{
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {410, "Gone"},
        {413, "Payload Too Large"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    }};
    std::string text = std::to_string(code);
    for (const auto& [known, phrase] : phrases) {
        if (known == code) {
            text += ' ';
            text += phrase;
            break;
        }
    }
    return text;
}

} // namespace tardigon
