#pragma once

// Outside text (URLs, hosts, header values, JSON strings) can be megabytes long. Measuring,
// eliding or wrapping it costs time in proportion to its length on every layout, so a view is
// handed a bounded piece of it: enough to fill the widest screen, cut where the view's own
// elision would cut anyway.

#include <cstddef>
#include <string>
#include <string_view>

namespace tardigon {

// Longest text, in bytes, that a one-line cell, label or tooltip is given.
inline constexpr std::size_t lineTextLimit = 2048;
// Longest outside text, in bytes, inside a menu item's title: menus do not elide.
inline constexpr std::size_t menuTextLimit = 160;

enum class ElidePosition {
    tail,   // keeps the start
    middle, // keeps the start and the end
};

// `text` when it has at most `limit` bytes; else at most `limit` bytes of it, whole UTF-8
// characters only, with "…" where the rest was: at the end, or between the start and the end.
std::string boundedLine(std::string_view text, std::size_t limit = lineTextLimit,
                        ElidePosition position = ElidePosition::tail);

} // namespace tardigon
