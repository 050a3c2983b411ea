#include "requests/SearchText.h"

#include "model/Base64.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"

namespace tardigon::search_text {

namespace {

void appendLine(std::string& text, std::string_view line) {
    if (!text.empty())
        text += '\n';
    text += line;
}

void appendHeaders(std::string& lines, const std::optional<RequestEvent::Headers>& headers) {
    if (!headers)
        return;
    for (const auto& [name, value] : *headers) {
        if (!lines.empty())
            lines += '\n';
        lines += name;
        lines += ": ";
        lines += value;
    }
}

void appendBody(std::string& texts, const std::optional<std::string>& body) {
    if (!body)
        return;
    if (auto text = base64DecodeText(*body))
        appendLine(texts, *text);
}

void addLine(std::string& text, std::string_view line) {
    text += '\n';
    text += line;
}

std::string_view orEmpty(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view();
}

} // namespace

std::string headerLines(const RequestEvent& request) {
    std::string lines;
    appendHeaders(lines, request.requestHeaders);
    appendHeaders(lines, request.responseHeaders);
    return lines;
}

std::string bodyTexts(const RequestEvent& request) {
    std::string texts;
    appendBody(texts, request.requestBody);
    appendBody(texts, request.responseBody);
    return texts;
}

std::string ofRequest(const RequestEvent& request, const std::optional<std::string>& appName) {
    // Absent values still take their line, so the lines keep their places.
    std::string text = request.url;
    addLine(text, request.method);
    addLine(text, request.bundleID);
    addLine(text, orEmpty(appName));
    addLine(text, orEmpty(request.error));
    addLine(text, orEmpty(request.injected));
    if (request.status)
        addLine(text, RequestEvent::statusText(*request.status));
    if (auto headers = headerLines(request); !headers.empty())
        addLine(text, headers);
    if (auto bodies = bodyTexts(request); !bodies.empty())
        addLine(text, bodies);
    addLine(text, orEmpty(percentDecoded(request.url)));
    return lowercased(text);
}

std::string ofConnection(const ConnectionInfo& connection) {
    std::string text = connection.host;
    addLine(text, connection.displayHost());
    addLine(text, connection.port);
    addLine(text, connection.kind());
    addLine(text, connection.outcome ? std::string_view(*connection.outcome) : "open");
    const auto& details = connection.details;
    for (const auto* value : {&details.process, &details.remoteAddress, &details.tlsVersion,
                              &details.httpRequest, &details.httpStatus})
        if (*value)
            addLine(text, **value);
    if (details.dns) {
        if (details.dns->error)
            addLine(text, *details.dns->error);
        for (const auto& answer : details.dns->answers)
            addLine(text, answer);
    }
    return lowercased(text);
}

} // namespace tardigon::search_text
