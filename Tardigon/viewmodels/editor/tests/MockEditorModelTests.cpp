#include "viewmodels/editor/FieldNumber.h"
#include "viewmodels/editor/MockEditorModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tardigon {
namespace {

EndpointFailure mockRule(double value = 0, std::optional<MockResponse> mock = std::nullopt) {
    EndpointFailure rule;
    rule.id = UUID::random();
    rule.pattern = "api.example.com/v1";
    rule.kind = EndpointFailure::Kind::mock;
    rule.value = value;
    rule.mock = std::move(mock);
    return rule;
}

TEST(MockEditorModel, FieldsShownForARule) {
    // No mock: the default one, no delay text.
    EXPECT_EQ(mockEditorTexts(mockRule()),
              (MockEditorTexts{"api.example.com/v1", "200", "", "application/json", ""}));
    EXPECT_EQ(mockEditorTexts(mockRule(1.5)).delay, "1.5");
    EXPECT_EQ(mockEditorTexts(mockRule(-2)).delay, "");

    MockResponse mock{404, {{"content-type", "text/html"}, {"X-A", "1"}}, "<p>gone</p>"};
    const MockEditorTexts texts = mockEditorTexts(mockRule(2, mock));
    EXPECT_EQ(texts.status, "404");
    EXPECT_EQ(texts.contentType, "text/html");
    EXPECT_EQ(texts.body, "<p>gone</p>");
    EXPECT_EQ(mockEditorTexts(mockRule(0, MockResponse{201, {}, ""})).contentType, "");
}

TEST(MockEditorModel, BodyValidityTable) {
    struct Case {
        const char* contentType;
        const char* body;
        BodyValidity out;
    };
    const Case cases[] = {
        {"application/json", "  \n\t \r\n", BodyValidity::none},
        {"application/json", "{\"a\":1}", BodyValidity::valid},
        {"application/json", "{a:1}", BodyValidity::invalid},
        {"Application/Problem+JSON", "[1,", BodyValidity::invalid},
        {"text/plain", "{\"a\":1}", BodyValidity::none},
        {"", "{\"a\":1}", BodyValidity::valid},
        {"", "nope", BodyValidity::invalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bodyValidity(c.contentType, c.body), c.out) << c.contentType << " " << c.body;
    EXPECT_EQ(validityText(BodyValidity::valid), "Valid JSON");
    EXPECT_EQ(validityText(BodyValidity::invalid), "Not valid JSON");
    EXPECT_EQ(validityText(BodyValidity::none), "");
}

TEST(MockEditorModel, FormatJSONIndentsByTwoSpacesOrRefuses) {
    EXPECT_EQ(formattedJSON("{\"a\":[1,2]}"), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
    EXPECT_EQ(formattedJSON("{a:1}"), std::nullopt);
    EXPECT_EQ(formattedJSON(""), std::nullopt);
}

TEST(MockEditorModel, SavedStatusAndDelayTable) {
    struct Case {
        const char* status;
        const char* delay;
        std::int64_t savedStatus;
        double savedDelay;
    };
    const Case cases[] = {
        {"abc", "", 200, 0},
        {"", "0", 200, 0},
        {"+201", "-2", 201, 0},
        {"-5", "0.25", -5, 0.25},
        {" 418\t", " 3 ", 418, 3},
        {"99999999999999999999", "abc", 200, 0}, // beyond 64 bits; unreadable delay is none
        {"20x", "0x1p3", 200, 0},                // hex floats are not decimal numbers
        {"7", "+1.5e1", 7, 15},
    };
    for (const Case& c : cases) {
        MockEditorTexts texts = mockEditorTexts(mockRule());
        texts.status = c.status;
        texts.delay = c.delay;
        const MockSaveResult result = savedMock(mockRule(), texts);
        ASSERT_TRUE(result.saved) << c.status << " " << c.delay;
        EXPECT_EQ(result.saved->mock->status, c.savedStatus) << c.status;
        EXPECT_EQ(result.saved->value, c.savedDelay) << c.delay;
    }
}

TEST(MockEditorModel, NonFiniteDelayIsRefusedNotStored) {
    for (const char* delay : {"inf", "-inf", "nan", "NaN", "1e400", "+infinity"}) {
        MockEditorTexts texts = mockEditorTexts(mockRule());
        texts.delay = delay;
        const MockSaveResult result = savedMock(mockRule(), texts);
        EXPECT_EQ(result.problem, MockSaveResult::Problem::badDelay) << delay;
        EXPECT_FALSE(result.saved) << delay;
    }
}

TEST(MockEditorModel, SavingKeepsIdTrimsPatternAndReplacesContentType) {
    MockResponse initial{200, {{"content-type", "application/json"}, {"X-Trace", "on"}}, "{}"};
    const EndpointFailure rule = mockRule(0, initial);
    MockEditorTexts texts = mockEditorTexts(rule);
    texts.pattern = " \tapi.example.com/users* ";
    texts.contentType = " text/html ";
    texts.body = "  <b>hi</b>\n";
    MockSaveResult result = savedMock(rule, texts);
    ASSERT_TRUE(result.saved);
    EXPECT_EQ(result.saved->id, rule.id);
    EXPECT_EQ(result.saved->pattern, "api.example.com/users*");
    EXPECT_EQ(result.saved->kind, EndpointFailure::Kind::mock);
    EXPECT_EQ(result.saved->mock->body, "  <b>hi</b>\n");
    const std::map<std::string, std::string> replaced{{"Content-Type", "text/html"},
                                                      {"X-Trace", "on"}};
    EXPECT_EQ(result.saved->mock->headers, replaced);

    texts.contentType = "  ";
    result = savedMock(rule, texts);
    const std::map<std::string, std::string> without{{"X-Trace", "on"}};
    EXPECT_EQ(result.saved->mock->headers, without);

    for (const char* blank : {"", "  \t "}) {
        texts.pattern = blank;
        result = savedMock(rule, texts);
        EXPECT_EQ(result.problem, MockSaveResult::Problem::emptyPattern);
        EXPECT_FALSE(result.saved);
    }
}

TEST(MockEditorModel, NewEntryIsAnEmptyJSONMock) {
    const EndpointFailure a = newMockEntry();
    EXPECT_NE(a.id, newMockEntry().id);
    EXPECT_EQ(a.pattern, "");
    EXPECT_EQ(a.kind, EndpointFailure::Kind::mock);
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(a.mock, defaultMock());
    EXPECT_EQ(defaultMock().headers.at("Content-Type"), "application/json");
}

} // namespace
} // namespace tardigon
