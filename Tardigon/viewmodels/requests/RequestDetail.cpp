#include "viewmodels/requests/RequestDetail.h"

#include "model/Base64.h"
#include "model/Unicode.h"
#include "viewmodels/common/Formatters.h"

#include <algorithm>

namespace tardigon {

std::vector<RequestPart> requestParts(bool isResponse, bool hasBody, std::size_t queryCount) {
    if (isResponse)
        return {RequestPart::body, RequestPart::headers};
    std::vector<RequestPart> parts;
    if (queryCount > 0)
        parts.push_back(RequestPart::query);
    if (hasBody)
        parts.push_back(RequestPart::body);
    parts.push_back(RequestPart::headers);
    return parts;
}

std::string partTitle(RequestPart part, std::size_t queryCount) {
    switch (part) {
    case RequestPart::query:
        return "Query (" + std::to_string(queryCount) + ")";
    case RequestPart::body:
        return "Body";
    case RequestPart::headers:
        break;
    }
    return "Headers";
}

RequestPart partToShow(const std::vector<RequestPart>& parts, RequestPart chosen) {
    if (std::find(parts.begin(), parts.end(), chosen) != parts.end() || parts.empty())
        return chosen;
    return parts.front();
}

bool needsRefresh(const std::optional<RequestEvent>& old, const std::optional<RequestEvent>& now) {
    if (old.has_value() != now.has_value())
        return true;
    if (!old)
        return false;
    return old->id != now->id || old->state != now->state;
}

RequestSide requestSide(const RequestEvent& event, bool isResponse) {
    RequestSide side;
    side.isResponse = isResponse;
    const auto& headers = isResponse ? event.responseHeaders : event.requestHeaders;
    side.contentType = RequestEvent::header("Content-Type", headers);
    if (headers) {
        for (const auto& [name, value] : *headers)
            side.headers.emplace_back(name, value);
        std::stable_sort(side.headers.begin(), side.headers.end(),
                         [](const NamePair& a, const NamePair& b) {
                             return lowercased(a.first) < lowercased(b.first);
                         });
    }
    side.rawBody = isResponse ? event.responseBody : event.requestBody;
    if (side.rawBody)
        side.body = base64Decode(*side.rawBody);
    return side;
}

bool offersBody(const RequestEvent& event, const RequestSide& side) {
    return side.isResponse || side.hasData() || (event.bytesSent && *event.bytesSent > 0);
}

namespace {

std::optional<JSONValue> parsedJSON(const Bytes& bytes) {
    try {
        return JSONValue::parse(std::span<const std::uint8_t>(bytes));
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
}

bool isSVG(const std::string& loweredType) {
    return loweredType.starts_with("image/svg");
}

// The display text, except that SVG, which is text, is shown as such rather than as a size.
std::string displayedText(const RequestSide& side) {
    const std::string type = lowercased(side.contentType.value_or(""));
    if (isSVG(type) && side.body) {
        const std::string text(side.body->begin(), side.body->end());
        if (isValidUTF8(text))
            return text;
    }
    return RequestEvent::displayText(side.rawBody, side.contentType).value_or("");
}

} // namespace

BodyContent bodyContent(const RequestEvent& event, const RequestSide& side) {
    BodyContent content;
    if (side.hasData()) {
        if (auto json = parsedJSON(*side.body)) {
            content.kind = BodyContent::Kind::json;
            content.json = std::move(json);
            return content;
        }
        const std::string type = lowercased(side.contentType.value_or(""));
        content.text = displayedText(side);
        if (side.isResponse && event.responseBodyTruncated.value_or(false))
            content.text += truncationNote;
        content.kind = type.starts_with("image/") && !isSVG(type) ? BodyContent::Kind::image
                                                                  : BodyContent::Kind::text;
        return content;
    }
    content.kind = BodyContent::Kind::message;
    if (side.isResponse) {
        if (event.injected)
            content.text = *event.injected + ", injected by Tardigon. The server was never asked.";
        else if (event.error)
            content.text = *event.error;
        else if (event.isFinished())
            content.text = "No body";
        else
            content.text = "Waiting for the response…";
    } else if (event.bytesSent && *event.bytesSent > 0) {
        content.text = "Body too large to show (" + byteCountText(*event.bytesSent) + ")";
    } else {
        content.text = "No body";
    }
    return content;
}

std::string copiedBody(const RequestSide& side) {
    if (side.body) {
        if (auto json = parsedJSON(*side.body))
            return json->pretty("  ").text;
    }
    return displayedText(side);
}

std::string copiedHeaders(const RequestSide& side) {
    std::string text;
    for (const auto& [name, value] : side.headers) {
        if (!text.empty())
            text += '\n';
        text += name + ": " + value;
    }
    return text;
}

} // namespace tardigon
