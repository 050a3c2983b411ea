#include "model/EndpointFailure.h"

#include <cmath>

#include "model/Base64.h"
#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"
#include "requests/EndpointPattern.h"
#include "requests/JSONValue.h"
#include "requests/RequestEvent.h"

namespace tardigon {

bool EndpointFailure::matches(std::string_view url) const {
    return endpointPatternMatches(pattern, url);
}

std::string EndpointFailure::patternFor(std::string_view url) {
    auto components = URLComponents::parse(url);
    if (!components || !components->host)
        return std::string(url);
    return *components->host + percentDecoded(components->path).value_or(components->path);
}

std::vector<EndpointFailure> EndpointFailure::suggestions(std::string_view pattern) {
    static constexpr std::pair<Kind, double> offered[] = {
        {Kind::offline, 0},  {Kind::timeout, 60}, {Kind::status, 500}, {Kind::status, 503},
        {Kind::status, 404}, {Kind::status, 401}, {Kind::delay, 3}};
    std::vector<EndpointFailure> out;
    for (auto [kind, value] : offered)
        out.push_back({UUID::random(), std::string(pattern), kind, value, std::nullopt});
    return out;
}

namespace {
// Whole numbers in decimal; values that are not, or that no 64-bit integer holds, in their
// shortest form, so that any stored value gets a title.
std::string wholeText(double value) {
    if (auto whole = checkedInt64(value))
        return std::to_string(*whole);
    return formatShortest(value);
}
} // namespace

std::string EndpointFailure::title() const {
    switch (kind) {
    case Kind::offline:
        return "No internet";
    case Kind::timeout:
        return "Time out";
    case Kind::status:
        return "Status " + wholeText(value);
    case Kind::delay:
        return "Slow (" + (value == std::round(value) ? wholeText(value) : formatShortest(value)) +
               " s)";
    case Kind::mock:
        return "Mock " + std::to_string(mock ? mock->status : 200);
    }
    return "No internet";
}

std::optional<std::string> MockResponse::contentType() const {
    return RequestEvent::header("Content-Type", headers);
}

MockResponse MockResponse::copying(const RequestEvent& event) {
    MockResponse mock;
    mock.status = event.status.value_or(200);
    mock.headers["Content-Type"] =
        RequestEvent::header("Content-Type", event.responseHeaders).value_or("application/json");
    if (event.responseHeaders) {
        for (const auto& [name, value] : *event.responseHeaders) {
            std::string lower = lowercased(name);
            if (lower == "content-length" || lower == "content-encoding" ||
                lower == "transfer-encoding" || lower == "connection" || lower == "date" ||
                lower == "x-tardigon")
                continue;
            mock.headers[name] = value;
        }
    }
    Bytes bytes;
    if (event.responseBody)
        bytes = base64Decode(*event.responseBody).value_or(Bytes{});
    try {
        mock.body = JSONValue::parse(bytes).pretty("  ").text;
    } catch (const JSONValue::ParseError&) {
        std::string text(bytes.begin(), bytes.end());
        if (isValidUTF8(text))
            mock.body = std::move(text);
    }
    return mock;
}

} // namespace tardigon
