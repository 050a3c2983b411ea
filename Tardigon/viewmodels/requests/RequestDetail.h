#pragma once

// What the request detail pane shows for one request: which parts a side offers, which content
// the chosen part gets, when a new copy of the request needs a redraw, and the texts it copies.
// Qt-free; the pane only maps this to widgets.

#include <optional>
#include <string>
#include <vector>

#include "model/Bytes.h"
#include "requests/JSONValue.h"
#include "requests/RequestEvent.h"
#include "viewmodels/requests/RequestText.h"

namespace tardigon {

enum class RequestPart { query, body, headers };

// Response side: body, headers. Request side: query (with query pairs), body (when offered),
// headers.
std::vector<RequestPart> requestParts(bool isResponse, bool hasBody, std::size_t queryCount);
// "Query (N)", "Body", "Headers".
std::string partTitle(RequestPart part, std::size_t queryCount);
// The chosen part when offered, else the first.
RequestPart partToShow(const std::vector<RequestPart>& parts, RequestPart chosen);

// A redraw is due when presence, id or state changed.
bool needsRefresh(const std::optional<RequestEvent>& old, const std::optional<RequestEvent>& now);

// One side of a request: its headers, body bytes (absent when missing or not Base64) and
// content type.
struct RequestSide {
    bool isResponse = true;
    std::vector<NamePair> headers; // sorted by lower-cased name, stable
    std::optional<Bytes> body;
    std::optional<std::string> contentType;
    std::optional<std::string> rawBody; // the Base64 text, for displayText
    bool hasData() const { return body && !body->empty(); }
};
RequestSide requestSide(const RequestEvent& event, bool isResponse);

// Whether the side offers a body part: the response always; the request when it has data or
// sent a body that was not captured.
bool offersBody(const RequestEvent& event, const RequestSide& side);

struct BodyContent {
    enum class Kind { json, image, text, message };
    Kind kind = Kind::message;
    std::optional<JSONValue> json;
    // For `image`: the text to show when the bytes do not decode after all.
    std::string text;
};
// The body part: JSON, an image candidate (an "image/" type other than SVG), text (the cut-off
// note on a truncated response) or a one-line message.
BodyContent bodyContent(const RequestEvent& event, const RequestSide& side);

// "Copy Body": pretty JSON or the display text, never the cut-off note.
std::string copiedBody(const RequestSide& side);
// "Copy Headers": "Name: value" lines in the shown order.
std::string copiedHeaders(const RequestSide& side);

inline constexpr std::string_view truncationNote = "\n\n… cut off: only the first 512 KB is kept.";

} // namespace tardigon
