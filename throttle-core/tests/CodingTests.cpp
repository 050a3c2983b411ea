#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CommaLocale.h"
#include "model/Base64.h"
#include "model/Coding.h"
#include "model/Numbers.h"
#include "model/Unicode.h"

using namespace tardigon;

TEST(Coding, NumbersWriteWholeValuesWithoutFraction) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{780, "780"},
                 {-3, "-3"},
                 {0.1, "0.1"},
                 {2.5, "2.5"},
                 {1e300, "1e+300"},
                 {9007199254740993.0, "9007199254740992"},
                 {1.0 / 3, "0.3333333333333333"}};
    for (const auto& c : cases)
        EXPECT_EQ(encodeJSONText(encode(c.value)), c.text) << c.value;
}

TEST(Coding, NonFiniteNumbersAreNeverWritten) {
    for (double v :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(encode(v), EncodingError);
}

TEST(Coding, IntegerFieldsTakeOnlyWholeNumbersInRange) {
    EXPECT_EQ(decodeText<int>("404"), 404);
    EXPECT_EQ(decodeText<int>("404.0"), 404);
    EXPECT_EQ(decodeText<int>("1e2"), 100);
    EXPECT_EQ(decodeText<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(decodeText<std::int64_t>("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"404.5", "2147483648", "1e300", "true", "\"1\"", "null"})
        EXPECT_THROW(decodeText<int>(bad), DecodingError) << bad;
    EXPECT_THROW(decodeText<std::uint64_t>("-1"), DecodingError);
    EXPECT_THROW(decodeText<std::uint64_t>("18446744073709551616"), DecodingError);
    EXPECT_THROW(decodeText<std::int64_t>("9223372036854775808.0"), DecodingError);
}

TEST(Coding, BooleansAreNeverNumbers) {
    EXPECT_TRUE(decodeText<bool>("true"));
    EXPECT_THROW(decodeText<bool>("1"), DecodingError);
    EXPECT_THROW(decodeText<double>("false"), DecodingError);
}

TEST(Coding, ObjectFieldsOptionalAndRequired) {
    Json j = parseJSON(R"({"a":1,"b":null,"zzz":"ignored"})");
    ObjectReader r(j);
    EXPECT_EQ(r.required<double>("a"), 1);
    EXPECT_EQ(r.optional<double>("b"), std::nullopt);
    EXPECT_EQ(r.optional<double>("c"), std::nullopt);
    EXPECT_EQ(r.value<bool>("c", true), true);
    EXPECT_THROW(r.required<double>("c"), DecodingError);
    EXPECT_THROW(r.required<double>("b"), DecodingError);
    EXPECT_THROW(ObjectReader(parseJSON("[]")), DecodingError);

    ObjectWriter w;
    w.put("x", std::optional<double>{}).put("y", 2.0).put("z", std::optional<std::string>{"s/t"});
    EXPECT_EQ(encodeJSONText(std::move(w).json()), R"({"y":2,"z":"s/t"})");
}

TEST(Coding, TaggedUnionsNeedExactlyOneKnownCase) {
    auto c = decodeUnion(parseJSON(R"({"other":1,"wave":{}})"), {"constant", "wave"});
    EXPECT_EQ(c.index, 1u);
    for (const char* bad : {R"({})", R"({"constant":{},"wave":{}})", R"({"nope":{}})"}) {
        try {
            decodeUnion(parseJSON(bad), {"constant", "wave"});
            ADD_FAILURE() << bad;
        } catch (const DecodingError& e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
    EXPECT_THROW(decodeUnion(parseJSON(R"({"wave":3})"), {"wave"}), DecodingError);
    EXPECT_EQ(encodeJSONText(encodeUnion("ok")), R"({"ok":{}})");
    EXPECT_EQ(encodeJSONText(encodeUnion("stats", unlabelled(Json::array()))),
              R"({"stats":{"_0":[]}})");
}

TEST(Coding, UUIDsWriteUpperCaseAndReadEitherCase) {
    auto id = decodeText<UUID>("\"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\"");
    EXPECT_EQ(encodeText(id), "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"");
    for (const char* bad :
         {"\"e621e1f8c36c495a93fc0c247a3e6e5f\"", "\"x621e1f8-c36c-495a-93fc-0c247a3e6e5f\"", "3"})
        EXPECT_THROW(decodeText<UUID>(bad), DecodingError) << bad;
    EXPECT_NE(UUID::random(), UUID::random());
}

TEST(Coding, ContainersAndText) {
    auto v = decodeText<std::vector<std::map<std::string, int>>>(R"([{"a":1},{}])");
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].at("a"), 1);
    EXPECT_THROW(parseJSON("{"), DecodingError);
    EXPECT_THROW(decodeText<std::vector<int>>("[1,1.5]"), DecodingError);
}

TEST(Coding, RefusesJSONNestedDeeperThan512) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + "1" + std::string(depth, ']');
    };
    EXPECT_EQ(encodeJSONText(parseJSON(nested(512))), nested(512));
    EXPECT_THROW(parseJSON(nested(513)), DecodingError);
    // Deep enough that copying or writing it out would overflow the stack.
    std::string deep = "{\"a\":" + nested(1'000'000) + "}";
    EXPECT_THROW(parseJSON(deep), DecodingError);
    EXPECT_THROW((decodeText<std::map<std::string, int>>(deep)), DecodingError);
}

// parseJSON builds what the library's own ordered parse builds: members in the order first
// written, a repeated key in its first place with its last value (at every level, among many
// members), the same kinds of number, the same refusals.
TEST(Coding, ParseJSONBuildsWhatTheOrderedParseBuilds) {
    std::string many = "{";
    for (int i = 0; i < 300; ++i)
        many += "\"k" + std::to_string((i * 7919) % 251) + "\":" + std::to_string(i) + ",";
    many += "\"k3\":[{\"z\":1,\"y\":{\"x\":2,\"w\":3,\"x\":{}}},[]],\"k0\":\"last\"}";
    const std::string texts[] = {
        R"({"b":1,"a":[{"d":null,"c":true,"c":false}],"é":"x","b":-2,"f":1.5,)"
        R"("u":18446744073709551615,"o":{},"":0,"\u0000":1,"a\u0000":2,"a":3})",
        R"({"wave":{},"other":1,"wave":{"x":1}})",
        R"([{"b":1,"b":2,"a":{"q":[{"q":1,"q":[2]}]}},-0,1e300,"s"])",
        many,
        "  [ ]  ",
        "null",
        "-5",
    };
    for (const auto& text : texts) {
        const Json parsed = parseJSON(text);
        const Json expected = Json::parse(text, nullptr, false);
        if (expected.is_discarded()) {
            EXPECT_THROW(parseJSON(text), DecodingError) << text;
            continue;
        }
        EXPECT_EQ(encodeJSONText(parsed), encodeJSONText(expected)) << text;
        EXPECT_EQ(parsed, expected) << text;
    }
    EXPECT_EQ(encodeJSONText(parseJSON(texts[1])), R"({"wave":{"x":1},"other":1})");
    for (const char* bad : {"{", "[1,]", "{\"a\" 1}", "\xff", "", "{\"a\":1}x", "[1e999]",
                            "{\"a\":\"\xc3\"}", "{\"a\":1,\"a\"}", "// c\n1"})
        EXPECT_THROW(parseJSON(bad), DecodingError) << bad;
    // At the nesting bound: an empty container may open inside 512 others; a member may not.
    const std::string open512(512, '['), close512(512, ']');
    EXPECT_EQ(encodeJSONText(parseJSON(open512 + "{}" + close512)), open512 + "{}" + close512);
    EXPECT_THROW(parseJSON(open512 + "{\"a\":1}" + close512), DecodingError);
    EXPECT_THROW(parseJSON(open512 + "[[]]" + close512), DecodingError);
}

TEST(Numbers, CheckedConversionsRefuseWhatDoesNotFit) {
    double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(checkedInt64(inf), std::nullopt);
    EXPECT_EQ(checkedInt64(-inf), std::nullopt);
    EXPECT_EQ(checkedInt64(std::nan("")), std::nullopt);
    EXPECT_EQ(checkedInt64(1e300), std::nullopt);
    EXPECT_EQ(checkedInt64(9223372036854775808.0), std::nullopt);
    EXPECT_EQ(checkedInt64(-9223372036854775808.0), INT64_MIN);
    EXPECT_EQ(checkedInt64(-2.7), -2);
    EXPECT_EQ(checkedInt(2147483647.9), 2147483647);
    EXPECT_EQ(checkedInt(2147483648.0), std::nullopt);
    EXPECT_EQ(checkedUInt64(18446744073709549568.0), 18446744073709549568ull); // largest below 2^64
    EXPECT_EQ(checkedUInt64(-0.9), 0u);
    for (double bad : {18446744073709551616.0, -1.0, 1e300, inf, -inf, std::nan("")})
        EXPECT_EQ(checkedUInt64(bad), std::nullopt) << bad;
}

TEST(Numbers, TextIndependentOfLocale) {
    CommaLocale comma;
    ASSERT_TRUE(comma.active)
        << "could not switch to a locale with a decimal comma (localedef, the locales package)";
    EXPECT_EQ(formatFixed(2.45, 1), "2.5"); // 2.45 is stored as 2.4500000000000001776
    EXPECT_EQ(formatFixed(0.25, 1), "0.2");
    EXPECT_EQ(formatShortest(0.1), "0.1");
    EXPECT_EQ(parseCDouble("2.5"), 2.5);
    EXPECT_EQ(parseCDouble("1e2"), 100);
    for (const char* bad : {"", "2,5", "2.5x", "abc"})
        EXPECT_EQ(parseCDouble(bad), std::nullopt) << bad;
}

TEST(Numbers, WholeNumbersWithSignWithin64Bits) {
    EXPECT_EQ(parseInt64("+404"), 404);
    EXPECT_EQ(parseInt64("-0"), 0);
    EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1.0",
                            " 1", "1 ", "0x1", "1e3"})
        EXPECT_EQ(parseInt64(bad), std::nullopt) << bad;
}

TEST(Base64, RoundTripAndStrictDecoding) {
    for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                  std::string("\0\xff\x10", 3)}) {
        auto decoded = base64Decode(base64Encode(s));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), s);
    }
    EXPECT_EQ(base64Encode(std::string_view("foobar")), "Zm9vYmFy");
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v YmFy", "Zm=v", "Zm9v\n", "Zm-_"})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

// Base64 read straight from its definition: six bits at a time, "=" to a multiple of four.
std::string base64BitByBit(const std::string& bytes) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t bit = 0; bit < bytes.size() * 8; bit += 6) {
        int value = 0;
        for (std::size_t k = bit; k < bit + 6; ++k) {
            bool set = k < bytes.size() * 8 &&
                       (static_cast<unsigned char>(bytes[k / 8]) >> (7 - k % 8)) & 1;
            value = value * 2 + (set ? 1 : 0);
        }
        out += alphabet[value];
    }
    while (out.size() % 4 != 0)
        out += '=';
    return out;
}

TEST(Base64, EncodesEverySixAndTwelveBitGroupAsItsDefinition) {
    // Three bytes per 12-bit value v: v in the high half, 4095 - v in the low one, so every
    // 12-bit group appears in both places.
    std::string bytes;
    for (std::uint32_t v = 0; v < 4096; ++v) {
        std::uint32_t n = v << 12 | (4095 - v);
        bytes += static_cast<char>(n >> 16);
        bytes += static_cast<char>((n >> 8) & 0xFF);
        bytes += static_cast<char>(n & 0xFF);
    }
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 64; ++length)
        lengths.push_back(length);
    lengths.push_back(bytes.size() - 1);
    lengths.push_back(bytes.size());
    for (std::size_t length : lengths) {
        std::string prefix = bytes.substr(0, length);
        std::string text = base64Encode(prefix);
        ASSERT_EQ(text, base64BitByBit(prefix)) << length;
        auto decoded = base64Decode(text);
        ASSERT_TRUE(decoded) << length;
        ASSERT_EQ(std::string(decoded->begin(), decoded->end()), prefix) << length;
    }
}

TEST(Unicode, ValidUTF8) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {{"plain", true},
                 {"h\xC3\xA9", true},
                 {"\xE2\x80\x9C", true},
                 {"\xF0\x9F\x98\x80", true},
                 {"\xC0\xAF", false},
                 {"\xED\xA0\x80", false},
                 {"\xF4\x90\x80\x80", false},
                 {"\xE2\x80", false},
                 {"\x80", false},
                 {"\xFF", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
}

TEST(Unicode, InvalidSequencesBecomeOneReplacementEach) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string repaired;
    } cases[] = {
        {"plain h\xC3\xA9", "plain h\xC3\xA9"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x80", r},             // truncated sequence: one maximal subpart
        {"\xE2\x80x", r + "x"},      // ... also before an ASCII byte
        {"\xF0\x9F\x98", r},         // truncated four-byte sequence
        {"\xC0\xAF", r + r},         // overlong: lead and trail each replaced
        {"\xED\xA0\x80", r + r + r}, // surrogate
        {"\x80\x80", r + r},
        {"\xF0\x9F\x98\x80\xF5", "\xF0\x9F\x98\x80" + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replacingInvalidUTF8(c.bytes), c.repaired);
        EXPECT_TRUE(isValidUTF8(replacingInvalidUTF8(c.bytes)));
    }
}
