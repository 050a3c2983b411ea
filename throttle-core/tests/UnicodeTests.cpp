#include <gtest/gtest.h>

#include "model/Unicode.h"

using namespace tardigon;

TEST(Unicode, CaseMappingIsFullUnicodeAndKeepsInvalidBytes) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"Example.COM", "example.com", "EXAMPLE.COM"},
        {"", "", ""},
        {"ab12-cd34", "ab12-cd34", "AB12-CD34"},
        {"Straße", "straße", "STRASSE"}, // ß has no single upper-case letter
        {"ÄÖÜ.Ünï", "äöü.ünï", "ÄÖÜ.ÜNÏ"},
        {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"}, // final sigma in context
        {"\xff"
         "Ab\xc3",
         "\xff"
         "ab\xc3",
         "\xff"
         "AB\xc3"}, // not UTF-8: ASCII only, bytes kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
    }
}

TEST(Unicode, TrimmingBySpaceOrTabKeepsLineBreaks) {
    struct Case {
        const char* text;
        const char* spaceOrTab;
        const char* whiteSpace;
    } cases[] = {
        {"  a b  ", "a b", "a b"},
        {"\t\u00a0\u3000x\u2009", "x", "x"}, // no-break, ideographic and thin spaces
        {"\nx\r\n", "\nx\r\n", "x"},
        {" \u0085x", "\u0085x", "x"}, // next line: white space, not a space separator
        {"   ", "", ""},
        {"", "", ""},
        {" \xff x ", "\xff x", "\xff x"}, // a bad byte stops the trimming on its side
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimming(c.text, isSpaceOrTab), c.spaceOrTab) << c.text;
        EXPECT_EQ(trimming(c.text, isWhiteSpace), c.whiteSpace) << c.text;
    }
}

TEST(Unicode, PrefixCountsGraphemeClusters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string prefix;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"", 2, ""},
        {"e\xcc\x81"
         "tude",
         2,
         "e\xcc\x81"
         "t"}, // e + combining acute is one character
        {"ab\xcc\x81"
         "c",
         2, "ab\xcc\x81"},
        {"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa!", 1, "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"}, // flag
        {"a\r\nb", 2, "a\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(prefixCharacters(c.text, c.count), c.prefix) << c.text << " " << c.count;
}

TEST(Unicode, EqualsIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {{"Content-Type", "content-type", true},
                 {"Content-Type", "Content-Typ", false},
                 {"ÉTÉ", "été", true},
                 {"Straße", "STRASSE", true},
                 {"a", "b", false},
                 {"", "", true},
                 {"\xff"
                  "A",
                  "\xff"
                  "a",
                  true}};
    for (const auto& c : cases)
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}
