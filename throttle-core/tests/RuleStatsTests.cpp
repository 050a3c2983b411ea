#include <gtest/gtest.h>

#include "model/RuleStats.h"

using namespace tardigon;

TEST(RuleStats, JSON) {
    RuleStats stats{*UUID::fromString("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                    12.5,
                    NetworkConditions{780, 330, 200, 0, 0},
                    18446744073709551615ULL,
                    2048,
                    -1,
                    3,
                    4,
                    true};
    const char* json =
        R"({"ruleID":"0F8FAD5B-D9CB-469F-A165-70867728950E","elapsedSeconds":12.5,"current":)"
        R"({"downloadKbps":780,"uploadKbps":330,"latencyMs":200,"jitterMs":0,"lossPercent":0},)"
        R"("bytesUploaded":18446744073709551615,"bytesDownloaded":2048,"activeFlows":-1,)"
        R"("droppedDatagrams":3,"failedConnections":4,"isOffline":true})";
    EXPECT_EQ(encodeText(stats), json);
    EXPECT_EQ(decodeText<RuleStats>(json), stats);

    // Extensions from before the failure counters leave the last two out.
    Json old = parseJSON(json);
    old.erase("failedConnections");
    old["isOffline"] = nullptr;
    auto read = decode<RuleStats>(old);
    EXPECT_EQ(read.failedConnections, 0u);
    EXPECT_FALSE(read.isOffline);

    for (const char* key : {"ruleID", "elapsedSeconds", "current", "bytesUploaded",
                            "bytesDownloaded", "activeFlows", "droppedDatagrams"}) {
        Json missing = parseJSON(json);
        missing.erase(key);
        EXPECT_THROW(decode<RuleStats>(missing), DecodingError) << key;
    }
    Json negative = parseJSON(json);
    negative["bytesUploaded"] = -1;
    EXPECT_THROW(decode<RuleStats>(negative), DecodingError);
}
