#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "RunCommand.h"
#include "model/ThrottleProfile.h"

namespace throttle_profile_tests {

using namespace tardigon;

namespace {
const double inf = std::numeric_limits<double>::infinity();

// Conditions that tell steps apart by latency alone.
NetworkConditions at(double latency) {
    return {std::nullopt, std::nullopt, latency, 0, 0};
}
// Worst and best with every field different, to see a blend in all of them.
const NetworkConditions worst{100, 50, 1000, 200, 20};
const NetworkConditions best{1100, 550, 0, 0, 0};

ThrottleProfile timeline(std::vector<TimelineStep> steps, bool loops) {
    return {TimelineShape{std::move(steps), loops}};
}
ThrottleProfile wave(double period, WaveForm form) {
    return {WaveShape{worst, best, period, form}};
}
ThrottleProfile walk(double stepSeconds, std::uint64_t seed) {
    return {RandomWalkShape{worst, best, stepSeconds, seed}};
}
} // namespace

TEST(ThrottleProfile, DefaultIsConstant3G) {
    const auto& profile = ThrottleProfile::defaultProfile();
    EXPECT_EQ(profile,
              (ThrottleProfile{ConstantShape{NetworkConditions::presets()[2].conditions}}));
    EXPECT_EQ(
        encodeText(profile),
        R"({"shape":{"constant":{"_0":{"downloadKbps":780,"uploadKbps":330,"latencyMs":200,"jitterMs":0,"lossPercent":0}}}})");
    for (double t : {-5.0, 0.0, 1e9, inf})
        EXPECT_EQ(profile.conditions(t), NetworkConditions::presets()[2].conditions) << t;
}

TEST(ThrottleProfile, TimelineEvaluation) {
    const TimelineStep a{10, at(1), false}, b{10, at(2), false};
    const TimelineStep rampA{10, at(100), true}, holdB{10, at(300), false};
    struct Case {
        const char* what;
        ThrottleProfile profile;
        std::vector<std::pair<double, NetworkConditions>> expected;
    } cases[] = {
        {"empty",
         timeline({}, false),
         {{0, NetworkConditions::unrestricted()}, {50, NetworkConditions::unrestricted()}}},
        {"empty looping",
         timeline({}, true),
         {{-1, NetworkConditions::unrestricted()}, {7, NetworkConditions::unrestricted()}}},
        {"no lengths",
         timeline({{0, at(1), true}, {-3, at(2), false}}, true),
         {{0, at(2)}, {5, at(2)}}},
        {"held",
         timeline({a, b}, false),
         {{-4, at(1)},
          {0, at(1)},
          {9.99, at(1)},
          {10, at(2)},
          {19.99, at(2)},
          {20, at(2)},
          {1e12, at(2)},
          {inf, at(2)}}},
        {"looping", timeline({a, b}, true), {{20, at(1)}, {35, at(2)}, {inf, at(2)}}},
        {"ramp into hold",
         timeline({rampA, holdB}, false),
         {{0, at(100)}, {5, at(200)}, {7.5, at(250)}, {10, at(300)}, {100, at(300)}}},
        {"ramping last step loops to the first",
         timeline({{10, at(100), false}, {10, at(300), true}}, true),
         {{15, at(200)}, {25, at(100)}}},
        {"ramping last step holds without loops",
         timeline({{10, at(100), false}, {10, at(300), true}}, false),
         {{10, at(300)}, {15, at(300)}, {19.99, at(300)}}},
        {"step of no length is never current but is a ramp's target",
         timeline({{10, at(100), true}, {0, at(300), false}, {10, at(900), false}}, false),
         {{5, at(200)}, {10, at(900)}}},
    };
    for (const auto& c : cases)
        for (const auto& [t, expected] : c.expected)
            EXPECT_EQ(c.profile.conditions(t), expected) << c.what << " at " << t;
}

TEST(ThrottleProfile, RandomWalkMatchesItsDefinition) {
    EXPECT_EQ(randomWalkValue(0, 0), 0.8833108082136426);
    EXPECT_EQ(randomWalkValue(1, 0), 0.17601256256594233);
    EXPECT_EQ(randomWalkValue(0, 42), 0.7415648787718233);

    auto expectFraction = [](const ThrottleProfile& p, double t, double fraction) {
        EXPECT_EQ(p.conditions(t), worst.interpolated(best, fraction)) << t;
    };
    expectFraction(walk(10, 0), 0, randomWalkValue(0, 0));
    expectFraction(walk(10, 0), 5, 0.5296616853897924);
    expectFraction(walk(10, 0), 10, randomWalkValue(1, 0));
    expectFraction(walk(10, 0), -3, randomWalkValue(0, 0));
    // Step lengths below 0.1 s count as 0.1 s.
    for (double stepSeconds : {0.0, -1.0, 0.05})
        for (double t : {0.0, 0.03, 0.1, 0.25, 7.77})
            EXPECT_EQ(walk(stepSeconds, 9).conditions(t), walk(0.1, 9).conditions(t))
                << stepSeconds << " at " << t;
    // Past the last step number the walk holds a value instead of converting out of range.
    for (double t : {1e300, inf, 1.8446744073709552e18})
        expectFraction(walk(0.1, 3), t, randomWalkValue(UINT64_MAX, 3));
}

TEST(ThrottleProfile, RandomWalkAgreesWithPython) {
    // An independent implementation of the same arithmetic, including its double rounding.
    std::ostringstream script;
    script << R"(
M = (1 << 64) - 1
def u(k, seed):
    z = ((((k * 0xd1b54a32d192ed03) & M) ^ seed) + 0x9e3779b97f4a7c15) & M
    z = ((z ^ (z >> 30)) * 0xbf58476d1ce4e5b9) & M
    z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & M
    z = z ^ (z >> 31)
    return (z >> 11) * 2.0 ** -53
import math, random
rng = random.Random(7)
seeds = [0, 1, 42, M, M - 1, 1 << 63] + [rng.getrandbits(64) for _ in range(200)]
for seed in seeds:
    step = rng.choice([0.1, 0.5, 1.0, 3.7, 10.0, 60.0])
    t = rng.uniform(0, 100000)
    x = t / step
    n = math.floor(x)
    f = x - n
    s = f * f * (3 - 2 * f)
    un = u(n, seed)
    fraction = un + (u((n + 1) & M, seed) - un) * s
    print(seed, repr(step), repr(t), repr(fraction), u(M, seed).hex())
)";
    std::istringstream lines(test_support::runPython(script.str()));
    std::string seedText, stepText, tText, fractionText, lastText;
    int count = 0;
    while (lines >> seedText >> stepText >> tText >> fractionText >> lastText) {
        std::uint64_t seed = std::stoull(seedText);
        double step = std::stod(stepText), t = std::stod(tText), fraction = std::stod(fractionText);
        EXPECT_EQ(walk(step, seed).conditions(t), worst.interpolated(best, fraction))
            << "seed " << seed << " step " << step << " at " << t;
        EXPECT_EQ(randomWalkValue(UINT64_MAX, seed), std::strtod(lastText.c_str(), nullptr))
            << seed;
        ++count;
    }
    EXPECT_EQ(count, 206);
}

TEST(ThrottleProfile, WaveEvaluation) {
    struct Case {
        WaveForm form;
        double t, fraction;
    } cases[] = {
        {WaveForm::sine, 0, 0},       {WaveForm::sine, 30, 1},       {WaveForm::sine, 15, 0.5},
        {WaveForm::triangle, 30, 1},  {WaveForm::triangle, 15, 0.5}, {WaveForm::triangle, 45, 0.5},
        {WaveForm::square, 29.99, 0}, {WaveForm::square, 30, 1},     {WaveForm::square, 59.99, 1},
        {WaveForm::square, 60, 0},    {WaveForm::sawtooth, 0, 0},    {WaveForm::sawtooth, 60, 0},
        {WaveForm::sawtooth, 120, 0}, {WaveForm::sawtooth, 30, 0.5}, {WaveForm::sawtooth, -30, 0},
    };
    for (const auto& c : cases) {
        auto got = wave(60, c.form).conditions(c.t);
        auto expected = worst.interpolated(best, c.fraction);
        EXPECT_NEAR(got.latencyMs, expected.latencyMs, 1e-9) << rawValue(c.form) << " at " << c.t;
        EXPECT_EQ(got.downloadKbps.has_value(), expected.downloadKbps.has_value());
        EXPECT_NEAR(*got.downloadKbps, *expected.downloadKbps, 1e-9)
            << rawValue(c.form) << " at " << c.t;
    }
    for (double period : {0.0, -60.0})
        for (WaveForm form : allWaveForms)
            for (double t : {0.0, 30.0, 1e6})
                EXPECT_EQ(wave(period, form).conditions(t), worst) << period << " " << t;
}

TEST(ThrottleProfile, CycleDuration) {
    struct Case {
        ThrottleProfile profile;
        std::optional<double> expected;
    } cases[] = {
        {ThrottleProfile::defaultProfile(), std::nullopt},
        {walk(10, 1), std::nullopt},
        {timeline({{10, at(1), false}, {0, at(2), false}, {-5, at(3), true}}, false), 10},
        {timeline({{10, at(1), false}, {0, at(2), false}, {-5, at(3), true}}, true), 10},
        {timeline({}, true), std::nullopt},
        {timeline({{-1, at(1), false}}, true), std::nullopt},
        {wave(60, WaveForm::square), 60},
        {wave(0, WaveForm::sine), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.profile.cycleDuration(), c.expected) << encodeText(c.profile);
}

TEST(ThrottleProfile, JSONForms) {
    EXPECT_EQ(
        encodeText(walk(2.5, UINT64_MAX)),
        R"({"shape":{"randomWalk":{"worst":{"downloadKbps":100,"uploadKbps":50,"latencyMs":1000,"jitterMs":200,"lossPercent":20},)"
        R"("best":{"downloadKbps":1100,"uploadKbps":550,"latencyMs":0,"jitterMs":0,"lossPercent":0},"stepSeconds":2.5,"seed":18446744073709551615}}})");
    EXPECT_EQ(
        encodeText(timeline({{1.5, at(3), true}}, true)),
        R"({"shape":{"timeline":{"steps":[{"durationSeconds":1.5,"conditions":{"latencyMs":3,"jitterMs":0,"lossPercent":0},"ramps":true}],"loops":true}}})");
    EXPECT_TRUE(encodeText(wave(60, WaveForm::sawtooth))
                    .ends_with(R"("periodSeconds":60,"form":"sawtooth"}}})"));

    // Every shape reads back what it wrote, the largest seed included.
    for (const ThrottleProfile& p :
         {ThrottleProfile::defaultProfile(), walk(0.1, UINT64_MAX), walk(3, 0),
          timeline({{10, at(1), true}, {-2, at(2), false}}, true), timeline({}, false),
          wave(60, WaveForm::triangle), wave(-1, WaveForm::square)})
        EXPECT_EQ(decodeText<ThrottleProfile>(encodeText(p)), p) << encodeText(p);

    // Written by another hand: keys reordered, unknown keys, numbers in other forms.
    EXPECT_EQ(
        decodeText<ThrottleProfile>(
            R"({"x":1,"shape":{"note":"hi","wave":{"form":"square","periodSeconds":6e1,)"
            R"("best":{"latencyMs":0.0,"jitterMs":0,"lossPercent":0,"downloadKbps":1100,"uploadKbps":550},)"
            R"("worst":{"lossPercent":20,"jitterMs":200,"latencyMs":1000,"uploadKbps":50.0,"downloadKbps":100}}}})"),
        wave(60, WaveForm::square));

    const char* one = "Invalid number of keys found, expected one.";
    struct Bad {
        const char* text;
        const char* message; // null: any decoding error
    } bad[] = {
        {R"({"shape":{"constant":{"_0":{"latencyMs":0,"jitterMs":0,"lossPercent":0}},"wave":{}}})",
         one},
        {R"({"shape":{}})", one},
        {R"({"shape":{"Constant":{"_0":{"latencyMs":0,"jitterMs":0,"lossPercent":0}}}})", one},
        {R"({"shape":{"constant":{}}})", nullptr},
        {R"({"shape":{"constant":[]}})", nullptr},
        {R"({})", nullptr},
        {R"({"shape":{"timeline":{"steps":[]}}})", nullptr},
        {R"({"shape":{"timeline":{"steps":[{"durationSeconds":1,"conditions":{"latencyMs":0,"jitterMs":0,"lossPercent":0}}],"loops":false}}})",
         nullptr},
        {R"({"shape":{"randomWalk":{"worst":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"best":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"stepSeconds":1,"seed":-1}}})",
         nullptr},
        {R"({"shape":{"randomWalk":{"worst":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"best":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"stepSeconds":1,"seed":18446744073709551616}}})",
         nullptr},
        {R"({"shape":{"randomWalk":{"worst":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"best":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"stepSeconds":1,"seed":1.5}}})",
         nullptr},
        {R"({"shape":{"wave":{"worst":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"best":{"latencyMs":0,"jitterMs":0,"lossPercent":0},"periodSeconds":1,"form":"Sine"}}})",
         nullptr},
    };
    for (const auto& b : bad) {
        try {
            decodeText<ThrottleProfile>(b.text);
            ADD_FAILURE() << "decoded " << b.text;
        } catch (const DecodingError& e) {
            if (b.message) {
                EXPECT_STREQ(e.what(), b.message) << b.text;
            }
        }
    }
}

TEST(WaveForm, RawValues) {
    const char* names[] = {"sine", "square", "sawtooth", "triangle"};
    for (std::size_t i = 0; i < allWaveForms.size(); ++i) {
        EXPECT_EQ(rawValue(allWaveForms[i]), names[i]);
        EXPECT_EQ(waveForm(names[i]), allWaveForms[i]);
    }
    for (const char* bad : {"Sine", "SQUARE", "", "saw"})
        EXPECT_EQ(waveForm(bad), std::nullopt) << bad;
}

TEST(PreparedProfile, GivesWhatTheProfileGives) {
    // Random timelines with steps of no length, negative ones, ramps and loops, probed at every
    // step boundary, just beside it, and at random times past several passes.
    std::mt19937_64 rng(5);
    auto pick = [&](std::initializer_list<double> values) {
        return *(values.begin() + rng() % values.size());
    };
    std::vector<ThrottleProfile> profiles = {ThrottleProfile::defaultProfile(), walk(1, 3),
                                             wave(7, WaveForm::triangle), timeline({}, true)};
    for (int n = 0; n < 300; ++n) {
        TimelineShape shape;
        std::size_t count = 1 + rng() % 12;
        for (std::size_t i = 0; i < count; ++i)
            shape.steps.push_back({pick({0.0, -2.0, 0.1, 0.3, 1.0, 2.5, 10.0}),
                                   {pick({100.0, 780.0}), std::nullopt, double(rng() % 1000), 0, 0},
                                   rng() % 2 == 0});
        shape.loops = rng() % 2 == 0;
        profiles.push_back({shape});
    }
    for (const auto& profile : profiles) {
        PreparedProfile prepared(profile);
        std::vector<double> times = {-1, 0, 1e300, inf, std::nan("")};
        if (auto* timeline = std::get_if<TimelineShape>(&profile.shape)) {
            double end = 0;
            for (const auto& step : timeline->steps) {
                end += std::max(step.durationSeconds, 0.0);
                for (double t :
                     {end, std::nextafter(end, 0.0), std::nextafter(end, inf), end * 3 + 0.05})
                    times.push_back(t);
            }
        }
        for (int k = 0; k < 50; ++k)
            times.push_back(std::uniform_real_distribution<double>(0, 200)(rng));
        for (double t : times) {
            auto expected = profile.conditions(t), got = prepared.conditions(t);
            EXPECT_TRUE(got == expected ||
                        (std::isnan(got.latencyMs) && std::isnan(expected.latencyMs)))
                << encodeText(profile) << " at " << t;
        }
        EXPECT_EQ(prepared.profile(), profile);
    }
}

} // namespace throttle_profile_tests
