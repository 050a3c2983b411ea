#include "viewmodels/common/RowEdits.h"

#include <string_view>
#include <unordered_map>

namespace tardigon {

namespace {

// Appends `row` to the ranges, joining it to the last one when adjacent.
void extend(std::vector<RowRange>& ranges, int row) {
    if (!ranges.empty() && ranges.back().first + ranges.back().count == row)
        ++ranges.back().count;
    else
        ranges.push_back({row, 1});
}

} // namespace

std::optional<RowEdits> rowEdits(const std::vector<std::string>& before,
                                 const std::vector<std::string>& after) {
    std::unordered_map<std::string_view, int> newRow;
    newRow.reserve(after.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        if (!newRow.emplace(after[i], static_cast<int>(i)).second)
            return std::nullopt;

    RowEdits edits;
    std::vector<char> kept(after.size(), 0);
    std::unordered_map<std::string_view, char> seen;
    seen.reserve(before.size());
    int lastKept = -1;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!seen.emplace(before[i], 0).second)
            return std::nullopt;
        auto found = newRow.find(before[i]);
        if (found == newRow.end()) {
            extend(edits.removals, static_cast<int>(i));
            continue;
        }
        if (found->second < lastKept)
            return std::nullopt; // reordered
        lastKept = found->second;
        kept[static_cast<std::size_t>(found->second)] = 1;
    }
    for (std::size_t i = 0; i < after.size(); ++i)
        if (!kept[i])
            extend(edits.insertions, static_cast<int>(i));
    std::vector<RowRange> lastFirst(edits.removals.rbegin(), edits.removals.rend());
    edits.removals = std::move(lastFirst);
    return edits;
}

} // namespace tardigon
