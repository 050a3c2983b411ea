#include <gtest/gtest.h>

#include "model/EndpointFailure.h"

using namespace tardigon;

namespace {
constexpr const char* mockText =
    R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"api.example.com/v1/*","kind":"mock",)"
    R"("value":0.5,"mock":{"status":201,"headers":{"Content-Type":"application/json"},"body":"{\"ok\":true}"}})";
}

TEST(EndpointFailure, JSONFormsRoundTrip) {
    auto mock = decodeText<EndpointFailure>(mockText);
    EXPECT_EQ(mock.kind, EndpointFailure::Kind::mock);
    EXPECT_EQ(mock.value, 0.5);
    ASSERT_TRUE(mock.mock);
    EXPECT_EQ(mock.mock->status, 201);
    EXPECT_EQ(mock.mock->body, R"({"ok":true})");
    EXPECT_EQ(encodeText(mock), mockText);

    // Lower-case identifiers are read and written upper-case; no "mock" reads as absent.
    auto failure = decodeText<EndpointFailure>(
        R"({"id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","pattern":"x","kind":"status","value":503,"mock":null})");
    EXPECT_EQ(failure.mock, std::nullopt);
    EXPECT_EQ(
        encodeText(failure),
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"x","kind":"status","value":503})");

    for (auto kind : EndpointFailure::allKinds) {
        EndpointFailure f{UUID::random(), "p", kind, 3, std::nullopt};
        EXPECT_EQ(decode<EndpointFailure>(encode(f)), f) << rawValue(kind);
        EXPECT_EQ(endpointFailureKind(rawValue(kind)), kind);
    }
    EXPECT_EQ(endpointFailureKind("Offline"), std::nullopt);
}

TEST(EndpointFailure, MalformedEntriesFail) {
    const char* cases[] = {
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"x","kind":"drop","value":0})",
        R"({"id":"not-a-uuid","pattern":"x","kind":"offline","value":0})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","kind":"offline","value":0})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"x","kind":"offline"})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"x","kind":"offline","value":"0"})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"x","kind":"mock","value":0,"mock":{"status":200,"headers":{}}})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"x","kind":"mock","value":0,"mock":{"status":200.5,"headers":{},"body":""}})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","pattern":"x","kind":"mock","value":0,"mock":{"status":200,"headers":{"A":["b"]},"body":""}})",
    };
    for (const char* text : cases)
        EXPECT_THROW(decodeText<EndpointFailure>(text), DecodingError) << text;
}

TEST(EndpointFailure, EqualityIncludesTheIdentifier) {
    EndpointFailure a{UUID::random(), "p", EndpointFailure::Kind::status, 500, std::nullopt};
    auto b = a;
    EXPECT_EQ(a, b);
    b.id = UUID::random();
    EXPECT_NE(a, b);
    b = a;
    b.mock = MockResponse{200, {}, ""};
    EXPECT_NE(a, b);
}

TEST(EndpointFailure, NonFiniteValueIsNotWritten) {
    EndpointFailure f{UUID::random(), "p", EndpointFailure::Kind::delay, std::nan(""),
                      std::nullopt};
    EXPECT_THROW(encode(f), EncodingError);
}

TEST(ProbeConfiguration, JSONForm) {
    ProbeConfiguration empty = decodeText<ProbeConfiguration>(R"({"failures":[],"offline":true})");
    EXPECT_TRUE(empty.failures.empty());
    EXPECT_TRUE(empty.offline);
    EXPECT_EQ(encodeText(ProbeConfiguration{}), R"({"failures":[],"offline":false})");

    auto full = decodeText<ProbeConfiguration>(std::string(R"({"failures":[)") + mockText +
                                               R"(],"offline":false,"x":1})");
    ASSERT_EQ(full.failures.size(), 1u);
    EXPECT_EQ(decode<ProbeConfiguration>(encode(full)), full);

    for (const char* bad :
         {R"({"failures":[]})", R"({"offline":false})", R"({"failures":{},"offline":false})",
          R"({"failures":[{"pattern":"x"}],"offline":false})"})
        EXPECT_THROW(decodeText<ProbeConfiguration>(bad), DecodingError) << bad;
}
