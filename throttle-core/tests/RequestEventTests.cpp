#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "requests/RequestEvent.h"

using namespace tardigon;

namespace {

// A finished event with every field set, in the form the probe library posts it.
constexpr const char* fullEventText =
    R"({"id":"6F1C2A4E-1D2B-4C3A-9F00-0A1B2C3D4E5F","state":"finished","bundleID":"com.example.shop",)"
    R"("device":"0B7E2C66-5A1F-4F0B-8D4C-6E1F2A3B4C5D","method":"POST","url":"https://api.example.com/v1/items",)"
    R"("status":503,"error":"The request timed out.","errorCode":-1001,"startedAt":1760000000.25,)"
    R"("duration":1.5,"bytesSent":5,"bytesReceived":12,"requestHeaders":{"Accept":"application/json"},)"
    R"("responseHeaders":{"Content-Type":"text/plain","Server":"x"},"requestBody":"WzEsMl0=",)"
    R"("injected":"Status 503","responseBody":"aGVsbG8=","responseBodyTruncated":true})";

RequestEvent startedEvent() {
    return decodeText<RequestEvent>(
        R"({"id":"a","state":"started","bundleID":"b","method":"GET","url":"u","startedAt":1})");
}

} // namespace

TEST(RequestEvent, EveryFieldReadsAndWritesBackInOrder) {
    auto event = decodeText<RequestEvent>(fullEventText);
    EXPECT_EQ(event.state, RequestEvent::State::finished);
    EXPECT_EQ(event.device, "0B7E2C66-5A1F-4F0B-8D4C-6E1F2A3B4C5D");
    EXPECT_EQ(event.status, 503);
    EXPECT_EQ(event.errorCode, -1001);
    EXPECT_EQ(event.startedAt, 1760000000.25);
    EXPECT_EQ(event.duration, 1.5);
    EXPECT_EQ(event.bytesSent, 5);
    EXPECT_EQ(event.bytesReceived, 12);
    EXPECT_EQ(event.responseHeaders->at("Server"), "x");
    EXPECT_EQ(event.requestBody, "WzEsMl0=");
    EXPECT_EQ(event.responseBodyTruncated, true);
    // Headers are maps, so their keys come back sorted; everything else in field order.
    EXPECT_EQ(encodeText(event), fullEventText);
}

TEST(RequestEvent, StartedEventLeavesAbsentFieldsOut) {
    auto event = startedEvent();
    EXPECT_FALSE(event.duration || event.status || event.responseBodyTruncated || event.device);
    EXPECT_EQ(
        encodeText(event),
        R"({"id":"a","state":"started","bundleID":"b","method":"GET","url":"u","startedAt":1})");
    auto withNulls = decodeText<RequestEvent>(
        R"({"id":"a","state":"started","bundleID":"b","method":"GET","url":"u","startedAt":1,)"
        R"("status":null,"duration":null,"extra":[1]})");
    EXPECT_EQ(withNulls, event);
}

TEST(RequestEvent, MalformedEventsFail) {
    const char* base = R"("id":"a","state":"started","bundleID":"b","method":"GET","url":"u")";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"unknown state",
         R"({"id":"a","state":"running","bundleID":"b","method":"GET","url":"u","startedAt":1})"},
        {"missing startedAt", std::string("{") + base + "}"},
        {"missing id",
         R"({"state":"started","bundleID":"b","method":"GET","url":"u","startedAt":1})"},
        {"startedAt as text", std::string("{") + base + R"(,"startedAt":"1"})"},
        {"fractional status", std::string("{") + base + R"(,"startedAt":1,"status":404.5})"},
        {"fractional errorCode", std::string("{") + base + R"(,"startedAt":1,"errorCode":-1.5})"},
        {"fractional bytesSent", std::string("{") + base + R"(,"startedAt":1,"bytesSent":0.5})"},
        {"fractional bytesReceived",
         std::string("{") + base + R"(,"startedAt":1,"bytesReceived":1e-3})"},
        {"status beyond 64 bits",
         std::string("{") + base + R"(,"startedAt":1,"status":9223372036854775808})"},
        {"header value not a string",
         std::string("{") + base + R"(,"startedAt":1,"requestHeaders":{"A":1}})"},
        {"truncated flag as number",
         std::string("{") + base + R"(,"startedAt":1,"responseBodyTruncated":1})"},
        {"not an object", "[]"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(decodeText<RequestEvent>(c.text), DecodingError) << c.what;

    // Whole numbers written with a fraction or an exponent are still integers.
    auto event = decodeText<RequestEvent>(std::string("{") + base +
                                          R"(,"startedAt":1,"status":404.0,"bytesSent":1e3})");
    EXPECT_EQ(event.status, 404);
    EXPECT_EQ(event.bytesSent, 1000);
}

TEST(RequestEvent, OneBadEventFailsTheBatch) {
    std::string good = encodeText(startedEvent());
    auto batch = decodeText<std::vector<RequestEvent>>("[" + good + "," + good + "]");
    EXPECT_EQ(batch.size(), 2u);
    EXPECT_THROW(
        decodeText<std::vector<RequestEvent>>(
            "[" + good +
            R"(,{"id":"x","state":"finished","bundleID":"b","method":"GET","url":"u","startedAt":1,"status":200.5}])"),
        DecodingError);
    EXPECT_THROW(decodeText<std::vector<RequestEvent>>(R"({"events":[]})"), DecodingError);
}

TEST(RequestEvent, EqualityComparesAllFields) {
    auto a = startedEvent();
    auto b = a;
    a.requestHeaders = RequestEvent::Headers{{"A", "1"}, {"B", "2"}};
    b.requestHeaders = decodeText<RequestEvent::Headers>(R"({"B":"2","A":"1"})");
    EXPECT_EQ(a, b);

    b.responseBodyTruncated = false;
    EXPECT_NE(a, b) << "false differs from absent";

    a = b;
    a.startedAt = b.startedAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(a, b) << "NaN is never equal";
}

TEST(RequestEvent, DerivedFlags) {
    struct Case {
        std::optional<std::int64_t> status;
        std::optional<std::string> error;
        bool failure;
    } cases[] = {{404, std::nullopt, true},           {200, "cancelled", true},
                 {std::nullopt, std::nullopt, false}, {399, std::nullopt, false},
                 {400, std::nullopt, true},           {std::nullopt, "offline", true}};
    for (const auto& c : cases) {
        auto event = startedEvent();
        event.status = c.status;
        event.error = c.error;
        EXPECT_EQ(event.isFailure(), c.failure) << event.status.value_or(-1);
    }

    auto event = startedEvent();
    EXPECT_FALSE(event.isFinished());
    event.state = RequestEvent::State::finished;
    EXPECT_TRUE(event.isFinished());
    EXPECT_FALSE(event.isMocked());
    event.injected = "mocked";
    EXPECT_FALSE(event.isMocked());
    event.injected = "Mocked";
    EXPECT_TRUE(event.isMocked());
}

TEST(RequestEvent, HeaderLookupIgnoresCase) {
    std::optional<RequestEvent::Headers> headers =
        RequestEvent::Headers{{"Content-Type", "text/html"}, {"X", "1"}};
    EXPECT_EQ(RequestEvent::header("content-type", headers), "text/html");
    EXPECT_EQ(RequestEvent::header("CONTENT-TYPE", headers), "text/html");
    EXPECT_EQ(RequestEvent::header("accept", headers), std::nullopt);
    EXPECT_EQ(RequestEvent::header("content-type", std::nullopt), std::nullopt);
    EXPECT_EQ(RequestEvent::header("Content-Typ", headers), std::nullopt);

    std::optional<RequestEvent::Headers> both =
        RequestEvent::Headers{{"Content-Type", "a"}, {"content-type", "b"}};
    auto found = RequestEvent::header("CONTENT-type", both);
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found == "a" || *found == "b");
}

TEST(RequestEvent, StatusText) {
    struct Case {
        std::int64_t code;
        const char* text;
    } cases[] = {{200, "200 OK"},
                 {503, "503 Service Unavailable"},
                 {413, "413 Payload Too Large"},
                 {422, "422 Unprocessable Entity"},
                 {418, "418"},
                 {303, "303"},
                 {0, "0"},
                 {-1, "-1"},
                 {INT64_MIN, "-9223372036854775808"}};
    for (const auto& c : cases)
        EXPECT_EQ(RequestEvent::statusText(c.code), c.text);
}
