#include "model/ProviderMessage.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

const UUID ruleID = *UUID::fromString("6B1D4B2E-0F3A-4C55-9D7E-2A1B3C4D5E6F");

ThrottleConfiguration sampleConfiguration() {
    AppRule rule;
    rule.id = ruleID;
    rule.appIdentifier = "com.example.app";
    rule.displayName = "Example";
    ThrottleConfiguration configuration{{rule}};
    configuration.simulatorBundleIdentifiers.emplace();
    (*configuration.simulatorBundleIdentifiers)["ABCDE12345.com.example.app"] = "com.example.app";
    return configuration;
}

TEST(ProviderMessage, EveryCaseHasItsJSONFormAndReadsBack) {
    const std::string id = ruleID.uuidString();
    const std::string configuration = encodeText(sampleConfiguration());
    struct Case {
        ProviderMessage message;
        std::string json;
    };
    const Case cases[] = {
        {{ProviderMessage::ApplyConfiguration{sampleConfiguration()}},
         R"({"applyConfiguration":{"_0":)" + configuration + "}}"},
        {{ProviderMessage::RequestStats{}}, R"({"requestStats":{}})"},
        {{ProviderMessage::RequestConnections{ruleID}},
         R"({"requestConnections":{"ruleID":")" + id + R"("}})"},
        {{ProviderMessage::RequestActivity{ruleID}},
         R"({"requestActivity":{"ruleID":")" + id + R"("}})"},
        {{ProviderMessage::ClearActivity{ruleID}},
         R"({"clearActivity":{"ruleID":")" + id + R"("}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeText(c.message), c.json);
        EXPECT_EQ(decodeText<ProviderMessage>(c.json), c.message) << c.json;
    }
    EXPECT_NE(ProviderMessage{ProviderMessage::RequestActivity{ruleID}},
              ProviderMessage{ProviderMessage::ClearActivity{ruleID}});
}

TEST(ProviderMessage, ReadsWhatItMustAndIgnoresTheRest) {
    using M = ProviderMessage;
    struct Case {
        std::string json;
        ProviderMessage expected;
    };
    const Case cases[] = {
        {R"({"requestStats":{"extra":1}})", {M::RequestStats{}}},
        {R"({"note":"x","requestStats":{}})", {M::RequestStats{}}},
        {R"({"clearActivity":{"ruleID":")" + ruleID.uuidString() + R"(","more":true}})",
         {M::ClearActivity{ruleID}}},
        {R"({"requestActivity":{"ruleID":"6b1d4b2e-0f3a-4c55-9d7e-2a1b3c4d5e6f"}})",
         {M::RequestActivity{ruleID}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeText<ProviderMessage>(c.json), c.expected) << c.json;
}

TEST(ProviderMessage, MalformedMessagesFailWhole) {
    const std::string oneKey = "Invalid number of keys found, expected one.";
    struct Case {
        std::string json;
        std::string error; // empty: any decoding error
    };
    const Case cases[] = {
        {"{}", oneKey},
        {R"({"requestStats":{},"clearActivity":{"ruleID":"6B1D4B2E-0F3A-4C55-9D7E-2A1B3C4D5E6F"}})",
         oneKey},
        {R"({"refresh":{}})", oneKey},
        {R"({"clearActivity":{}})", ""},
        {R"({"clearActivity":{"ruleID":"not-a-uuid"}})", ""},
        {R"({"requestConnections":{"ruleID":42}})", ""},
        {R"({"applyConfiguration":{"rules":[]}})", ""},
        {R"({"requestStats":null})", ""},
        {R"({"requestStats":[]})", ""},
        {R"([{"requestStats":{}}])", ""},
    };
    for (const auto& c : cases) {
        try {
            decodeText<ProviderMessage>(c.json);
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const DecodingError& error) {
            if (!c.error.empty()) {
                EXPECT_EQ(error.what(), c.error) << c.json;
            }
        }
    }
}

TEST(ProviderReply, EveryCaseHasItsJSONFormAndReadsBack) {
    ConnectionInfo info;
    info.id = *UUID::fromString("11111111-2222-3333-4444-555555555555");
    info.ruleID = ruleID;
    info.host = "api.example.com";
    info.port = "443";
    info.duration = 1.5;
    info.details.tlsVersion = "TLS 1.3";
    HostActivity host{"api.example.com", 2, 1, 0, 100, 2000, 0};
    RuleStats stats;
    stats.ruleID = ruleID;
    stats.elapsedSeconds = 30;
    stats.activeFlows = 2;

    struct Case {
        ProviderReply reply;
        std::string json;
    };
    const Case cases[] = {
        {{ProviderReply::Ok{}}, R"({"ok":{}})"},
        {{ProviderReply::Stats{}}, R"({"stats":{"_0":[]}})"},
        {{ProviderReply::Stats{{stats}}}, R"({"stats":{"_0":[)" + encodeText(stats) + "]}}"},
        {{ProviderReply::Connections{{info}}},
         R"({"connections":{"_0":[)" + encodeText(info) + "]}}"},
        {{ProviderReply::Activity{{{info}, {host}}}},
         R"({"activity":{"_0":{"connections":[)" + encodeText(info) + R"(],"hosts":[)" +
             encodeText(host) + "]}}}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeText(c.reply), c.json);
        EXPECT_EQ(decodeText<ProviderReply>(c.json), c.reply) << c.json;
    }
}

TEST(ProviderReply, MalformedRepliesFail) {
    for (const char* json : {R"({"ok":true})", R"({})", R"({"ok":{},"stats":{"_0":[]}})",
                             R"({"stats":{}})", R"({"activity":{"_0":[]}})"}) {
        EXPECT_THROW(decodeText<ProviderReply>(json), DecodingError) << json;
    }
}

} // namespace
} // namespace tardigon
