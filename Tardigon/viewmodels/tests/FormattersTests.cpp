#include "model/Numbers.h"
#include "viewmodels/common/Formatters.h"
#include "viewmodels/tests/CommaLocale.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <unistd.h>

namespace tardigon {
namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double twoTo63 = 9223372036854775808.0;

TEST(NumberText, WholeNumbersPlainOthersWithOneDecimal) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {2, "2"},
        {780, "780"},
        {0, "0"},
        {-0.0, "0"},
        {-3, "-3"},
        {0.5, "0.5"},
        {-0.5, "-0.5"},
        {2.04, "2.0"},
        {2.06, "2.1"},
        {1e15 + 0.5, "1000000000000000.5"},
        {nan, "nan"},
        {-nan, "nan"},
        // Beyond what a 64-bit integer holds: shortened, never converted.
        {twoTo63, "9.22e+18"},
        {-twoTo63, "-9223372036854775808"},
        {-twoTo63 * 2, "-1.84e+19"},
        {1e20, "1e+20"},
        {inf, "\xE2\x88\x9E"},
        {-inf, "-\xE2\x88\x9E"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(numberText(c.in), c.out) << c.in;
    // The largest double reads short, and small values keep the C format's sign.
    EXPECT_EQ(numberText(DBL_MAX), "1.8e+308");
    EXPECT_EQ(numberText(-0.04), "-0.0");
}

TEST(BandwidthText, UnitsRoundingAndSpecialValues) {
    struct Case {
        std::optional<double> in;
        const char* out;
    };
    const Case cases[] = {
        {std::nullopt, "unlimited"},
        {0.0, "blocked"},
        {-0.0, "blocked"},
        {0.0001, "0 kbps"},
        {0.4, "0 kbps"},
        {240, "240 kbps"},
        {999.4, "999 kbps"},
        {999.5, "1000 kbps"},
        {1000, "1 Mbps"},
        {1040, "1 Mbps"},
        {1050, "1.1 Mbps"},
        {33000, "33 Mbps"},
        {inf, "\xE2\x88\x9E Mbps"},
        {nan, "nan kbps"},
        {-5, "-5 kbps"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bandwidthText(c.in), c.out) << c.in.value_or(-1);
    // Far beyond 64 bits: shortened, never hundreds of digits.
    EXPECT_EQ(bandwidthText(1e300), "1e+297 Mbps");
    EXPECT_EQ(numberText(1.7976931348623157e308), "1.8e+308");
    EXPECT_EQ(numberText(-1e300), "-1e+300");
    // Fields show a number exactly, so that untouched text reads back as the same number.
    for (double exact : {0.25, 0.05, 12.345, 780.0, 1e300, 0.1 + 0.2, -0.5})
        EXPECT_EQ(parseCDouble(fieldNumberText(exact)), exact) << fieldNumberText(exact);
    EXPECT_EQ(fieldNumberText(0.25), "0.25");
    EXPECT_EQ(fieldNumberText(780), "780");
}

NetworkConditions presetNamed(const std::string& name) {
    for (const auto& preset : NetworkConditions::presets())
        if (preset.name == name)
            return preset.conditions;
    ADD_FAILURE() << "no preset " << name;
    return {};
}

TEST(ConditionsSummary, LeavesOutZeroJitterAndLossButNeverLatency) {
    EXPECT_EQ(conditionsSummary(presetNamed("3G")),
              "\xE2\x86\x93 780 kbps \xC2\xB7 \xE2\x86\x91 330 kbps \xC2\xB7 200 ms");
    EXPECT_EQ(conditionsSummary(presetNamed("Very Bad Network")),
              "\xE2\x86\x93 1 Mbps \xC2\xB7 \xE2\x86\x91 1 Mbps \xC2\xB7 1000 ms \xC2\xB7 "
              "\xC2\xB1"
              "200 ms \xC2\xB7 10% loss");
    EXPECT_EQ(conditionsSummary(NetworkConditions::unrestricted()),
              "\xE2\x86\x93 unlimited \xC2\xB7 \xE2\x86\x91 unlimited \xC2\xB7 0 ms");

    NetworkConditions odd{0.0, inf, 12.5, 0.4, 2.25};
    EXPECT_EQ(conditionsSummary(odd),
              "\xE2\x86\x93 blocked \xC2\xB7 \xE2\x86\x91 \xE2\x88\x9E Mbps "
              "\xC2\xB7 13 ms \xC2\xB7 \xC2\xB1"
              "0 ms \xC2\xB7 2.2% loss");
    // Huge and non-finite values typed into the custom panel give texts, not a crash.
    NetworkConditions huge{1e30, nan, 1e19, inf, nan};
    EXPECT_EQ(conditionsSummary(huge), "\xE2\x86\x93 1e+27 Mbps \xC2\xB7 "
                                       "\xE2\x86\x91 nan kbps \xC2\xB7 1e+19 ms "
                                       "\xC2\xB7 \xC2\xB1\xE2\x88\x9E ms");
}

TEST(ProfileSummary, NamesPresetsBuiltInFirstThenDescribesShapes) {
    NetworkConditions custom{500.0, 100.0, 50, 0, 0};
    std::vector<NetworkPreset> saved = {{"Mine", custom}, {"Also 3G", presetNamed("3G")}};
    auto constant = [](NetworkConditions c) { return ThrottleProfile{ConstantShape{c}}; };

    EXPECT_EQ(profileSummary(constant(presetNamed("3G")), saved), "3G");
    EXPECT_EQ(profileSummary(constant(NetworkConditions::unrestricted()), saved), "No Throttling");
    EXPECT_EQ(profileSummary(constant(custom), saved), "Mine");
    EXPECT_EQ(profileSummary(constant(custom)),
              "\xE2\x86\x93 500 kbps \xC2\xB7 \xE2\x86\x91 100 kbps \xC2\xB7 50 ms");

    TimelineShape timeline;
    timeline.steps = {{30, {}, false}, {60, {}, true}, {-10, {}, false}};
    timeline.loops = true;
    EXPECT_EQ(profileSummary({timeline}), "Timeline \xC2\xB7 3 steps \xC2\xB7 90 s loop");
    EXPECT_EQ(profileSummary({TimelineShape{{{2.5, {}, false}}, false}}),
              "Timeline \xC2\xB7 1 steps \xC2\xB7 2.5 s");
    EXPECT_EQ(profileSummary({TimelineShape{}}), "Timeline \xC2\xB7 0 steps \xC2\xB7 0 s");
    EXPECT_EQ(profileSummary({TimelineShape{{{inf, {}, false}}, false}}),
              "Timeline \xC2\xB7 1 steps \xC2\xB7 \xE2\x88\x9E s");

    EXPECT_EQ(profileSummary({RandomWalkShape{{}, {}, 15, 7}}),
              "Random walk \xC2\xB7 new target every 15 s");
    EXPECT_EQ(profileSummary({RandomWalkShape{{}, {}, 1e25, 7}}),
              "Random walk \xC2\xB7 new target every 1e+25 s");
    EXPECT_EQ(profileSummary({WaveShape{{}, {}, 60, WaveForm::sine}}),
              "Sine wave \xC2\xB7 60 s period");
    EXPECT_EQ(profileSummary({WaveShape{{}, {}, 0.5, WaveForm::sawtooth}}),
              "Sawtooth wave \xC2\xB7 0.5 s period");
    EXPECT_EQ(profileSummary({WaveShape{{}, {}, nan, WaveForm::triangle}}),
              "Triangle wave \xC2\xB7 nan s period");
}

TEST(RateText, BinaryUnitsAndNoRateAtAll) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {-5, "0 KB/s"},
        {0, "0 KB/s"},
        {nan, "0 KB/s"},
        {inf, "0 KB/s"},
        {-inf, "0 KB/s"},
        {0.5, "0 KB/s"},
        {1, "1 byte/s"},
        {1.9, "1 byte/s"},
        {512, "512 bytes/s"},
        {1023, "1023 bytes/s"},
        {1024, "1 KB/s"},
        {1536, "2 KB/s"},
        {1048575, "1 MB/s"},
        {1572864, "1.5 MB/s"},
        {1073741824.0 * 2.25, "2.25 GB/s"},
        {1099511627776.0, "1 TB/s"},
        // Capped at 2^62 bytes; nothing beyond is converted.
        {1e300, "4 EB/s"},
        {twoTo63, "4 EB/s"},
        {DBL_MAX, "4 EB/s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rateText(c.in), c.out) << c.in;
}

TEST(StatusSummary, CountsAndThrottledPart) {
    EXPECT_EQ(statusSummary(0, 5), "Not watching anything");
    EXPECT_EQ(statusSummary(-1, 0), "Not watching anything");
    EXPECT_EQ(statusSummary(1, 0), "Watching 1 app");
    EXPECT_EQ(statusSummary(3, 2), "Watching 3 apps \xC2\xB7 2 throttled");
    EXPECT_EQ(statusSummary(2, -1), "Watching 2 apps \xC2\xB7 -1 throttled");
}

// Qt sets the C locale from the environment at start; a comma locale must not leak into texts.
TEST(Formatters, IgnoreTheProcessLocale) {
    CommaLocale locale;
    if (!locale.active())
        GTEST_SKIP() << "could not build a German locale with localedef";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");

    EXPECT_EQ(numberText(0.5), "0.5");
    EXPECT_EQ(bandwidthText(1050), "1.1 Mbps");
    EXPECT_EQ(rateText(1572864), "1.5 MB/s");
    EXPECT_EQ(rateText(1073741824.0 * 2.25), "2.25 GB/s");
    EXPECT_EQ(profileSummary({WaveShape{{}, {}, 0.5, WaveForm::sine}}),
              "Sine wave \xC2\xB7 0.5 s period");
}

} // namespace
} // namespace tardigon
