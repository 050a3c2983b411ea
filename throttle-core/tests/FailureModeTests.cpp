#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "CommaLocale.h"
#include "model/FailureMode.h"

using namespace tardigon;

namespace {
using Refuse = FailureMode::RefuseConnections;
using Drop = FailureMode::DropConnections;
using Outages = FailureMode::Outages;
constexpr double inf = std::numeric_limits<double>::infinity();
} // namespace

TEST(FailureMode, Titles) {
    struct Case {
        FailureMode failure;
        const char* title;
    } cases[] = {
        {Refuse{50}, "Refuse 50% of connections"},
        {Refuse{33.333}, "Refuse 33.3% of connections"},
        {Refuse{0.05}, "Refuse 0.1% of connections"},
        {Refuse{0}, "Refuse 0% of connections"},
        {Refuse{-0.0}, "Refuse 0% of connections"},
        {Refuse{-3}, "Refuse -3% of connections"},
        {Refuse{100}, "Airplane Mode"},
        {Refuse{150}, "Refuse connections"},
        {FailureMode::NoResponse{}, "Requests time out"},
        {Drop{30}, "Drop connections after 30 s"},
        {Drop{2.5}, "Drop connections after 2.5 s"},
        {Outages{50, 10}, "Offline 10 s every 60 s"},
        {Outages{0.5, 1}, "Offline 1 s every 1.5 s"},
        // Whole numbers beyond a 64-bit integer must not overflow the conversion.
        {Drop{1e300}, "Drop connections after 1e+300 s"},
        // Shortened, never written out digit by digit, and never "inf".
        {Drop{9223372036854775808.0}, "Drop connections after 9.22e+18 s"},
        {Drop{-9223372036854775808.0}, "Drop connections after -9223372036854775808 s"},
        {Outages{1e308, 1e308}, "Offline 1e+308 s every 1.8e+308 s"},
        {Drop{inf}, "Drop connections after \xE2\x88\x9E s"},
        {Outages{10, -inf}, "Offline -\xE2\x88\x9E s every -\xE2\x88\x9E s"},
        {Refuse{-inf}, "Refuse -\xE2\x88\x9E% of connections"},
    };
    // A decimal comma from the process locale must not leak into the text.
    CommaLocale comma;
    ASSERT_TRUE(comma.active)
        << "could not switch to a locale with a decimal comma (localedef, the locales package)";
    for (const auto& c : cases)
        EXPECT_EQ(c.failure.title(), c.title) << c.title;
}

TEST(FailureMode, Airplane) {
    EXPECT_EQ(FailureMode::airplane(), FailureMode(Refuse{100}));
    EXPECT_TRUE(FailureMode::airplane().isAirplane());
    EXPECT_FALSE(FailureMode(Refuse{99.9}).isAirplane());
    EXPECT_FALSE(FailureMode(Drop{100}).isAirplane());
    EXPECT_NE(FailureMode(Drop{100}), FailureMode(Refuse{100}));
}

TEST(FailureMode, OutagePhases) {
    struct Case {
        FailureMode failure;
        double elapsed;
        bool offline;
    } cases[] = {
        {Outages{50, 10}, 0, false},   {Outages{50, 10}, 49.9, false},
        {Outages{50, 10}, 50, true},   {Outages{50, 10}, 59.9, true},
        {Outages{50, 10}, 60, false},  {Outages{50, 10}, 110, true},
        {Outages{50, 10}, 120, false}, {Outages{50, 10}, -5, false},
        {Outages{10, 0}, 10, false},   {Outages{10, -1}, 10, false},
        {Outages{10, NAN}, 10, false}, {Outages{0, 5}, 0, true},
        {Outages{-3, 5}, 123.4, true}, {Outages{NAN, 5}, 1, true},
        {Outages{1, 1}, NAN, false},   {Outages{50, inf}, 1e300, true},
        {Refuse{100}, 1, false},       {FailureMode::NoResponse{}, 1, false},
        {Drop{0}, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.failure.isOffline(c.elapsed), c.offline)
            << c.failure.title() << " at " << c.elapsed;
}

TEST(FailureMode, JSONForms) {
    struct Case {
        FailureMode failure;
        const char* json;
    } cases[] = {
        {Refuse{50}, R"({"refuseConnections":{"percent":50}})"},
        {FailureMode::NoResponse{}, R"({"noResponse":{}})"},
        {Drop{2.5}, R"({"dropConnections":{"afterSeconds":2.5}})"},
        {Outages{50, 10}, R"({"outages":{"onlineSeconds":50,"offlineSeconds":10}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeText(c.failure), c.json);
        EXPECT_EQ(decodeText<FailureMode>(c.json), c.failure) << c.json;
    }
    EXPECT_EQ(decodeText<FailureMode>(R"({"noResponse":{},"note":1})"),
              FailureMode(FailureMode::NoResponse{}));
    EXPECT_EQ(decodeText<FailureMode>(R"({"dropConnections":{"afterSeconds":3,"x":true}})"),
              FailureMode(Drop{3}));
    EXPECT_THROW(encode(FailureMode(Drop{inf})), EncodingError);
}

TEST(FailureMode, MalformedJSONFails) {
    const char* oneKey = "Invalid number of keys found, expected one.";
    struct Case {
        const char* json;
        const char* message; // null: any decoding error
    } cases[] = {
        {R"({"noResponse":{},"outages":{"onlineSeconds":1,"offlineSeconds":1}})", oneKey},
        {"{}", oneKey},
        {R"({"airplane":{}})", oneKey},
        {R"({"noResponse":true})", nullptr},
        {R"({"refuseConnections":{}})", nullptr},
        {R"({"refuseConnections":{"percent":"50"}})", nullptr},
        {R"({"outages":{"onlineSeconds":1}})", nullptr},
        {R"({"dropConnections":{"afterSeconds":null}})", nullptr},
        {R"("noResponse")", nullptr},
    };
    for (const auto& c : cases) {
        try {
            decodeText<FailureMode>(c.json);
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const DecodingError& e) {
            if (c.message) {
                EXPECT_STREQ(e.what(), c.message) << c.json;
            }
        }
    }
}
