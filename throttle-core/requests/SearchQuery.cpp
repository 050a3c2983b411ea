#include "requests/SearchQuery.h"

#include <cstdint>
#include <limits>

#include <unicode/utf8.h>

#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"
#include "requests/SearchText.h"

namespace tardigon {

namespace {

using Term = SearchQuery::Term;

// Splits at white space outside double quotes; the quotes stay in the tokens.
std::vector<std::string_view> tokenize(std::string_view text) {
    std::vector<std::string_view> tokens;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    bool insideQuotes = false;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < length;) {
        std::int32_t next = i;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c == '"') {
            insideQuotes = !insideQuotes;
        } else if (c >= 0 && !insideQuotes && isWhiteSpace(static_cast<char32_t>(c))) {
            if (i > start)
                tokens.push_back(text.substr(start, i - start));
            start = next;
        }
        i = next;
    }
    if (length > start)
        tokens.push_back(text.substr(start));
    return tokens;
}

bool isFieldName(std::string_view name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    auto length = static_cast<std::int32_t>(name.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c != '-' && (c < 0 || !isLetter(static_cast<char32_t>(c))))
            return false;
    }
    return true;
}

std::string withoutQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '"')
            out += c;
    return out;
}

Term parseToken(std::string_view token) {
    Term term;
    if (token.size() >= 2 && token.front() == '-') {
        term.isNegated = true;
        token.remove_prefix(1);
    }
    auto colon = token.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        std::string_view name = token.substr(0, colon), value = token.substr(colon + 1);
        // A URL with a scheme is searched for as it is written.
        if (!value.starts_with("//") && !value.empty() && isFieldName(name)) {
            term.field = lowercased(name);
            term.value = withoutQuotes(lowercased(value));
            return term;
        }
    }
    term.value = withoutQuotes(lowercased(token));
    return term;
}

bool contains(std::string_view text, std::string_view value) {
    return text.find(value) != std::string_view::npos;
}

std::string_view orEmpty(const std::optional<std::string>& value) {
    return value ? std::string_view(*value) : std::string_view();
}

// A decimal floating-point number as the C library reads it, the whole text and nothing else.
std::optional<double> parseNumber(std::string_view text) {
    if (text.empty() || isWhiteSpace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    return parseCDouble(text);
}

std::optional<double> parseSize(std::string_view value) {
    static constexpr std::pair<std::string_view, double> units[] = {
        {"kb", 1024}, {"k", 1024}, {"mb", 1048576}, {"m", 1048576}, {"b", 1}};
    for (const auto& [suffix, factor] : units) {
        if (value.ends_with(suffix)) {
            auto number = parseNumber(value.substr(0, value.size() - suffix.size()));
            if (!number)
                return std::nullopt;
            return *number * factor;
        }
    }
    return parseNumber(value);
}

std::optional<double> parseDuration(std::string_view value) {
    if (value.ends_with("ms")) {
        auto number = parseNumber(value.substr(0, value.size() - 2));
        if (!number)
            return std::nullopt;
        return *number / 1000.0;
    }
    if (value.ends_with("s"))
        return parseNumber(value.substr(0, value.size() - 1));
    return parseNumber(value);
}

bool matchesStatus(const RequestEvent& request, std::string_view value) {
    if (value == "error" || value == "failed")
        return request.isFailure();
    if (!request.status)
        return false;
    std::int64_t status = *request.status;
    if (value.ends_with("xx") && value.front() >= '0' && value.front() <= '9')
        return status / 100 == value.front() - '0';
    static constexpr std::string_view operators[] = {">=", "<=", ">", "<"};
    for (std::size_t i = 0; i < std::size(operators); ++i) {
        if (!value.starts_with(operators[i]))
            continue;
        auto number = parseInt64(value.substr(operators[i].size()));
        if (!number)
            return false;
        switch (i) {
        case 0:
            return status >= *number;
        case 1:
            return status <= *number;
        case 2:
            return status > *number;
        default:
            return status < *number;
        }
    }
    auto number = parseInt64(value);
    return number && status == *number;
}

std::string contentType(const RequestEvent& request) {
    return lowercased(RequestEvent::header("Content-Type", request.responseHeaders).value_or(""));
}

bool matchesFlag(const RequestEvent& request, std::string_view value) {
    if (value == "failed" || value == "error" || value == "failure")
        return request.isFailure();
    if (value == "mocked" || value == "mock")
        return request.isMocked();
    if (value == "injected")
        return request.injected.has_value();
    if (value == "pending")
        return !request.isFinished();
    if (value == "finished" || value == "done")
        return request.isFinished();
    if (value == "slow")
        return request.duration && *request.duration > 1.0;
    if (value == "json")
        return contains(contentType(request), "json");
    return false;
}

std::string pathAndQuery(const RequestEvent& request) {
    auto url = URLComponents::parse(request.url);
    if (!url)
        return {};
    std::string text = percentDecoded(url->path).value_or(url->path);
    if (url->query) {
        text += '?';
        text += percentDecoded(*url->query).value_or(*url->query);
    }
    return lowercased(text);
}

std::string host(const RequestEvent& request) {
    auto url = URLComponents::parse(request.url);
    return url && url->host ? lowercased(*url->host) : std::string();
}

bool matchesField(const Term& term, const RequestEvent& request,
                  const std::optional<std::string>& appName, DeferredText& text) {
    const std::string& field = *term.field;
    std::string_view value = term.value;
    if (field == "method")
        return lowercased(request.method) == value;
    if (field == "status")
        return matchesStatus(request, value);
    if (field == "host" || field == "domain")
        return contains(host(request), value);
    if (field == "path")
        return contains(pathAndQuery(request), value);
    if (field == "url")
        return contains(lowercased(request.url), value);
    if (field == "app")
        return contains(lowercased(request.bundleID), value) ||
               (appName && contains(lowercased(*appName), value));
    if (field == "is")
        return matchesFlag(request, value);
    if (field == "type" || field == "mime-type")
        return contains(contentType(request), value);
    if (field == "header")
        return contains(lowercased(search_text::headerLines(request)), value);
    if (field == "body")
        return contains(lowercased(search_text::bodyTexts(request)), value);
    if (field == "larger-than") {
        auto size = parseSize(value);
        return size && static_cast<double>(request.bytesReceived.value_or(0)) > *size;
    }
    if (field == "slower-than") {
        auto seconds = parseDuration(value);
        return seconds && request.duration.value_or(0) > *seconds;
    }
    return text.contains(field + ":" + term.value) || text.contains(field + ": " + term.value);
}

bool matchesField(const Term& term, const ConnectionInfo& connection) {
    const std::string& field = *term.field;
    std::string_view value = term.value;
    if (field == "host" || field == "domain")
        return contains(lowercased(connection.host), value) ||
               contains(lowercased(connection.displayHost()), value);
    if (field == "kind" || field == "type")
        return lowercased(connection.kind()) == value;
    if (field == "is") {
        if (value == "open")
            return connection.isOpen();
        if (value == "closed")
            return !connection.isOpen();
        if (value == "failed" || value == "refused" || value == "error")
            return connection.failed;
        return false;
    }
    if (field == "process")
        return contains(lowercased(orEmpty(connection.details.process)), value);
    if (field == "port")
        return connection.port == value;
    if (field == "larger-than") {
        auto size = parseSize(value);
        return size && static_cast<double>(connection.bytesDownloaded) > *size;
    }
    return contains(lowercased(connection.displayHost()), field + ":" + term.value);
}

} // namespace

SearchQuery::SearchQuery(std::string_view text) {
    for (auto token : tokenize(text)) {
        Term term = parseToken(token);
        if (!term.value.empty())
            terms.push_back(std::move(term));
    }
}

bool SearchQuery::hasFilters() const {
    for (const auto& term : terms)
        if (term.field)
            return true;
    return false;
}

bool SearchQuery::matches(const RequestEvent& request, const std::optional<std::string>& appName,
                          DeferredText text) const {
    for (const auto& term : terms) {
        bool matched =
            term.field ? matchesField(term, request, appName, text) : text.contains(term.value);
        if (matched == term.isNegated)
            return false;
    }
    return true;
}

bool SearchQuery::matches(const ConnectionInfo& connection) const {
    for (const auto& term : terms) {
        bool matched = term.field ? matchesField(term, connection)
                                  : contains(search_text::ofConnection(connection), term.value);
        if (matched == term.isNegated)
            return false;
    }
    return true;
}

} // namespace tardigon
