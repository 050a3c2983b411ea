#pragma once

// How a list of unique row keys turned into another one, as row removals and insertions, so that
// a table model can move its rows instead of resetting (a reset drops the view's selection,
// scroll position and cached row geometry, which costs a whole relayout on a long list).

#include <optional>
#include <string>
#include <vector>

namespace tardigon {

struct RowRange {
    int first = 0;
    int count = 0;
    friend bool operator==(const RowRange&, const RowRange&) = default;
};

struct RowEdits {
    // Ranges of the old rows to remove, last first, so each applies to the rows the previous one
    // left.
    std::vector<RowRange> removals;
    // Ranges of the new rows to insert after the removals, first first.
    std::vector<RowRange> insertions;
    bool isEmpty() const { return removals.empty() && insertions.empty(); }
    friend bool operator==(const RowEdits&, const RowEdits&) = default;
};

// The removals and insertions that turn `before` into `after`; none when that cannot be done
// with them alone: a kept row moved relative to another, or a key repeats in either list.
std::optional<RowEdits> rowEdits(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after);

} // namespace tardigon
