#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "RunCommand.h"
#include "model/NetworkConditions.h"

namespace network_conditions_tests {

using namespace tardigon;

namespace {
NetworkConditions kbps(std::optional<double> down, std::optional<double> up, double latency = 0,
                       double jitter = 0, double loss = 0) {
    return {down, up, latency, jitter, loss};
}
const NetworkConditions& preset(std::size_t index) {
    return NetworkConditions::presets().at(index).conditions;
}
} // namespace

TEST(NetworkConditions, PresetTable) {
    struct Row {
        const char* name;
        NetworkConditions conditions;
    } rows[] = {
        {"100% Loss", kbps(0, 0)},
        {"Edge", kbps(240, 200, 840)},
        {"3G", kbps(780, 330, 200)},
        {"DSL", kbps(2000, 256, 10)},
        {"LTE", kbps(50000, 10000, 100)},
        {"WiFi", kbps(40000, 33000, 2)},
        {"Very Bad Network", kbps(1000, 1000, 1000, 200, 10)},
        {"No Throttling", kbps(std::nullopt, std::nullopt)},
    };
    const auto& presets = NetworkConditions::presets();
    ASSERT_EQ(presets.size(), std::size(rows));
    for (std::size_t i = 0; i < presets.size(); ++i) {
        EXPECT_EQ(presets[i].name, rows[i].name) << i;
        EXPECT_EQ(presets[i].conditions, rows[i].conditions) << rows[i].name;
    }
    EXPECT_EQ(presets[7].conditions, NetworkConditions::unrestricted());
    EXPECT_EQ(&NetworkConditions::presets(), &presets); // built once
}

TEST(NetworkConditions, EqualityKeepsAbsentApartFromZeroAndNaNUnequal) {
    EXPECT_NE(kbps(std::nullopt, 0), kbps(0, 0));
    EXPECT_NE(kbps(0, 0), NetworkConditions::unrestricted());
    NetworkConditions nan = kbps(1, 1, std::nan(""));
    EXPECT_NE(nan, nan);
    EXPECT_EQ((NetworkPreset{"A", preset(2)}), (NetworkPreset{"A", preset(2)}));
    EXPECT_NE((NetworkPreset{"A", preset(2)}), (NetworkPreset{"a", preset(2)}));
}

TEST(NetworkConditions, BandwidthPerDirection) {
    EXPECT_EQ(preset(1).bandwidthKbps(TrafficDirection::upload), 200);
    EXPECT_EQ(preset(1).bandwidthKbps(TrafficDirection::download), 240);
    EXPECT_EQ(preset(7).bandwidthKbps(TrafficDirection::upload), std::nullopt);
    EXPECT_EQ(preset(7).bandwidthKbps(TrafficDirection::download), std::nullopt);
}

TEST(NetworkConditions, Interpolation) {
    const double nan = std::nan("");
    struct Case {
        NetworkConditions from, to;
        double fraction;
        NetworkConditions expected;
    } cases[] = {
        // Clamped below 0 and above 1.
        {kbps(100, 200, 10, 1, 2), kbps(300, 400, 30, 3, 4), -1, kbps(100, 200, 10, 1, 2)},
        {kbps(100, 200, 10, 1, 2), kbps(300, 400, 30, 3, 4), 2, kbps(300, 400, 30, 3, 4)},
        {kbps(100, 200, 10, 1, 2), kbps(300, 400, 30, 3, 4), nan, kbps(100, 200, 10, 1, 2)},
        // Limited toward unlimited switches at the midpoint, the other side winning at 0.5.
        {kbps(1000, 1000), kbps(std::nullopt, std::nullopt), 0.49, kbps(1000, 1000)},
        {kbps(1000, 1000), kbps(std::nullopt, std::nullopt), 0.5, kbps(std::nullopt, std::nullopt)},
        {kbps(std::nullopt, 5), kbps(1000, 15), 0.25, kbps(std::nullopt, 7.5)},
        {kbps(std::nullopt, 5), kbps(1000, 15), 0.5, kbps(1000, 10)},
        {kbps(std::nullopt, std::nullopt), kbps(1000, std::nullopt), 0.3,
         kbps(std::nullopt, std::nullopt)},
        // Zero is a present bandwidth, so it blends.
        {kbps(0, 0), kbps(1000, 1000), 0.25, kbps(250, 250)},
        {kbps(1, 1, 100, 0, 0), kbps(1, 1, 300, 40, 100), 0.25, kbps(1, 1, 150, 10, 25)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.from.interpolated(c.to, c.fraction), c.expected) << c.fraction;
}

TEST(NetworkConditions, WritesTheDocumentedBytes) {
    EXPECT_EQ(
        encodeText(preset(2)),
        R"({"downloadKbps":780,"uploadKbps":330,"latencyMs":200,"jitterMs":0,"lossPercent":0})");
    EXPECT_EQ(encodeText(NetworkConditions::unrestricted()),
              R"({"latencyMs":0,"jitterMs":0,"lossPercent":0})");
    EXPECT_EQ(encodeText(kbps(0.5, std::nullopt, 2.25, 0, 0.1)),
              R"({"downloadKbps":0.5,"latencyMs":2.25,"jitterMs":0,"lossPercent":0.1})");
    EXPECT_EQ(
        encodeText(NetworkPreset{"Edge", preset(1)}),
        R"({"name":"Edge","conditions":{"downloadKbps":240,"uploadKbps":200,"latencyMs":840,"jitterMs":0,"lossPercent":0}})");
    EXPECT_EQ(encodeText(TrafficDirection::download), R"("download")");
}

TEST(NetworkConditions, NonFiniteNumbersAreNotWritten) {
    const double inf = std::numeric_limits<double>::infinity();
    for (NetworkConditions c : {kbps(inf, 1), kbps(1, -inf), kbps(1, 1, std::nan("")),
                                kbps(1, 1, 0, inf), kbps(std::nullopt, std::nullopt, 0, 0, inf)})
        EXPECT_THROW(encode(c), EncodingError);
}

TEST(NetworkConditions, ReadsWhatOtherWritersProduce) {
    struct Case {
        const char* text;
        NetworkConditions expected;
    } cases[] = {
        {R"({"lossPercent":0,"jitterMs":0,"latencyMs":200,"uploadKbps":330,"downloadKbps":780})",
         preset(2)},
        {R"({"downloadKbps":780.0,"uploadKbps":3.3e2,"latencyMs":2E2,"jitterMs":-0,"lossPercent":0.0})",
         preset(2)},
        {R"({"downloadKbps":null,"uploadKbps":null,"latencyMs":0,"jitterMs":0,"lossPercent":0,"x":[1]})",
         NetworkConditions::unrestricted()},
        {R"({"latencyMs":1e2,"jitterMs":0,"lossPercent":0})",
         kbps(std::nullopt, std::nullopt, 100)},
        {R"({"downloadKbps":0,"latencyMs":0,"jitterMs":0,"lossPercent":0})", kbps(0, std::nullopt)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeText<NetworkConditions>(c.text), c.expected) << c.text;

    for (const char* bad : {
             R"({"downloadKbps":100,"uploadKbps":100,"jitterMs":0,"lossPercent":0})",
             R"({"latencyMs":null,"jitterMs":0,"lossPercent":0})",
             R"({"latencyMs":"200","jitterMs":0,"lossPercent":0})",
             R"({"downloadKbps":true,"latencyMs":0,"jitterMs":0,"lossPercent":0})",
             R"([0,0,0])",
         })
        EXPECT_THROW(decodeText<NetworkConditions>(bad), DecodingError) << bad;

    EXPECT_EQ(decodeText<NetworkPreset>(
                  R"({"conditions":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"name":"Mine"})"),
              (NetworkPreset{"Mine", NetworkConditions::unrestricted()}));
    EXPECT_THROW(decodeText<NetworkPreset>(R"({"name":"Mine"})"), DecodingError);
}

TEST(NetworkConditions, RoundTripsThroughPython) {
    // Python re-writes every preset with its own number forms, sorted keys and explicit nulls;
    // the text must read back to the same values.
    std::string ours = encodeText(NetworkConditions::presets());
    std::string script = R"(import json
presets = json.loads(r''')" +
                         ours + R"(''')
for p in presets:
    c = p["conditions"]
    for k in ("downloadKbps", "uploadKbps"):
        c[k] = float(c[k]) if k in c else None
    for k in ("latencyMs", "jitterMs", "lossPercent"):
        c[k] = float(c[k])
    c["comment"] = "from python"
print(json.dumps(presets, sort_keys=True))
)";
    std::string theirs = test_support::runPython(script);
    EXPECT_NE(theirs.find("780.0"), std::string::npos) << theirs;
    EXPECT_EQ(decodeText<std::vector<NetworkPreset>>(theirs), NetworkConditions::presets());
}

TEST(TrafficDirection, RawValuesMatchExactly) {
    EXPECT_EQ(trafficDirection("upload"), TrafficDirection::upload);
    EXPECT_EQ(trafficDirection("download"), TrafficDirection::download);
    for (const char* bad : {"Upload", "DOWNLOAD", "", "upload "})
        EXPECT_EQ(trafficDirection(bad), std::nullopt) << bad;
    EXPECT_EQ(decodeText<TrafficDirection>(R"("upload")"), TrafficDirection::upload);
    EXPECT_THROW(decodeText<TrafficDirection>(R"("Upload")"), DecodingError);
}

} // namespace network_conditions_tests
