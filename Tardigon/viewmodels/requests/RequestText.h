#pragma once

// The texts and colours with which the request views describe one recorded request: method and
// status badges, query pairs, the meta line and the colours of highlighted JSON. Qt-free.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "requests/JSONValue.h"
#include "requests/RequestEvent.h"
#include "viewmodels/common/SemanticColor.h"

namespace tardigon {

// Joins the items of one-line texts.
inline constexpr std::string_view itemSeparator = " · ";

struct BadgeText {
    std::string text;
    SemanticColor color = SemanticColor::systemGray;
    friend bool operator==(const BadgeText&, const BadgeText&) = default;
};

// Badges are as wide as their label (rounded up to a whole pixel) plus 6 on each side, 18 high.
struct BadgeGeometry {
    static constexpr double height = 18;
    static constexpr double horizontalPadding = 6;
    static constexpr double labelTop = 2;
    static constexpr double labelHeight = 14;
    static constexpr double cornerRadius = 5;
    static constexpr double fillAlpha = 0.15;
    static constexpr double fontSize = 11;
};
double badgeWidth(double labelWidth);

// GET blue, POST green, PUT and PATCH orange, DELETE red, any other method grey; letter case
// does not matter.
SemanticColor methodBadgeColor(std::string_view method);

// The status badge: mocked and injected answers, pending, errors, then the HTTP status.
BadgeText statusBadge(const RequestEvent& event);

using NamePair = std::pair<std::string, std::string>;

// The query of `url` as (name, value) pairs in their order, duplicates kept. Each part has "+"
// read as a space before percent escapes are decoded, so "%2B" stays a plus; a part whose
// escapes do not decode keeps its "+"-replaced text. Empty for a URL that does not parse.
std::vector<NamePair> queryPairs(std::string_view url);

// A duration in seconds: "1.00 s" from one second up, else whole milliseconds ("999 ms",
// truncated). "—" for a value that is not finite or too large to mean anything.
std::string durationText(double seconds);

// The meta line: duration, received size (binary units), `startTimeText` and what the log cut of
// the request (its cutNote), joined by " · ".
std::string metaLine(const RequestEvent& event, std::string_view startTimeText);

// The colour of each kind of token in highlighted JSON.
SemanticColor jsonTokenColor(JSONValue::TokenKind kind);

} // namespace tardigon
