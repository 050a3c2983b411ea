#include <gtest/gtest.h>

#include <random>

#include "model/TimelineScript.h"

namespace timeline_script_tests {

using namespace tardigon;
using ParseError = TimelineScript::ParseError;

namespace {

NetworkConditions conditions(std::optional<double> down, std::optional<double> up,
                             double latency = 0, double jitter = 0, double loss = 0) {
    return NetworkConditions{down, up, latency, jitter, loss};
}

const NetworkConditions unlimited = NetworkConditions::unrestricted();

} // namespace

TEST(TimelineScript, ParsesStepsWithCarriedConditions) {
    using Steps = std::vector<TimelineStep>;
    struct Case {
        std::string text;
        Steps steps;
    } cases[] = {
        {"", {}},
        {"\n  \t\n# only a comment\n   # another\n", {}},
        {"5m", {{300, unlimited, false}}},
        {"500ms\n10S\n1.5m\n30\n2e1s\n0x10",
         {{0.5, unlimited, false},
          {10, unlimited, false},
          {90, unlimited, false},
          {30, unlimited, false},
          {20, unlimited, false},
          {16, unlimited, false}}},
        {"10s latency=100\n5s",
         {{10, conditions({}, {}, 100), false}, {5, conditions({}, {}, 100), false}}},
        {"10s ramp down=780 up=330 latency=200 jitter=20 loss=1.5\n5s",
         {{10, conditions(780, 330, 200, 20, 1.5), true},
          {5, conditions(780, 330, 200, 20, 1.5), false}}},
        {"1s DOWN=5 Upload=7 RAMP\n1s Download=6 UP=unlimited Delay=9",
         {{1, conditions(5, 7), true}, {1, conditions(6, {}, 9), false}}},
        {"1s down=1 up=1\n1s down=Unlimited up=INF\n1s down=1 up=1\n1s down=- up=unlimited",
         {{1, conditions(1, 1), false},
          {1, unlimited, false},
          {1, conditions(1, 1), false},
          {1, unlimited, false}}},
        {"1s loss=150", {{1, conditions({}, {}, 0, 0, 100), false}}},
        {"1s down=0 up=0", {{1, conditions(0, 0), false}}},
        {"10s down=5#slow", {{10, conditions(5, {}), false}}},
        {"10s ==down=5", {{10, conditions(5, {}), false}}},
        {"\t 10s\t\tlatency=1   # comment with down=abc\n", {{10, conditions({}, {}, 1), false}}},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(TimelineScript::parse(c.text), c.steps) << c.text;
        } catch (const ParseError& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

TEST(TimelineScript, ErrorsNameTheLineAndTheFault) {
    struct Case {
        std::string text;
        int line;
        std::string message;
    } cases[] = {
        {"0s", 1, "\u201C0s\u201D isn't a duration. Try 10s or 500ms."},
        {"1s\n-5s", 2, "\u201C-5s\u201D isn't a duration. Try 10s or 500ms."},
        {"5min", 1, "\u201C5min\u201D isn't a duration. Try 10s or 500ms."},
        {"1h", 1, "\u201C1h\u201D isn't a duration. Try 10s or 500ms."},
        {"MS", 1, "\u201CMS\u201D isn't a duration. Try 10s or 500ms."},
        {"ramp 10s", 1, "\u201Cramp\u201D isn't a duration. Try 10s or 500ms."},
        {"down=5", 1, "\u201Cdown=5\u201D isn't a duration. Try 10s or 500ms."},
        {"10s down 5", 1, "Expected key=value, got \u201Cdown\u201D."},
        {"10s down=", 1, "Expected key=value, got \u201Cdown=\u201D."},
        {"10s =5", 1, "Expected key=value, got \u201C=5\u201D."},
        {"10s down==5", 1, "\u201C=5\u201D isn't a valid value for down."},
        {"10s Down=abc", 1, "\u201Cabc\u201D isn't a valid value for down."},
        {"10s Delay=abc", 1, "\u201Cabc\u201D isn't a valid value for delay."},
        {"10s DOWNLOAD=x", 1, "\u201Cx\u201D isn't a valid value for download."},
        {"10s loss=-1", 1, "\u201C-1\u201D isn't a valid value for loss."},
        {"10s latency=-5", 1, "\u201C-5\u201D isn't a valid value for latency."},
        {"10s jitter=nan", 1, "\u201Cnan\u201D isn't a valid value for jitter."},
        {"10s Speed=5", 1, "Unknown key \u201Cspeed\u201D. Use down, up, latency, jitter or loss."},
        {"10s ramp=1", 1, "Unknown key \u201Cramp\u201D. Use down, up, latency, jitter or loss."},
        // Values that the saved configuration could not carry.
        {"inf", 1, "\u201Cinf\u201D isn't a duration. Try 10s or 500ms."},
        {"infinitys", 1, "\u201Cinfinitys\u201D isn't a duration. Try 10s or 500ms."},
        {"1e999s", 1, "\u201C1e999s\u201D isn't a duration. Try 10s or 500ms."},
        {"10s latency=inf", 1, "\u201Cinf\u201D isn't a valid value for latency."},
        {"10s loss=Infinity", 1, "\u201CInfinity\u201D isn't a valid value for loss."},
        {"10s down=infinity", 1, "\u201Cinfinity\u201D isn't a valid value for down."},
        {"10s jitter=1e400", 1, "\u201C1e400\u201D isn't a valid value for jitter."},
    };
    for (const auto& c : cases) {
        try {
            auto steps = TimelineScript::parse(c.text);
            ADD_FAILURE() << c.text << " gave " << steps.size() << " steps";
        } catch (const ParseError& e) {
            EXPECT_EQ(e, ParseError(c.line, c.message)) << c.text;
            EXPECT_EQ(std::string(e.what()), "Line " + std::to_string(c.line) + ": " + c.message);
        }
    }
}

// Every line separator cuts once, so CR LF counts two lines.
TEST(TimelineScript, LineNumbersCountEverySeparator) {
    const std::string bad = "10s speed=1";
    const std::string message =
        "Unknown key \u201Cspeed\u201D. Use down, up, latency, jitter or loss.";
    struct Case {
        std::string separator;
        int line; // of the third non-empty line
    } cases[] = {
        {"\n", 3},     {"\r\n", 5},   {"\r", 3},     {"\v", 3},   {"\f", 3},
        {"\u0085", 3}, {"\u2028", 3}, {"\u2029", 3}, {"\n\n", 5}, {"\u2028\r\n", 7},
    };
    for (const auto& c : cases) {
        std::string text =
            "1s latency=5" + c.separator + "# note" + c.separator + bad + c.separator;
        try {
            TimelineScript::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const ParseError& e) {
            EXPECT_EQ(e, ParseError(c.line, message)) << testing::PrintToString(c.separator);
        }
        // The same separators between good lines give one step per non-empty line.
        std::string good = "1s latency=5" + c.separator + "2s" + c.separator;
        EXPECT_EQ(TimelineScript::parse(good).size(), 2u) << testing::PrintToString(c.separator);
    }
    // Characters that merely look like breaks or spaces do not cut lines or tokens.
    EXPECT_THROW(TimelineScript::parse("1s\u00A0latency=5"), ParseError);
    EXPECT_THROW(TimelineScript::parse("1s latency=5\u00A0x"), ParseError);
}

TEST(TimelineScript, FormatsOneLinePerStep) {
    struct Case {
        std::vector<TimelineStep> steps;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{{0.5, unlimited, false}}, "0.5s down=unlimited up=unlimited latency=0"},
        {{{10, conditions(780, 330, 200, 20, 1.5), true}},
         "10s ramp down=780 up=330 latency=200 jitter=20 loss=1.5"},
        {{{90, conditions(0, 12.75, 0.1), false}, {1e15, conditions({}, 1, -3), false}},
         "90s down=0 up=12.75 latency=0.1\n1000000000000000s down=unlimited up=1 "
         "latency=-3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimelineScript::format(c.steps), c.text);
    // Numbers beyond the 64-bit range and infinities are written without stopping the process.
    EXPECT_EQ(TimelineScript::format({{1e300, conditions(1e19, {}), false}}),
              "1e+300s down=1e+19 up=unlimited latency=0");
    EXPECT_EQ(TimelineScript::parse(TimelineScript::format({{1e300, conditions(1e19, {}), false}})),
              (std::vector<TimelineStep>{{1e300, conditions(1e19, {}), false}}));
    EXPECT_NO_THROW(TimelineScript::format(
        {{std::numeric_limits<double>::infinity(), conditions(std::nan(""), {}), false}}));
}

TEST(TimelineScript, ZeroJitterAndLossCarryOverFromTheStepBefore) {
    std::vector<TimelineStep> steps = {{1, conditions({}, {}, 0, 20, 5), false},
                                       {1, conditions({}, {}, 0, 0, 0), false}};
    auto back = TimelineScript::parse(TimelineScript::format(steps));
    EXPECT_EQ(back[1].conditions.jitterMs, 20);
    EXPECT_EQ(back[1].conditions.lossPercent, 5);
}

// parse(format(x)) == x for steps the script can carry, with zero jitter and loss taking the
// values before them.
TEST(TimelineScript, ParsingWhatFormattingWroteGivesTheSteps) {
    std::mt19937_64 random(20261214);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto value = [&](double scale) {
        switch (pick(5)) {
        case 0:
            return 0.0;
        case 1:
            return static_cast<double>(pick(100000));
        case 2:
            return std::uniform_real_distribution<double>(0, scale)(random);
        case 3:
            return std::ldexp(static_cast<double>(random() >> 11), -pick(80));
        default:
            return std::round(std::uniform_real_distribution<double>(0, scale)(random) * 100) / 100;
        }
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<TimelineStep> steps;
        NetworkConditions carried;
        for (int i = pick(6); i > 0; --i) {
            TimelineStep step;
            do
                step.durationSeconds = value(1e6);
            while (!(step.durationSeconds > 0));
            auto& c = step.conditions;
            if (pick(3) > 0)
                c.downloadKbps = value(1e5);
            if (pick(3) > 0)
                c.uploadKbps = value(1e5);
            c.latencyMs = value(1e4);
            c.jitterMs = value(1e3);
            c.lossPercent = std::min(value(100), 100.0);
            // A zero value is left out of the line, so it reads back as the one before.
            if (c.jitterMs == 0)
                c.jitterMs = carried.jitterMs;
            if (c.lossPercent == 0)
                c.lossPercent = carried.lossPercent;
            carried = c;
            step.ramps = pick(2) == 1;
            steps.push_back(step);
        }
        std::string text = TimelineScript::format(steps);
        try {
            ASSERT_EQ(TimelineScript::parse(text), steps) << text;
        } catch (const ParseError& e) {
            FAIL() << text << "\n" << e.what();
        }
    }
}

} // namespace timeline_script_tests
