#include "viewmodels/common/TextBounds.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

TEST(BoundedLine, KeepsShortTextAndCutsLongTextOnCharacterBoundaries) {
    const std::string e = "\xC3\xA9"; // é, two bytes
    struct Case {
        std::string text;
        std::size_t limit;
        ElidePosition position;
        std::string shown;
    };
    const Case cases[] = {
        {"", 8, ElidePosition::tail, ""},
        {"abcdefgh", 8, ElidePosition::tail, "abcdefgh"}, // exactly the limit
        {"abcdefghi", 8, ElidePosition::tail, "abcde…"},  // "…" is three bytes
        {"abcdefghij", 9, ElidePosition::middle, "abc…hij"},
        {"abcdefghij", 10, ElidePosition::middle, "abcdefghij"},
        {"ab" + e + "cdef", 6, ElidePosition::tail, "ab…"}, // never half of é
        {"abc" + e + "def", 6, ElidePosition::tail, "abc…"},
        {"abcdef" + e + "xy", 9, ElidePosition::middle, "abc…xy"},
        {"abcdef" + e + "x", 8, ElidePosition::middle, "abc…x"},
        {"abcdef", 2, ElidePosition::tail, ""}, // no room even for "…"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.text << " limit " << c.limit);
        const std::string shown = boundedLine(c.text, c.limit, c.position);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(shown.size(), c.limit);
    }
}

TEST(BoundedLine, AMegabyteURLBecomesAScreenfulWithItsStartAndEnd) {
    const std::string url = "https://api.example.com/" + std::string(3'000'000, 'a') + "?end=1";
    const std::string tail = boundedLine(url);
    EXPECT_EQ(tail.size(), lineTextLimit);
    EXPECT_EQ(tail.substr(0, 24), "https://api.example.com/");
    const std::string middle = boundedLine(url, lineTextLimit, ElidePosition::middle);
    EXPECT_LE(middle.size(), lineTextLimit);
    EXPECT_EQ(middle.substr(0, 8), "https://");
    EXPECT_EQ(middle.substr(middle.size() - 6), "?end=1");
}

} // namespace
} // namespace tardigon
