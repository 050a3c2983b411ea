#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ProbeOutcome.h"

namespace tardigon {
namespace {

using Action = ProbeOutcome::Action;

TEST(ProbeOutcomeTests, DecisionByKind) {
    struct Case {
        const char* kind;
        double value;
        double requestTimeout;
        Action action;
        double delay;
        std::optional<std::string> injected;
    } cases[] = {
        {"offline", 0, 0, Action::failOffline, 0, "No internet"},
        {"status", 503, 0, Action::respondStatus, 0, "Status 503"},
        {"status", 0, 0, Action::respondStatus, 0, "Status 500"},
        {"timeout", 5, 60, Action::failTimeout, 5, "Time out"},
        {"timeout", 0, 60, Action::failTimeout, 60, "Time out"},
        {"timeout", 120, 60, Action::failTimeout, 60, "Time out"},
        {"timeout", 0, 0, Action::failTimeout, 60, "Time out"},
        {"timeout", 2, 0, Action::failTimeout, 2, "Time out"},
        {"mock", 0, 0, Action::respondMock, 0, "Mocked"},
        {"mock", 1.5, 0, Action::respondMock, 1.5, "Mocked"},
        {"delay", 2.5, 0, Action::send, 2.5, "Delayed 2.5 s"},
        {"delay", 3, 0, Action::send, 3, "Delayed 3 s"},
        {"delay", 0, 0, Action::send, 0, std::nullopt},
        {"delay", -1, 0, Action::send, 0, std::nullopt},
        {"Delay", 2, 0, Action::send, 0, std::nullopt}, // kinds are compared exactly
        {"unknown", 2, 0, Action::send, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        ProbeEndpointFailure failure{"x", c.kind, c.value, {}};
        auto outcome = decideOutcome(false, &failure, c.requestTimeout);
        EXPECT_EQ(outcome.action, c.action) << c.kind << " " << c.value;
        EXPECT_EQ(outcome.delay, c.delay) << c.kind << " " << c.value;
        EXPECT_EQ(outcome.injected, c.injected) << c.kind << " " << c.value;
    }
}

TEST(ProbeOutcomeTests, OfflineSwitchWinsOverEveryFailure) {
    ProbeEndpointFailure failure{"x", "mock", 0, {}};
    auto outcome = decideOutcome(true, &failure, 0);
    EXPECT_EQ(outcome.action, Action::failOffline);
    EXPECT_EQ(outcome.injected, "Airplane Mode");
    EXPECT_EQ(decideOutcome(false, nullptr, 0), ProbeOutcome{});
}

TEST(ProbeOutcomeTests, MockWithoutObjectAnswersEmptyMock) {
    ProbeEndpointFailure failure{"x", "mock", 0, nlohmann::json()};
    EXPECT_EQ(decideOutcome(false, &failure, 0).mock, nlohmann::json::object());
}

TEST(ProbeOutcomeTests, ValuesThatCannotBeStatusCodesAnswer500) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int status;
    } cases[] = {{503, 503}, {404.9, 404}, {100, 100},   {999, 999}, {0, 500},  {-3, 500},
                 {42, 500},  {1000, 500},  {1e300, 500}, {inf, 500}, {NAN, 500}};
    for (const auto& c : cases)
        EXPECT_EQ(failureStatus(c.value), c.status) << c.value;
}

TEST(ProbeOutcomeTests, NonFiniteValuesActAsZero) {
    ProbeEndpointFailure failure{"x", "delay", std::numeric_limits<double>::infinity(), {}};
    EXPECT_EQ(decideOutcome(false, &failure, 0), ProbeOutcome{});
}

TEST(ProbeOutcomeTests, FormatsLikePercentG) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{3, "3"},           {2.5, "2.5"},           {0.1, "0.1"}, {1234567, "1.23457e+06"},
                 {0.0001, "0.0001"}, {123.456789, "123.457"}};
    for (const auto& c : cases)
        EXPECT_EQ(formatG(c.value), c.text);
}

} // namespace
} // namespace tardigon
