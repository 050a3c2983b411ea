#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "MachineFiles.h"
#include "RunCommand.h"
#include "requests/JSONValue.h"

namespace json_value_tests {

using namespace tardigon;
using Kind = JSONValue::TokenKind;

namespace {

std::int64_t failureOffset(std::string_view text) {
    try {
        JSONValue::parse(text);
    } catch (const JSONValue::ParseError& e) {
        return e.offset();
    }
    return -1;
}

std::string nested(int depth, std::string_view inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

} // namespace

TEST(JSONValue, MalformedInputFailsAtTheGivenOffset) {
    struct Case {
        std::string text;
        std::int64_t offset;
    } cases[] = {
        {"", 0},          {"  ", 2},     {"[1] x", 4},    {"[1,]", 3},      {"{\"a\":1,}", 7},
        {"{\"a\" 1}", 5}, {"[1 2]", 3},  {"tru", 0},      {"True", 0},      {"nulll", 4},
        {"1e", 0},        {"--1", 0},    {"[-]", 1},      {"1.2.3", 0},     {"e5", 0},
        {"{1:2}", 1},     {"\"abc", 4},  {"\"ab\\", 4},   {"\"\\u12\"", 3}, {"\"\\u12G4\"", 3},
        {"[1", 2},        {"{\"a\"", 4}, {"{\"a\":1", 6}, {"{", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOffset(c.text), c.offset) << c.text;

    EXPECT_EQ(JSONValue::parse(" [1] "), JSONValue::array({JSONValue::number("1")}));
}

TEST(JSONValue, KeepsMembersInOrderWithDuplicatesAndNumbersAsWritten) {
    auto value = JSONValue::parse(R"({"a":1,"a":2})");
    const auto& members = std::get<JSONValue::Object>(value.value);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].value, JSONValue::number("2"));
    EXPECT_EQ(value.compactText(), R"({"a":1,"a":2})");

    for (const char* number : {"1.50", "-0", "1E+5", "+3", ".5", "007", "1.", "1e-7",
                               "123456789012345678901234567890"}) {
        auto parsed = JSONValue::parse(number);
        EXPECT_EQ(parsed, JSONValue::number(number));
        EXPECT_EQ(parsed.compactText(), number);
    }
    EXPECT_NE(JSONValue::parse("1.0"), JSONValue::parse("1")) << "numbers compare by their text";
}

TEST(JSONValue, StringEscapes) {
    struct Case {
        std::string text;
        std::string decoded;
        std::string written;
    } cases[] = {
        {R"("\/\\\"")", "/\\\"", R"("/\\\"")"},
        {"\"a\tb\"", "a\tb", R"("a\tb")"},
        {R"("\u00e9")", "é", "\"é\""},
        {R"("\uDC00")", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {R"("\uD83Dx")", "\xEF\xBF\xBDx", "\"\xEF\xBF\xBDx\""},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {R"("\uD83D\u0041")",
         "\xEF\xBF\xBD"
         "A",
         "\"\xEF\xBF\xBD"
         "A\""},
        {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {R"("\b\f\x")", "\b\fx", R"("\u0008\u000cx")"},
        {"\"\x01\x7f\"", "\x01\x7f", "\"\\u0001\x7f\""},
        {"\"\xff"
         "a\"",
         "\xEF\xBF\xBD"
         "a",
         "\"\xEF\xBF\xBD"
         "a\""},
    };
    for (const auto& c : cases) {
        auto value = JSONValue::parse(c.text);
        EXPECT_EQ(value, JSONValue::string(c.decoded)) << c.text;
        EXPECT_EQ(value.compactText(), c.written) << c.text;
    }
}

TEST(JSONValue, NestingIsBoundedWithoutCrashing) {
    EXPECT_NO_THROW(JSONValue::parse(nested(512, "")));
    EXPECT_EQ(failureOffset(nested(512, "1")), 512);
    EXPECT_EQ(failureOffset(nested(513, "")), 512);
    EXPECT_EQ(failureOffset(std::string(1'000'000, '[')), 512);
    EXPECT_EQ(failureOffset(std::string(200'000, '{')), 1);
    std::string objects;
    for (int k = 0; k < 600; ++k)
        objects += "{\"k\":";
    EXPECT_EQ(failureOffset(objects), 5 * 512);
}

TEST(JSONValue, WritesCompactAndIndentedText) {
    auto value = JSONValue::parse(R"({"n":1,"list":[2,3]})");
    EXPECT_EQ(value.pretty("  ").text, "{\n  \"n\": 1,\n  \"list\": [\n    2,\n    3\n  ]\n}");
    EXPECT_EQ(value.compactText(), R"({"n":1,"list":[2,3]})");
    EXPECT_EQ(JSONValue::parse("[]").pretty("  ").text, "[]");
    EXPECT_EQ(JSONValue::parse("{}").pretty("  ").text, "{}");
    EXPECT_EQ(JSONValue::parse("[{}]").pretty("  ").text, "[\n  {}\n]");
    EXPECT_EQ(JSONValue::parse("[1]").pretty("").text, "[\n1\n]")
        << "an empty unit still breaks lines";
}

TEST(JSONValue, TokensCountUTF16Units) {
    using T = JSONValue::Token;
    auto value = JSONValue::parse(R"({"a":true})");
    EXPECT_EQ(value.pretty(std::nullopt).tokens, (std::vector<T>{{{0, 1}, Kind::punctuation},
                                                                 {{1, 3}, Kind::key},
                                                                 {{4, 1}, Kind::punctuation},
                                                                 {{5, 4}, Kind::boolean},
                                                                 {{9, 1}, Kind::punctuation}}));
    auto indented = value.pretty("  ");
    EXPECT_EQ(indented.tokens[1], (T{{4, 3}, Kind::key}));
    EXPECT_EQ(indented.tokens[2], (T{{7, 2}, Kind::punctuation}));

    // "😀é" is three UTF-16 units in five... the key's token spans them and shifts the rest.
    auto wide =
        JSONValue::parse("{\"\xF0\x9F\x98\x80\xC3\xA9\":null,\"b\":\"x\"}").pretty(std::nullopt);
    EXPECT_EQ(wide.tokens, (std::vector<T>{{{0, 1}, Kind::punctuation},
                                           {{1, 5}, Kind::key},
                                           {{6, 1}, Kind::punctuation},
                                           {{7, 4}, Kind::null},
                                           {{11, 1}, Kind::punctuation},
                                           {{12, 3}, Kind::key},
                                           {{15, 1}, Kind::punctuation},
                                           {{16, 3}, Kind::string},
                                           {{19, 1}, Kind::punctuation}}));
}

TEST(JSONValue, SummaryAndPaths) {
    struct Case {
        const char* json;
        const char* summary;
    } cases[] = {{"[]", "[ 0 items ]"}, {"[1]", "[ 1 item ]"},     {R"({"a":1})", "{ 1 key }"},
                 {"{}", "{ 0 keys }"},  {R"("a\"b")", "\"a\"b\""}, {"1.50", "1.50"},
                 {"false", "false"},    {"null", "null"}};
    for (const auto& c : cases)
        EXPECT_EQ(JSONValue::parse(c.json).summary(), c.summary) << c.json;
    EXPECT_TRUE(JSONValue::parse("[]").isContainer());
    EXPECT_FALSE(JSONValue::parse("\"[]\"").isContainer());

    EXPECT_EQ(JSONValue::path("", "id"), "id");
    EXPECT_EQ(JSONValue::path("user", "first_name"), "user.first_name");
    EXPECT_EQ(JSONValue::path("user", "first-name"), "user[\"first-name\"]");
    EXPECT_EQ(JSONValue::path("", ""), "[\"\"]");
    EXPECT_EQ(JSONValue::path("headers", "Content-Type"), "headers[\"Content-Type\"]");
    EXPECT_EQ(JSONValue::path("a", "naïve名2"), "a.naïve名2");
    EXPECT_EQ(JSONValue::path("a", "x\"y"), "a[\"x\\\"y\"]");
    EXPECT_EQ(JSONValue::path("items", 0), "items[0]");
    EXPECT_EQ(JSONValue::path("", 2), "[2]");
}

// Every JSON file of the machine's shared data and libraries that Python reads must read here too,
// and both written forms must read back in Python as equal to the original.
TEST(JSONValue, FilesOnTheMachineRoundTripThroughPython) {
    namespace fs = std::filesystem;
    auto files = test_support::machineFiles({"/usr/share", "/usr/lib"}, ".json", 2u << 20);
    if (files.empty())
        GTEST_SKIP() << "no JSON files under /usr/share or /usr/lib on this machine";
    // A spread of at most 400 files keeps the sanitizer build quick.
    std::size_t step = std::max<std::size_t>(1, files.size() / 400);

    fs::path dir = test_support::freshTemporaryDirectory("tardigon-json-");
    std::ostringstream manifest;
    std::size_t index = 0;
    for (std::size_t k = 0; k < files.size(); k += step, ++index) {
        std::ifstream in(files[k], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::string outcome = "ok";
        try {
            auto value = JSONValue::parse(bytes);
            std::ofstream(dir / (std::to_string(index) + ".compact"), std::ios::binary)
                << value.compactText();
            std::ofstream(dir / (std::to_string(index) + ".pretty"), std::ios::binary)
                << value.pretty("  ").text;
        } catch (const JSONValue::ParseError& e) {
            outcome = "rejected at " + std::to_string(e.offset());
        }
        manifest << index << '\t' << outcome << '\t' << files[k].string() << '\n';
    }
    std::ofstream(dir / "manifest") << manifest.str();

    std::string report = test_support::runPython(R"(
import json, sys
def strict(raw):
    if raw.startswith(b'\xef\xbb\xbf'): return None
    try:
        return json.loads(raw.decode('utf-8'), parse_constant=lambda c: 1/0)
    except Exception:
        return None
d = ')" + dir.string() + R"('
compared = 0
for line in open(d + '/manifest'):
    index, outcome, path = line.rstrip('\n').split('\t')
    original = strict(open(path, 'rb').read())
    if original is None: continue
    if outcome != 'ok':
        print('rejected though valid:', path, outcome); continue
    for form in ('compact', 'pretty'):
        if json.loads(open(d + '/' + index + '.' + form, encoding='utf-8').read()) != original:
            print(form, 'differs:', path)
    compared += 1
print('compared', compared)
)");
    fs::remove_all(dir);
    EXPECT_EQ(report.rfind("compared ", 0), 0u) << report;
    EXPECT_NE(report, "compared 0\n");
    std::cout << report;
}

} // namespace json_value_tests
