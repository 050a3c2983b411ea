#include "requests/EventBounds.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "model/Base64.h"
#include "model/Numbers.h"
#include "model/Unicode.h"

namespace tardigon {

// A namespace of their own: the unity build compiles these beside the other requests/ sources.
namespace event_bounds {
namespace {

// A length at most `at` that does not end inside a UTF-8 character, so cut text stays UTF-8.
std::size_t characterBoundary(const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// The byte of a percent escape that begins at `at`, or -1 when none does.
int escapedByte(const std::string& text, std::size_t at) {
    if (at + 2 >= text.size() || text[at] != '%')
        return -1;
    const int high = hexDigitValue(text[at + 1]), low = hexDigitValue(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The length of a cut URL: at a character, and before an escape ("%41") or an escaped UTF-8
// character ("%C3%A9") it would split, so that what is kept still names whole bytes and text.
std::size_t urlBoundary(const std::string& url, std::size_t at) {
    at = characterBoundary(url, at);
    if (at >= 1 && escapedByte(url, at - 1) >= 0)
        at -= 1;
    else if (at >= 2 && escapedByte(url, at - 2) >= 0)
        at -= 2;
    // Back over the escaped continuation bytes at the end to the escape that leads them.
    std::size_t lead = at, continuations = 0;
    while (lead >= 3 && continuations < 4) {
        const int byte = escapedByte(url, lead - 3);
        if (byte < 0)
            break;
        lead -= 3;
        if ((byte & 0xC0) != 0x80) {
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (length > continuations + 1)
                at = lead;
            break;
        }
        ++continuations;
    }
    return at;
}

// "900 bytes", "270 KB", "3.0 MB": a reported size, in binary units.
std::string sizeText(std::size_t bytes) {
    if (bytes >= 1024 * 1024)
        return formatFixed(static_cast<double>(bytes) / (1024 * 1024), 1) + " MB";
    if (bytes >= 1024)
        return std::to_string((bytes + 512) / 1024) + " KB";
    return std::to_string(bytes) + " bytes";
}

constexpr std::string_view partKeys[] = {
    "method",          "url",         "error",       "injected", "requestHeaders",
    "responseHeaders", "requestBody", "responseBody"};
constexpr std::string_view partNames[] = {"the method",          "the URL",
                                          "the error",           "the injected label",
                                          "the request headers", "the response headers",
                                          "the request body",    "the response body"};

std::string_view name(EventBounds::Part part) {
    return partNames[static_cast<std::size_t>(part)];
}

// "Cut to fit the log: the URL (3.0 MB), the error (12 KB) and the request headers (1.0 MB)"
std::optional<std::string> noteOf(const EventBounds::Cuts& cuts) {
    if (cuts.empty())
        return std::nullopt;
    std::string line = "Cut to fit the log: ";
    std::size_t i = 0;
    for (const auto& [part, reportedBytes] : cuts) {
        if (i > 0)
            line += i + 1 == cuts.size() ? " and " : ", ";
        line += std::string(name(part)) + " (" + sizeText(reportedBytes) + ")";
        ++i;
    }
    return line;
}

void cutText(std::string& text, std::size_t bound, EventBounds::Part part, EventBounds::Cuts& cuts,
             std::size_t (*boundary)(const std::string&, std::size_t) = characterBoundary) {
    if (text.size() <= bound)
        return;
    cuts[part] = text.size();
    text.resize(boundary(text, bound));
    text.shrink_to_fit(); // else the cut text keeps holding all it had
}

void cutText(std::optional<std::string>& text, std::size_t bound, EventBounds::Part part,
             EventBounds::Cuts& cuts) {
    if (text)
        cutText(*text, bound, part, cuts);
}

// Keeps the side's smallest fields within the bounds; the larger ones go whole.
void cutHeaders(std::optional<RequestEvent::Headers>& headers, EventBounds::Part part,
                EventBounds::Cuts& cuts) {
    if (!headers)
        return;
    auto size = [](const RequestEvent::Headers::value_type& field) {
        return field.first.size() + field.second.size();
    };
    std::size_t bytes = 0;
    for (const auto& field : *headers)
        bytes += size(field);
    if (bytes <= EventBounds::headerBytes && headers->size() <= EventBounds::headerFields)
        return;
    cuts[part] = bytes;
    using Field = RequestEvent::Headers::iterator;
    std::vector<Field> fields;
    fields.reserve(headers->size());
    for (auto it = headers->begin(); it != headers->end(); ++it)
        fields.push_back(it);
    std::stable_sort(fields.begin(), fields.end(),
                     [&](Field a, Field b) { return size(*a) < size(*b); });
    std::size_t kept = 0, count = 0;
    for (Field field : fields) {
        kept += size(*field);
        if (kept > EventBounds::headerBytes || ++count > EventBounds::headerFields)
            headers->erase(field);
    }
}

// The length of the bytes that Base64 text stands for, padding taken off.
std::size_t decodedLength(std::string_view base64) {
    std::size_t padding = 0;
    while (padding < 2 && padding < base64.size() && base64[base64.size() - 1 - padding] == '=')
        ++padding;
    return base64.size() / 4 * 3 - std::min(padding, base64.size() / 4 * 3);
}

} // namespace
} // namespace event_bounds

std::string_view EventBounds::key(Part part) {
    return event_bounds::partKeys[static_cast<std::size_t>(part)];
}

std::optional<EventBounds::Part> EventBounds::part(std::string_view key) {
    for (std::size_t i = 0; i < std::size(event_bounds::partKeys); ++i)
        if (event_bounds::partKeys[i] == key)
            return static_cast<Part>(i);
    return std::nullopt;
}

std::size_t EventBounds::smallestCut(Part part) {
    switch (part) {
    case Part::method:
    case Part::error:
    case Part::injected:
        return textBytes + 1;
    case Part::url:
        return urlBytes + 1;
    case Part::requestHeaders:
    case Part::responseHeaders:
        // More fields than the bound have at least this many bytes of names: each name is a
        // different text, and one at most is empty.
        return std::min(headerBytes + 1, headerFields);
    case Part::requestBody:
        return requestBodyBytes + 1;
    case Part::responseBody:
        return responseBodyBytes + 1;
    }
    return 0;
}

EventBounds::Cuts EventBounds::cutTextsAndHeaders(RequestEvent& event) {
    using namespace event_bounds;
    Cuts cuts;
    cutText(event.method, textBytes, Part::method, cuts);
    cutText(event.url, urlBytes, Part::url, cuts, urlBoundary);
    cutText(event.error, textBytes, Part::error, cuts);
    cutText(event.injected, textBytes, Part::injected, cuts);
    cutHeaders(event.requestHeaders, Part::requestHeaders, cuts);
    cutHeaders(event.responseHeaders, Part::responseHeaders, cuts);
    return cuts;
}

void EventBounds::apply(RequestEvent& event, const Cuts& reported) {
    using namespace event_bounds;
    Cuts cuts = cutTextsAndHeaders(event);
    if (auto& body = event.requestBody; body) {
        // At least the body that arrived was sent, whatever the report says.
        const std::size_t arrived = decodedLength(*body);
        const bool cut = arrived > requestBodyBytes;
        if ((event.bytesSent || cut) &&
            event.bytesSent.value_or(0) < static_cast<std::int64_t>(arrived))
            event.bytesSent = static_cast<std::int64_t>(arrived);
        if (cut) {
            cuts[Part::requestBody] = arrived;
            body.reset();
        }
    }
    if (auto& body = event.responseBody; body && decodedLength(*body) > responseBodyBytes) {
        cuts[Part::responseBody] = decodedLength(*body);
        // Whole groups of four, so the start kept still decodes.
        body->resize(characterBoundary(*body, responseBodyBytes / 3 * 4));
        body->shrink_to_fit();
        event.responseBodyTruncated = true;
    }
    // What the sender cut it had whole, so its size is the one to say, where it can be one. A
    // part that arrived beyond its bound was not cut by its sender, whatever it says.
    for (const auto& [part, reportedBytes] : reported)
        if (reportedBytes >= smallestCut(part) && reportedBytes <= reportBytes)
            cuts.try_emplace(part, reportedBytes);
    if (auto note = noteOf(cuts))
        event.cutNote = std::move(note);
}

} // namespace tardigon
