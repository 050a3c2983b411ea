#include <gtest/gtest.h>

#include "ProbeEvent.h"
#include "model/Base64.h"

namespace tardigon {
namespace {

using nlohmann::json;

TransferEvent finishedEvent() {
    TransferEvent event;
    event.id = "ID";
    event.finished = true;
    event.bundleID = "curl";
    event.method = "GET";
    event.url = "http://127.0.0.1/x";
    event.startedAt = 1700000000.25;
    event.duration = 0.5;
    return event;
}

TEST(ProbeEventTests, CaptureKeepsTheFirstBytesAndCountsAll) {
    BodyCapture capture(responseCaptureLimit);
    std::string chunk(streamChunkSize, 'a');
    for (int i = 0; i < 64; ++i) // 1 MiB
        capture.append(chunk);
    EXPECT_EQ(capture.total(), 1'048'576);
    EXPECT_EQ(capture.captured().size(), responseCaptureLimit);
    EXPECT_TRUE(capture.truncated());

    auto event = finishedEvent();
    event.bytesReceived = capture.total();
    event.responseBody = capture.captured();
    event.responseTruncated = capture.truncated();
    json j = buildEvent(event);
    EXPECT_EQ(j["bytesReceived"], 1'048'576);
    EXPECT_EQ(base64Decode(j["responseBody"].get<std::string>())->size(), responseCaptureLimit);
    EXPECT_EQ(j["responseBodyTruncated"], true);
}

TEST(ProbeEventTests, RequestBodiesAboveTheLimitAreCountedOnly) {
    for (std::size_t size : {std::size_t(65'536), std::size_t(70'000), std::size_t(0)}) {
        TransferEvent event = finishedEvent();
        event.requestBody = std::string(size, 'b');
        event.bytesSent = static_cast<std::int64_t>(size);
        json j = buildEvent(event);
        EXPECT_EQ(j.contains("bytesSent"), size > 0) << size;
        EXPECT_EQ(j.contains("requestBody"), size > 0 && size <= requestBodyLimit) << size;
        if (size > 0) {
            EXPECT_EQ(j["bytesSent"], size);
        }
    }
}

// An event leaves cut to what the request log keeps of it, saying what was cut and how large
// it was: 300 answers with 270 KB of headers once took an app's whole exit to send, and the log
// threw nearly all of it away.
TEST(ProbeEventTests, TextsAndHeadersAreSentCutToTheLogsBounds) {
    TransferEvent event = finishedEvent();
    event.url = "http://127.0.0.1/?q=" + std::string(3'000'000, 'u');
    event.status = 200;
    event.responseHeaders = {{"Content-Type", "text/plain"}};
    for (int i = 0; i < 34; ++i)
        event.responseHeaders.emplace_back("X-Padding-" + std::to_string(i),
                                           std::string(8000, 'h'));
    // Joined first, as the log sees them: two halves within the bound make one field past it.
    event.requestHeaders = {{"Accept", "*/*"},
                            {"X-Twice", std::string(20'000, 'a')},
                            {"X-Twice", std::string(20'000, 'b')}};
    event.error = std::string(2000, 'e');
    json j = buildEvent(event);

    std::size_t headerBytes = 0;
    for (const auto& [name, value] : j["responseHeaders"].items())
        headerBytes += name.size() + value.get<std::string>().size();
    EXPECT_LE(headerBytes, EventBounds::headerBytes);
    EXPECT_GT(headerBytes, EventBounds::headerBytes - 8100) << "the smallest kept up to the bound";
    EXPECT_TRUE(j["responseHeaders"].contains("Content-Type"));
    EXPECT_EQ(j["requestHeaders"], (json{{"Accept", "*/*"}}));
    EXPECT_EQ(j["url"].get<std::string>().size(), EventBounds::urlBytes);
    EXPECT_EQ(j["error"].get<std::string>().size(), EventBounds::textBytes);
    EXPECT_EQ(j["cut"], (json{{"url", event.url.size()},
                              {"error", 2000},
                              {"requestHeaders", 3 + 6 + 7 + 40'002},
                              {"responseHeaders", 12 + 10 + 10 * 11 + 24 * 12 + 34 * 8000}}));

    // Within every bound: sent whole, with nothing said to be cut.
    event.url = "http://127.0.0.1/x";
    event.responseHeaders.resize(4);
    event.requestHeaders.resize(2);
    event.error.reset();
    j = buildEvent(event);
    EXPECT_EQ(j["responseHeaders"].size(), 4u);
    EXPECT_EQ(j["requestHeaders"].size(), 2u);
    EXPECT_FALSE(j.contains("cut"));
}

TEST(ProbeEventTests, StartedEventCarriesOnlyTheRequest) {
    TransferEvent event = finishedEvent();
    event.finished = false;
    event.device = "UDID";
    event.requestHeaders = {{"Accept", "a"}, {"X-Twice", "1"}, {"X-Twice", "2"}};
    event.status = 200;
    event.error = "x";
    json j = buildEvent(event);
    EXPECT_EQ(j, (json{{"id", "ID"},
                       {"state", "started"},
                       {"bundleID", "curl"},
                       {"method", "GET"},
                       {"url", "http://127.0.0.1/x"},
                       {"startedAt", 1700000000.25},
                       {"device", "UDID"},
                       {"requestHeaders", {{"Accept", "a"}, {"X-Twice", "1, 2"}}}}));
}

TEST(ProbeEventTests, FinishedEventKeys) {
    TransferEvent event = finishedEvent();
    event.status = 301;
    event.responseHeaders = {{"Location", "/y"}};
    event.error = "";
    event.errorCode = -1001;
    event.injected = "Time out";
    json j = buildEvent(event);
    EXPECT_EQ(j["state"], "finished");
    EXPECT_EQ(j["status"], 301);
    EXPECT_EQ(j["responseHeaders"], (json{{"Location", "/y"}}));
    EXPECT_EQ(j["error"], "Failed"); // an error without text
    EXPECT_EQ(j["errorCode"], -1001);
    EXPECT_EQ(j["injected"], "Time out");
    EXPECT_FALSE(j.contains("responseBody"));
    EXPECT_FALSE(j.contains("responseBodyTruncated")); // absent, never false
    EXPECT_FALSE(j.contains("device"));
}

TEST(ProbeEventTests, BytesThatAreNotUTF8DoNotCostTheBatch) {
    TransferEvent bad = finishedEvent();
    bad.url = "http://127.0.0.1/\xff\xfe";
    bad.responseHeaders = {{"X-\xc3", "v\x80"}};
    bad.status = 200;
    TransferEvent good = finishedEvent();
    good.id = "OTHER";
    std::string text = serializeBatch({buildEvent(bad), buildEvent(good)});
    json batch = json::parse(text);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["url"], "http://127.0.0.1/\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(batch[0]["responseHeaders"]["X-\xef\xbf\xbd"], "v\xef\xbf\xbd");
    EXPECT_EQ(batch[1]["id"], "OTHER");
}

TEST(ProbeEventTests, WrittenAsTheGeneralJSONWriterWritesThem) {
    auto general = [](const json& value) {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    TransferEvent full = finishedEvent();
    full.url = "http://127.0.0.1/\xc3\xa4?q=\"a\\b\"";
    full.requestHeaders = {{"X-Ctl", "a\tb\x01\x7f"}, {"X-Bad", "v\x80"}, {"Empty", ""}};
    full.responseHeaders = {{"Content-Type", "text/plain"}};
    full.status = 200;
    full.bytesReceived = 3;
    full.responseBody = std::string("\0\xff\n", 3);
    full.error = "";
    full.errorCode = -1;
    TransferEvent started = finishedEvent();
    started.finished = false;
    started.bytesSent = 5;
    started.requestBody = "hello";
    started.startedAt = 0.1 + 0.2; // a double that needs all its digits
    std::vector<json> events = {buildEvent(full), buildEvent(started)};
    EXPECT_EQ(serializeBatch(events), general(json(events)));
    EXPECT_EQ(serializeBatch({}), "[]");
    json other = {
        {"foreground", false}, {"n", nullptr}, {"list", {1, "\xe2\x82", 2.5}}, {"k\"", {}}};
    EXPECT_EQ(serializeObject(other), general(other));
}

TEST(ProbeEventTests, LongTextIsEscapedWhereverTheCharacterSits) {
    // Long texts are checked in blocks: a character that needs escaping in the first block, on
    // either side of a block's end or in the tail must still be escaped.
    for (char special : {'"', '\\', '\x1f', '\x7f', '\x80'}) {
        for (std::size_t at : {0, 63, 64, 127, 128, 130}) {
            std::string text(131, 'A');
            text[at] = special;
            json object = {{"k", text}};
            EXPECT_EQ(serializeObject(object),
                      object.dump(-1, ' ', false, json::error_handler_t::replace))
                << int(static_cast<unsigned char>(special)) << " at " << at;
        }
    }
}

} // namespace
} // namespace tardigon
