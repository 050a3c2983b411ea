#include "viewmodels/requests/RequestText.h"

#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"
#include "viewmodels/common/Formatters.h"

#include <cmath>

namespace tardigon {

double badgeWidth(double labelWidth) {
    const double w = std::isfinite(labelWidth) && labelWidth > 0 ? std::ceil(labelWidth) : 0;
    return w + 2 * BadgeGeometry::horizontalPadding;
}

SemanticColor methodBadgeColor(std::string_view method) {
    const std::string upper = uppercased(method);
    if (upper == "GET")
        return SemanticColor::systemBlue;
    if (upper == "POST")
        return SemanticColor::systemGreen;
    if (upper == "PUT" || upper == "PATCH")
        return SemanticColor::systemOrange;
    if (upper == "DELETE")
        return SemanticColor::systemRed;
    return SemanticColor::systemGray;
}

namespace {

bool hasAtMostCharacters(const std::string& text, std::size_t count) {
    if (text.size() <= count)
        return true;
    if (!isValidUTF8(text))
        return false;
    return prefixCharacters(text, count).size() == text.size();
}

} // namespace

BadgeText statusBadge(const RequestEvent& event) {
    if (event.injected) {
        if (event.isMocked() && event.status)
            return {RequestEvent::statusText(*event.status) + " · mocked",
                    SemanticColor::systemPurple};
        return {*event.injected + " · injected", SemanticColor::systemOrange};
    }
    if (!event.isFinished())
        return {"Pending", SemanticColor::systemGray};
    if (event.errorCode) {
        std::string text = event.error && hasAtMostCharacters(*event.error, 32)
                               ? *event.error
                               : "URLError " + std::to_string(*event.errorCode);
        return {std::move(text),
                *event.errorCode == -999 ? SemanticColor::systemGray : SemanticColor::systemRed};
    }
    if (!event.status)
        return {"Done", SemanticColor::systemGray};
    const auto code = *event.status;
    SemanticColor color = SemanticColor::systemRed;
    if (code >= 200 && code <= 299)
        color = SemanticColor::systemGreen;
    else if (code >= 300 && code <= 399)
        color = SemanticColor::systemGray;
    return {RequestEvent::statusText(code), color};
}

namespace {

std::string decodedQueryPart(std::string_view raw) {
    std::string spaced(raw);
    for (char& c : spaced)
        if (c == '+')
            c = ' ';
    if (auto decoded = percentDecoded(spaced))
        return *decoded;
    return spaced;
}

} // namespace

std::vector<NamePair> queryPairs(std::string_view url) {
    std::vector<NamePair> pairs;
    const auto components = URLComponents::parse(url);
    if (!components || !components->query)
        return pairs;
    // The raw query, not queryItems(): that decodes before "+" is replaced and would turn an
    // escaped plus into a space.
    std::string_view query = *components->query;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            const std::string_view name = item.substr(0, eq);
            const std::string_view value =
                eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
            pairs.emplace_back(decodedQueryPart(name), decodedQueryPart(value));
        }
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

std::string durationText(double seconds) {
    // Beyond a few years a duration is a broken clock, not something to write out digit by digit.
    constexpr double limit = 1e8;
    if (!std::isfinite(seconds) || std::fabs(seconds) >= limit)
        return "—";
    if (seconds >= 1.0)
        return formatFixed(seconds, 2) + " s";
    const auto ms = checkedInt64(seconds * 1000);
    return ms ? std::to_string(*ms) + " ms" : "—";
}

std::string metaLine(const RequestEvent& event, std::string_view startTimeText) {
    std::string line;
    auto add = [&](std::string_view item) {
        if (!line.empty())
            line += itemSeparator;
        line += item;
    };
    if (event.duration)
        add(durationText(*event.duration));
    if (event.bytesReceived)
        add(byteCountText(*event.bytesReceived));
    add(startTimeText);
    // What the log cut of the request to keep it: said where the request is shown.
    if (event.cutNote)
        add(*event.cutNote);
    return line;
}

SemanticColor jsonTokenColor(JSONValue::TokenKind kind) {
    switch (kind) {
    case JSONValue::TokenKind::key:
        return SemanticColor::systemPurple;
    case JSONValue::TokenKind::string:
        return SemanticColor::systemRed;
    case JSONValue::TokenKind::number:
        return SemanticColor::systemBlue;
    case JSONValue::TokenKind::boolean:
    case JSONValue::TokenKind::null:
        return SemanticColor::systemOrange;
    case JSONValue::TokenKind::punctuation:
        break;
    }
    return SemanticColor::secondaryLabel;
}

} // namespace tardigon
