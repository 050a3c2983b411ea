#include "core/http/EventBounds.h"

#include <algorithm>
#include <string>
#include <vector>

#include "model/Base64.h"
#include "model/Numbers.h"

namespace tardigon {

// A namespace of their own: the unity build compiles these beside the log's own helpers.
namespace event_bounds {
namespace {

// Base64 of `bytes` bytes, padded: the longest text the probe sends for a body of that many.
constexpr std::size_t base64Length(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// A length at most `at` that does not end inside a UTF-8 character, so cut text stays UTF-8.
std::size_t characterBoundary(const std::string& text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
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

class Note {
public:
    void add(std::string_view what, std::size_t reportedBytes) {
        parts_.push_back(std::string(what) + " (" + sizeText(reportedBytes) + ")");
    }
    // "Cut to fit the log: the URL (3.0 MB), the error (12 KB) and the request headers (1.0 MB)"
    std::optional<std::string> text() const {
        if (parts_.empty())
            return std::nullopt;
        std::string line = "Cut to fit the log: ";
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (i > 0)
                line += i + 1 == parts_.size() ? " and " : ", ";
            line += parts_[i];
        }
        return line;
    }

private:
    std::vector<std::string> parts_;
};

void cutText(std::string& text, std::size_t bound, std::string_view what, Note& note) {
    if (text.size() <= bound)
        return;
    note.add(what, text.size());
    text.resize(characterBoundary(text, bound));
    text.shrink_to_fit(); // else the cut text keeps holding all it had
}

void cutText(std::optional<std::string>& text, std::size_t bound, std::string_view what,
             Note& note) {
    if (text)
        cutText(*text, bound, what, note);
}

// Keeps the side's smallest fields within the bounds; the larger ones go whole.
void cutHeaders(std::optional<RequestEvent::Headers>& headers, std::string_view what, Note& note) {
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
    note.add(what, bytes);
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

} // namespace
} // namespace event_bounds

void EventBounds::apply(RequestEvent& event) {
    using namespace event_bounds;
    Note note;
    cutText(event.method, textBytes, "the method", note);
    cutText(event.url, urlBytes, "the URL", note);
    cutText(event.error, textBytes, "the error", note);
    cutText(event.injected, textBytes, "the injected label", note);
    cutHeaders(event.requestHeaders, "the request headers", note);
    cutHeaders(event.responseHeaders, "the response headers", note);
    if (auto& body = event.requestBody; body && body->size() > base64Length(requestBodyBytes)) {
        if (!event.bytesSent || *event.bytesSent <= 0) {
            auto bytes = base64Decode(*body);
            event.bytesSent = static_cast<std::int64_t>(bytes ? bytes->size() : body->size());
        }
        body.reset();
    }
    if (auto& body = event.responseBody; body && body->size() > base64Length(responseBodyBytes)) {
        // Whole groups of four, so the start kept still decodes.
        body->resize(characterBoundary(*body, responseBodyBytes / 3 * 4));
        body->shrink_to_fit();
        event.responseBodyTruncated = true;
    }
    if (auto text = note.text())
        event.cutNote = std::move(text);
}

} // namespace tardigon
