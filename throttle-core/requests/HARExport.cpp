#include "requests/HARExport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "model/Base64.h"
#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

using Headers = RequestEvent::Headers;

// Writes the document straight into text, as the JSON writer would with sorted keys and
// two-space indentation; each object below puts its keys in code-point order by hand.
class HARWriter {
public:
    std::string text;

    void open(char bracket) {
        text += bracket;
        hasItems_.push_back(false);
    }
    void close(char bracket) {
        bool hadItems = hasItems_.back();
        hasItems_.pop_back();
        if (hadItems)
            newLine();
        text += bracket;
    }
    void element() {
        if (hasItems_.back())
            text += ',';
        hasItems_.back() = true;
        newLine();
    }
    void key(std::string_view name) {
        element();
        string(name);
        text += ": ";
    }
    void string(std::string_view value) {
        if (!isValidUTF8(value))
            throw EncodingError("Unable to encode text that is not UTF-8 as JSON.");
        text += '"';
        for (char c : value) {
            switch (c) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\b':
                text += "\\b";
                break;
            case '\f':
                text += "\\f";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    text += "\\u00";
                    text += hex[c >> 4];
                    text += hex[c & 0xF];
                } else {
                    text += c;
                }
            }
        }
        text += '"';
    }
    void integer(std::int64_t value) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text.append(digits, end);
    }
    void number(double value) {
        Json encoded = encodeNumber(value); // whole values without a fraction
        text += encoded.dump();
    }
    void emptyList() { text += "[]"; }

    // Where the text stands, to take back what was written after it.
    struct Mark {
        std::size_t size = 0;
        std::vector<bool> hasItems;
    };
    Mark mark() const { return {text.size(), hasItems_}; }
    void rollBack(const Mark& mark) {
        text.resize(mark.size);
        hasItems_ = mark.hasItems;
    }

    void field(std::string_view name, std::string_view value) {
        key(name);
        string(value);
    }
    void field(std::string_view name, std::int64_t value) {
        key(name);
        integer(value);
    }

private:
    void newLine() {
        text += '\n';
        text.append(2 * hasItems_.size(), ' ');
    }
    std::vector<bool> hasItems_;
};

void nameValueList(HARWriter& w, std::vector<std::pair<std::string_view, std::string_view>> pairs) {
    if (pairs.empty())
        return w.emptyList();
    w.open('[');
    for (const auto& [name, value] : pairs) {
        w.element();
        w.open('{');
        w.field("name", name);
        w.field("value", value);
        w.close('}');
    }
    w.close(']');
}

void headerList(HARWriter& w, const std::optional<Headers>& headers) {
    std::vector<std::pair<std::string, const Headers::value_type*>> sorted;
    if (headers) {
        sorted.reserve(headers->size());
        for (const auto& header : *headers)
            sorted.emplace_back(lowercased(header.first), &header);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.reserve(sorted.size());
    for (const auto& [lowered, header] : sorted)
        pairs.emplace_back(header->first, header->second);
    nameValueList(w, std::move(pairs));
}

// The text of a stored body: the UTF-8 text, or the Base64 as stored with `isBase64` set;
// nothing when it is missing, not Base64 or empty, so that it is left out.
struct BodyText {
    std::string text;
    bool isBase64 = false;
};

std::optional<BodyText> bodyText(const std::optional<std::string>& stored) {
    if (!stored)
        return std::nullopt;
    auto bytes = base64Decode(*stored);
    if (!bytes || bytes->empty())
        return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (isValidUTF8(text))
        return BodyText{std::move(text), false};
    return BodyText{*stored, true};
}

std::string reasonPhrase(const std::optional<std::int64_t>& status) {
    if (!status || *status < 1)
        return {};
    std::string text = RequestEvent::statusText(*status);
    std::string prefix = std::to_string(*status) + " ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::string();
}

// The keys that requests and responses share, which also stand together in sorted order.
void cookiesAndHeaders(HARWriter& w, const std::optional<Headers>& headers) {
    w.key("cookies");
    w.emptyList();
    w.key("headers");
    headerList(w, headers);
    w.field("headersSize", -1);
    w.field("httpVersion", "HTTP/1.1");
}

// The request's URL as a URI: HAR readers take it for one, and one that is not fails the whole
// file. A URL that is not UTF-8 has no characters to escape, and one without a scheme is no URL:
// the writer leaves their request out.
std::string writtenURL(const RequestEvent& event) {
    if (!isValidUTF8(event.url))
        throw EncodingError("Unable to encode a URL that is not UTF-8 as JSON.");
    auto url = uriText(event.url);
    if (!url)
        throw EncodingError("Unable to write a URL without a scheme as a URI.");
    return std::move(*url);
}

void requestObject(HARWriter& w, const RequestEvent& event, const std::string& url) {
    w.open('{');
    w.field("bodySize", event.bytesSent.value_or(0));
    cookiesAndHeaders(w, event.requestHeaders);
    w.field("method", uppercased(event.method));
    if (auto body = bodyText(event.requestBody)) {
        w.key("postData");
        w.open('{');
        if (body->isBase64)
            w.field("encoding", "base64");
        w.field("mimeType",
                RequestEvent::header("Content-Type", event.requestHeaders).value_or(""));
        w.field("text", body->text);
        w.close('}');
    }
    w.key("queryString");
    std::vector<URLQueryItem> items;
    if (auto components = URLComponents::parse(url))
        items = components->queryItems();
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& item : items)
        pairs.emplace_back(item.name, item.value ? std::string_view(*item.value) : "");
    nameValueList(w, std::move(pairs));
    w.field("url", url);
    w.close('}');
}

void responseObject(HARWriter& w, const RequestEvent& event, const std::string& url) {
    w.open('{');
    w.field("bodySize", event.bytesReceived.value_or(-1));
    w.key("content");
    w.open('{');
    auto body = bodyText(event.responseBody);
    if (body && event.responseBodyTruncated.value_or(false))
        w.field("comment", "Only the start of the body was kept.");
    if (body && body->isBase64)
        w.field("encoding", "base64");
    w.field("mimeType", RequestEvent::header("Content-Type", event.responseHeaders).value_or(""));
    w.field("size", event.bytesReceived.value_or(0));
    if (body)
        w.field("text", body->text);
    w.close('}');
    cookiesAndHeaders(w, event.responseHeaders);
    // The URL the Location names, which HAR readers take for a URI too: a relative one resolved
    // against the request's, as the client that followed it did.
    std::string redirect;
    if (auto location = RequestEvent::header("Location", event.responseHeaders);
        location && !location->empty())
        redirect = resolvedURIText(*location, url).value_or("");
    w.field("redirectURL", redirect);
    w.field("status", event.status.value_or(0));
    w.field("statusText", reasonPhrase(event.status));
    w.close('}');
}

// The "time" of an entry, and its "wait": the duration in milliseconds.
double milliseconds(const RequestEvent& event) {
    return event.duration.value_or(0) * 1000.0;
}

void entry(HARWriter& w, const RequestEvent& event) {
    double time = milliseconds(event);
    const std::string url = writtenURL(event);
    w.open('{');
    w.key("_tardigon");
    w.open('{');
    w.field("bundleID", event.bundleID);
    if (event.device)
        w.field("device", *event.device);
    if (event.error)
        w.field("error", *event.error);
    if (event.errorCode)
        w.field("errorCode", *event.errorCode);
    if (event.injected)
        w.field("injected", *event.injected);
    w.close('}');
    w.key("cache");
    w.text += "{}";
    // What the request log cut of the request to keep it (HAR's place for a free note).
    if (event.cutNote)
        w.field("comment", *event.cutNote);
    w.key("request");
    requestObject(w, event, url);
    w.key("response");
    responseObject(w, event, url);
    w.field("startedDateTime", HARExport::dateText(event.startedAt));
    w.key("time");
    w.number(time);
    w.key("timings");
    w.open('{');
    w.field("blocked", -1);
    w.field("connect", -1);
    w.field("dns", -1);
    w.field("receive", 0);
    w.field("send", 0);
    w.field("ssl", -1);
    w.key("wait");
    w.number(time);
    w.close('}');
    w.close('}');
}

} // namespace

namespace {

// 0000-01-01T00:00:00.000Z and 10000-01-01T00:00:00.000Z, in milliseconds since 1970.
constexpr std::int64_t firstWritableMillisecond = -62'167'219'200'000;
constexpr std::int64_t pastLastWritableMillisecond = 253'402'300'800'000;

std::optional<std::int64_t> writableMilliseconds(double secondsSince1970) {
    auto milliseconds = checkedInt64(std::round(secondsSince1970 * 1000.0));
    if (!milliseconds || *milliseconds < firstWritableMillisecond ||
        *milliseconds >= pastLastWritableMillisecond)
        return std::nullopt;
    return milliseconds;
}

} // namespace

bool HARExport::canWriteDate(double secondsSince1970) {
    return writableMilliseconds(secondsSince1970).has_value();
}

std::optional<std::string> HARExport::unwritableNumber(const RequestEvent& request) {
    if (!canWriteDate(request.startedAt))
        return "The start time " + formatShortest(request.startedAt) +
               " is not a date: it must fall in the years 0000 to 9999.";
    // What is written is the product, which overflows for durations far below the largest number.
    if (!std::isfinite(milliseconds(request)))
        return "The duration " + formatShortest(*request.duration) +
               " s is not a time: in milliseconds it is no finite number.";
    // HAR's "time" is the time an entry took, which no clock gives below zero.
    if (request.duration && *request.duration < 0)
        return "The duration " + formatShortest(*request.duration) +
               " s is not a time: it must not be below zero.";
    return std::nullopt;
}

std::string HARExport::dateText(double secondsSince1970) {
    auto milliseconds = writableMilliseconds(secondsSince1970);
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

namespace {

std::string document(std::vector<const RequestEvent*> ordered, std::string_view creator,
                     std::string_view version) {
    // A start that is not a number has no date, and would break the ordering of the sort below.
    std::size_t leftOut = std::erase_if(
        ordered, [](const RequestEvent* request) { return std::isnan(request->startedAt); });
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->startedAt < b->startedAt; });
    HARWriter w;
    w.text.reserve(ordered.size() * 2048);
    w.open('{');
    w.key("log");
    w.open('{');
    // The log's "comment", when some request is left out, goes here: its key sorts first.
    const std::size_t logStart = w.text.size();
    w.key("creator");
    w.open('{');
    w.field("name", creator);
    w.field("version", version);
    w.close('}');
    w.key("entries");
    if (ordered.empty()) {
        w.emptyList();
    } else {
        w.open('[');
        for (const auto* request : ordered) {
            // One request whose values cannot be written is left out alone: the others are
            // still exported.
            const auto mark = w.mark();
            try {
                w.element();
                entry(w, *request);
            } catch (const EncodingError&) {
                w.rollBack(mark);
                ++leftOut;
            }
        }
        w.close(']');
    }
    w.key("pages");
    w.emptyList();
    w.field("version", "1.2");
    w.close('}');
    w.close('}');
    if (leftOut > 0) {
        HARWriter comment;
        comment.open('{');
        comment.open('{');
        comment.field("comment", leftOut == 1
                                     ? std::string("1 request was left out: a value of it has no "
                                                   "form in a HAR file.")
                                     : std::to_string(leftOut) +
                                           " requests were left out: a value of each has no form "
                                           "in a HAR file.");
        w.text.insert(logStart, comment.text.substr(2) + ",");
    }
    return std::move(w.text);
}

} // namespace

std::string HARExport::data(const std::vector<RequestEvent>& requests, std::string_view creator,
                            std::string_view version) {
    std::vector<const RequestEvent*> ordered;
    ordered.reserve(requests.size());
    for (const auto& request : requests)
        ordered.push_back(&request);
    return document(std::move(ordered), creator, version);
}

std::string HARExport::data(const std::vector<std::shared_ptr<const RequestEvent>>& requests,
                            std::string_view creator, std::string_view version) {
    std::vector<const RequestEvent*> ordered;
    ordered.reserve(requests.size());
    for (const auto& request : requests)
        ordered.push_back(request.get());
    return document(std::move(ordered), creator, version);
}

} // namespace tardigon
