#include <gtest/gtest.h>

#include "model/HostFilter.h"

using namespace tardigon;

namespace {
using Mode = HostFilter::Mode;
constexpr std::optional<std::string_view> noHost;
} // namespace

TEST(HostFilter, Normalisation) {
    struct Case {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"Example.COM.", "example.com"},
        {" \t\u00a0api.example.com\u3000", "api.example.com"},
        {"\nexample.com", "\nexample.com"}, // line breaks are not trimmed
        {"https://Shop.Example.com/cart/items", "shop.example.com"},
        {"https://example.com./path", "example.com."}, // the dot goes before the path does
        {"example.com..", "example.com."},             // one dot only
        {"example.com:8443", "example.com:8443"},
        {"a/b://c/d", "c"}, // the scheme goes before the path does
        {"/", ""},
        {"  ", ""},
        {"ÄPFEL.de", "äpfel.de"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostFilter::normalized(c.text), c.normalized) << c.text;
}

TEST(HostFilter, Includes) {
    struct Case {
        HostFilter filter;
        std::optional<std::string_view> host;
        bool included;
    } cases[] = {
        // Patterns that normalise to nothing leave a filter that covers everything.
        {{Mode::except, {"", "  ", "/"}}, "example.com", true},
        {{Mode::except, {"", "  ", "/"}}, noHost, true},
        {{Mode::only, {"", "  ", "/"}}, noHost, true},
        {{Mode::only, {}}, "example.com", true},
        {{Mode::only, {"Example.COM."}}, "api.example.com", true},
        {{Mode::only, {"Example.COM."}}, "EXAMPLE.com", true},
        {{Mode::only, {"Example.COM."}}, " example.com. ", true},
        {{Mode::only, {"Example.COM."}}, "example.co", false},
        {{Mode::only, {"Example.COM."}}, "badexample.com", false},
        {{Mode::only, {"Example.COM."}}, noHost, false},
        {{Mode::only, {"Example.COM."}}, "", false},
        {{Mode::only, {"https://shop.example.com/path/x"}}, "shop.example.com", true},
        {{Mode::only, {"https://shop.example.com/path/x"}}, "a.shop.example.com", true},
        {{Mode::only, {"https://shop.example.com/path/x"}}, "example.com", false},
        {{Mode::only, {"*.example.com"}}, "example.com", true},
        {{Mode::only, {"*.example.com"}}, "a.b.example.com", true},
        {{Mode::only, {"*.example.com"}}, "myexample.com", false},
        {{Mode::except, {"*.ads.example"}}, "ads.example", false},
        {{Mode::except, {"*.ads.example"}}, "x.ads.example", false},
        {{Mode::except, {"*.ads.example"}}, "example", true},
        {{Mode::except, {"*.ads.example"}}, noHost, true},
        {{Mode::only, {"0.1"}}, "10.0.0.1", true},
        {{Mode::only, {"example.com:8443"}}, "example.com", false},
        {{Mode::only, {"example.com:8443"}}, "api.example.com:8443", true},
        {{Mode::only, {"other.org", "", "example.com"}}, "www.example.com", true},
        {{Mode::except, {"other.org", "example.com"}}, "www.example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.filter.includes(c.host), c.included)
            << rawValue(c.filter.mode) << " " << encodeText(c.filter.patterns) << " host "
            << (c.host ? *c.host : "(none)");
}

TEST(HostFilter, JSON) {
    HostFilter filter{Mode::except, {"ads.example", "*.tracker.example"}};
    const char* json = R"({"mode":"except","patterns":["ads.example","*.tracker.example"]})";
    EXPECT_EQ(encodeText(filter), json);
    EXPECT_EQ(decodeText<HostFilter>(json), filter);
    EXPECT_EQ(decodeText<HostFilter>(R"({"patterns":[],"x":1,"mode":"only"})"),
              (HostFilter{Mode::only, {}}));
    EXPECT_EQ(hostFilterMode("only"), Mode::only);
    EXPECT_EQ(hostFilterMode("Only"), std::nullopt);
    for (const char* bad : {R"({"mode":"Only","patterns":[]})", R"({"mode":"only"})",
                            R"({"patterns":[]})", R"({"mode":"only","patterns":["a",1]})",
                            R"({"mode":null,"patterns":[]})", R"(["only",[]])"})
        EXPECT_THROW(decodeText<HostFilter>(bad), DecodingError) << bad;
}
