#include <gtest/gtest.h>

#include <string>

#include "ProbeEvent.h"
#include "ReportBatches.h"
#include "model/Base64.h"

namespace tardigon {
namespace {

using nlohmann::json;

json eventWith(std::string id, std::size_t headerBytes) {
    TransferEvent event;
    event.id = std::move(id);
    event.finished = true;
    event.bundleID = "curl";
    event.url = "http://127.0.0.1/big-head";
    event.startedAt = 1700000000.5;
    event.status = 200;
    event.responseHeaders = {{"Content-Type", "text/plain"},
                             {"X-Padding", std::string(headerBytes, 'p')}};
    return buildEvent(event);
}

TEST(ReportBatchesTests, BatchesKeepEveryEventInOrderAndStayWithinTheLimit) {
    constexpr std::size_t limit = 10'000;
    std::vector<json> events;
    for (int i = 0; i < 60; ++i)
        events.push_back(eventWith(std::to_string(i), 100 + 97 * static_cast<std::size_t>(i)));
    auto batches = reportBatches(events, limit);
    ASSERT_GT(batches.size(), 1u);
    std::vector<json> received;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        std::string body = batchBody(batches[b]);
        EXPECT_LE(body.size(), limit) << "batch " << b;
        if (b + 1 < batches.size()) {
            EXPECT_GT(body.size() + 1 + batches[b + 1].front().size(), limit)
                << "batch " << b << " had room for the next event";
        }
        for (const auto& event : json::parse(body))
            received.push_back(event);
    }
    EXPECT_EQ(received, events) << "nothing cut, nothing lost, nothing reordered";
    EXPECT_TRUE(reportBatches({}, limit).empty());
}

TEST(ReportBatchesTests, AnEventOverTheLimitLosesOnlyWhatItMust) {
    constexpr std::size_t limit = 4'000;
    auto fits = [&](const std::string& text) { return text.size() + 2 <= limit; };
    std::string body = base64Encode(std::string(3'000, 'r'));

    // Within the limit: written as it is.
    json small = eventWith("small", 100);
    EXPECT_EQ(json::parse(serializedEventWithin(small, limit)), small);

    // The request body goes first; its length stays.
    json upload = eventWith("upload", 100);
    upload["bytesSent"] = 3'000;
    upload["requestBody"] = body;
    upload["responseBody"] = base64Encode(std::string_view("ok"));
    json sent = json::parse(serializedEventWithin(upload, limit));
    EXPECT_FALSE(sent.contains("requestBody"));
    EXPECT_EQ(sent["bytesSent"], 3'000);
    EXPECT_EQ(sent["responseBody"], upload["responseBody"]);
    EXPECT_FALSE(sent.contains("responseBodyTruncated"));

    // The response body keeps the first bytes that fit, whole Base64, and says it was cut.
    json download = eventWith("download", 100);
    download["responseBody"] = body + body;
    std::string text = serializedEventWithin(download, limit);
    EXPECT_TRUE(fits(text));
    json cut = json::parse(text);
    EXPECT_EQ(cut["responseBodyTruncated"], true);
    std::string kept = cut["responseBody"].get<std::string>();
    EXPECT_GT(kept.size(), 2'000u) << "as much as fits stays";
    EXPECT_EQ(kept, (body + body).substr(0, kept.size()));
    EXPECT_TRUE(base64Decode(kept));
    EXPECT_EQ(cut["responseHeaders"], download["responseHeaders"]);

    // Headers too large even without bodies: the largest go, the small ones stay.
    json heavy = eventWith("heavy", 10'000);
    heavy["responseBody"] = body;
    text = serializedEventWithin(heavy, limit);
    EXPECT_TRUE(fits(text));
    json light = json::parse(text);
    EXPECT_EQ(light["responseHeaders"], (json{{"Content-Type", "text/plain"}}));
    EXPECT_EQ(light["responseBodyTruncated"], true);
    EXPECT_EQ(light["id"], "heavy");

    // A URL of its own over the limit: its start stays, cut at a character.
    json far = eventWith("far", 10);
    far["url"] = "http://127.0.0.1/" + std::string(5'000, 'x') + "\xC3\xA9";
    text = serializedEventWithin(far, limit);
    EXPECT_TRUE(fits(text));
    json near = json::parse(text);
    std::string url = near["url"].get<std::string>();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1/xxx"));
    EXPECT_EQ(near["id"], "far");
    EXPECT_EQ(near["status"], 200);
}

} // namespace
} // namespace tardigon
