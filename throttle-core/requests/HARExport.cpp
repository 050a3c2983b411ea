#include "requests/HARExport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/Base64.h"
#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

using Headers = RequestEvent::Headers;

SortedJson number(double value) {
    Json encoded = encodeNumber(value);
    if (encoded.is_number_integer())
        return encoded.get<std::int64_t>();
    return encoded.get<double>();
}

SortedJson headerList(const std::optional<Headers>& headers) {
    SortedJson list = SortedJson::array();
    if (!headers)
        return list;
    std::vector<std::pair<std::string, const Headers::value_type*>> sorted;
    sorted.reserve(headers->size());
    for (const auto& header : *headers)
        sorted.emplace_back(lowercased(header.first), &header);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [lowered, header] : sorted)
        list.push_back({{"name", header->first}, {"value", header->second}});
    return list;
}

// Puts "text" (and "encoding" for bytes that are not UTF-8) into `object`; false when the body
// is missing, not Base64 or empty, so that it is left out.
bool putBody(SortedJson& object, const std::optional<std::string>& stored) {
    if (!stored)
        return false;
    auto bytes = base64Decode(*stored);
    if (!bytes || bytes->empty())
        return false;
    std::string text(bytes->begin(), bytes->end());
    if (isValidUTF8(text)) {
        object["text"] = std::move(text);
    } else {
        object["text"] = *stored;
        object["encoding"] = "base64";
    }
    return true;
}

std::string reasonPhrase(const std::optional<std::int64_t>& status) {
    if (!status || *status < 1)
        return {};
    std::string text = RequestEvent::statusText(*status);
    std::string prefix = std::to_string(*status) + " ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::string();
}

SortedJson queryString(const std::string& url) {
    SortedJson list = SortedJson::array();
    if (auto components = URLComponents::parse(url))
        for (auto& item : components->queryItems())
            list.push_back({{"name", std::move(item.name)}, {"value", item.value.value_or("")}});
    return list;
}

SortedJson requestObject(const RequestEvent& event) {
    SortedJson request = {
        {"method", uppercased(event.method)},
        {"url", event.url},
        {"httpVersion", "HTTP/1.1"},
        {"cookies", SortedJson::array()},
        {"headers", headerList(event.requestHeaders)},
        {"queryString", queryString(event.url)},
        {"headersSize", -1},
        {"bodySize", event.bytesSent.value_or(0)},
    };
    SortedJson postData = SortedJson::object();
    if (putBody(postData, event.requestBody)) {
        postData["mimeType"] =
            RequestEvent::header("Content-Type", event.requestHeaders).value_or("");
        request["postData"] = std::move(postData);
    }
    return request;
}

SortedJson responseObject(const RequestEvent& event) {
    SortedJson content = {
        {"size", event.bytesReceived.value_or(0)},
        {"mimeType", RequestEvent::header("Content-Type", event.responseHeaders).value_or("")},
    };
    if (putBody(content, event.responseBody) && event.responseBodyTruncated.value_or(false))
        content["comment"] = "Only the start of the body was kept.";
    return {
        {"status", event.status.value_or(0)},
        {"statusText", reasonPhrase(event.status)},
        {"httpVersion", "HTTP/1.1"},
        {"cookies", SortedJson::array()},
        {"headers", headerList(event.responseHeaders)},
        {"content", std::move(content)},
        {"redirectURL", RequestEvent::header("Location", event.responseHeaders).value_or("")},
        {"headersSize", -1},
        {"bodySize", event.bytesReceived.value_or(-1)},
    };
}

SortedJson custom(const RequestEvent& event) {
    SortedJson object = {{"bundleID", event.bundleID}};
    if (event.device)
        object["device"] = *event.device;
    if (event.injected)
        object["injected"] = *event.injected;
    if (event.error)
        object["error"] = *event.error;
    if (event.errorCode)
        object["errorCode"] = *event.errorCode;
    return object;
}

SortedJson entry(const RequestEvent& event) {
    SortedJson time = number(event.duration.value_or(0) * 1000.0);
    return {
        {"startedDateTime", HARExport::dateText(event.startedAt)},
        {"time", time},
        {"request", requestObject(event)},
        {"response", responseObject(event)},
        {"cache", SortedJson::object()},
        {"timings",
         {{"send", 0},
          {"wait", time},
          {"receive", 0},
          {"blocked", -1},
          {"dns", -1},
          {"connect", -1},
          {"ssl", -1}}},
        {"_tardigon", custom(event)},
    };
}

} // namespace

std::string HARExport::dateText(double secondsSince1970) {
    auto milliseconds = checkedInt64(std::round(secondsSince1970 * 1000.0));
    if (!milliseconds)
        throw EncodingError("Unable to write the date " + formatShortest(secondsSince1970) + ".");
    constexpr std::int64_t millisecondsPerDay = 86'400'000;
    std::int64_t days = *milliseconds / millisecondsPerDay;
    std::int64_t ofDay = *milliseconds % millisecondsPerDay;
    if (ofDay < 0) {
        ofDay += millisecondsPerDay;
        --days;
    }
    // Civil date from days since 1970-01-01 in the proleptic Gregorian calendar.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t dayOfEra = z - era * 146097;
    std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(ofDay / 3'600'000),
                  static_cast<long long>(ofDay / 60'000 % 60),
                  static_cast<long long>(ofDay / 1000 % 60), static_cast<long long>(ofDay % 1000));
    return text;
}

std::string HARExport::data(const std::vector<RequestEvent>& requests, std::string_view creator,
                            std::string_view version) {
    std::vector<const RequestEvent*> ordered;
    ordered.reserve(requests.size());
    for (const auto& request : requests) {
        // A NaN would break the ordering of the sort below.
        if (std::isnan(request.startedAt))
            throw EncodingError("Unable to write the date of a request: it is not a number.");
        ordered.push_back(&request);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->startedAt < b->startedAt; });
    SortedJson entries = SortedJson::array();
    for (const auto* request : ordered)
        entries.push_back(entry(*request));
    SortedJson document = {{"log",
                            {{"version", "1.2"},
                             {"creator", {{"name", creator}, {"version", version}}},
                             {"pages", SortedJson::array()},
                             {"entries", std::move(entries)}}}};
    return encodeSortedJSONText(document);
}

} // namespace tardigon
