#include "viewmodels/common/RowEdits.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tardigon {
namespace {

std::vector<std::string> keys(std::string_view letters) {
    std::vector<std::string> out;
    for (char c : letters)
        out.emplace_back(1, c);
    return out;
}

// Applies the edits the way a table model does, taking inserted rows from `after`.
std::vector<std::string> apply(std::vector<std::string> rows, const RowEdits& edits,
                               const std::vector<std::string>& after) {
    for (const RowRange& r : edits.removals)
        rows.erase(rows.begin() + r.first, rows.begin() + r.first + r.count);
    for (const RowRange& r : edits.insertions)
        rows.insert(rows.begin() + r.first, after.begin() + r.first,
                    after.begin() + r.first + r.count);
    return rows;
}

TEST(RowEdits, InsertionsAndRemovalsRebuildTheNewListOrGiveNone) {
    struct Case {
        const char* before;
        const char* after;
        std::optional<RowEdits> edits;
    };
    const Case cases[] = {
        {"abc", "abc", RowEdits{}},
        {"", "", RowEdits{}},
        {"", "ab", RowEdits{{}, {{0, 2}}}},
        {"abc", "", RowEdits{{{0, 3}}, {}}},
        {"abc", "xabc", RowEdits{{}, {{0, 1}}}}, // a new connection on top
        {"abc", "xyabcz", RowEdits{{}, {{0, 2}, {5, 1}}}},
        {"abcd", "bd", RowEdits{{{2, 1}, {0, 1}}, {}}}, // removals last first
        {"abcde", "xacye", RowEdits{{{3, 1}, {1, 1}}, {{0, 1}, {3, 1}}}},
        {"abc", "acb", std::nullopt}, // moved
        {"abc", "cba", std::nullopt},
        {"aab", "ab", std::nullopt}, // repeated keys
        {"ab", "abb", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.before << " -> " << c.after);
        const auto edits = rowEdits(keys(c.before), keys(c.after));
        EXPECT_EQ(edits, c.edits);
        if (edits) {
            EXPECT_EQ(apply(keys(c.before), *edits, keys(c.after)), keys(c.after));
        }
    }
}

} // namespace
} // namespace tardigon
