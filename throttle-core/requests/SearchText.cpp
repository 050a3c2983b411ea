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

bool isASCIIText(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

void appendLowercasedASCII(std::string& out, std::string_view text) {
    for (char c : text)
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

WithoutAppName::Script scriptOf(std::string_view text) {
    if (isASCIIText(text))
        return WithoutAppName::Script::ascii;
    return isValidUTF8(text) ? WithoutAppName::Script::unicode : WithoutAppName::Script::broken;
}

// The same as lowercased(text), without going through ICU for the ASCII lines. Lowercasing line
// by line gives what the whole text would: the one mapping that looks at neighbouring letters
// (a final sigma) never looks past a line feed.
void lowercaseInPlace(std::string& text, WithoutAppName::Script script) {
    if (script != WithoutAppName::Script::unicode) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + ('a' - 'A'));
        return;
    }
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::string_view rest(text);
    for (;;) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (isASCIIText(line))
            appendLowercasedASCII(out, line);
        else
            out += lowercased(line);
        if (end == std::string_view::npos)
            break;
        out += '\n';
        rest.remove_prefix(end + 1);
    }
    text = std::move(out);
}

// The search text before lowercasing.
std::string unloweredText(const RequestEvent& request, std::string_view appName) {
    // Built in one buffer sized up front: a full log builds 64,000 of these, and the temporaries
    // of a line-by-line build cost more than the text itself.
    const std::string status =
        request.status ? RequestEvent::statusText(*request.status) : std::string();
    std::size_t size = 2 * request.url.size() + request.method.size() + request.bundleID.size() +
                       appName.size() + orEmpty(request.error).size() +
                       orEmpty(request.injected).size() + status.size() + 8;
    for (const auto* headers : {&request.requestHeaders, &request.responseHeaders})
        if (*headers)
            for (const auto& [name, value] : **headers)
                size += name.size() + value.size() + 3;
    for (const auto* body : {&request.requestBody, &request.responseBody})
        if (*body)
            size += (*body)->size() / 4 * 3 + 1;
    std::string text;
    text.reserve(size);

    // Absent values still take their line, so the lines keep their places.
    text += request.url;
    addLine(text, request.method);
    addLine(text, request.bundleID);
    addLine(text, appName);
    addLine(text, orEmpty(request.error));
    addLine(text, orEmpty(request.injected));
    if (request.status)
        addLine(text, status);
    for (const auto* headers : {&request.requestHeaders, &request.responseHeaders})
        if (*headers)
            for (const auto& [name, value] : **headers) {
                text += '\n';
                text += name;
                text += ": ";
                text += value;
            }
    // The bodies form one line group that is left out when it would be empty; an empty first
    // body adds no separator of its own.
    bool anyBody = false;
    for (const auto* body : {&request.requestBody, &request.responseBody})
        if (*body)
            if (auto decoded = base64DecodeText(**body);
                decoded && (anyBody || !decoded->empty())) {
                text += '\n';
                text += *decoded;
                anyBody = true;
            }
    if (request.url.find('%') == std::string::npos)
        addLine(text,
                isValidUTF8(request.url) ? std::string_view(request.url) : std::string_view());
    else
        addLine(text, orEmpty(percentDecoded(request.url)));
    return text;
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
    std::string text = unloweredText(request, orEmpty(appName));
    lowercaseInPlace(text, scriptOf(text));
    return text;
}

WithoutAppName ofRequestWithoutAppName(const RequestEvent& request) {
    WithoutAppName prepared;
    prepared.text = unloweredText(request, {});
    prepared.script = scriptOf(prepared.text);
    lowercaseInPlace(prepared.text, prepared.script);
    return prepared;
}

std::optional<std::string> appLine(WithoutAppName::Script script,
                                   const std::optional<std::string>& appName) {
    using Script = WithoutAppName::Script;
    std::string line = appName.value_or(std::string());
    const Script own = scriptOf(line);
    // The whole text lowercases Unicode only when all of it is valid UTF-8 and some is not ASCII.
    if (own == Script::broken && script == Script::unicode)
        return std::nullopt;
    lowercaseInPlace(line, script == Script::broken ? Script::broken : own);
    return line;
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
