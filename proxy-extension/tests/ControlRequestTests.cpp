#include <gtest/gtest.h>

#include <string>

#include "daemon/ControlRequest.h"

using namespace tardigon;

TEST(ControlRequest, ReadsOneObjectPerLine) {
    auto request = parseControlRequest("{\"id\":7,\"op\":\"status\"} \r");
    ASSERT_TRUE(request);
    EXPECT_EQ(encodeJSONText(*request), R"({"id":7,"op":"status"})");
    for (const char* blank : {"", " ", "\r", " \r \r"})
        EXPECT_EQ(parseControlRequest(blank), std::nullopt);

    std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"not json", "The given data was not valid JSON."},
        {"{\"id\":1", "The given data was not valid JSON."},
        {"[1]", "A request must be a JSON object."},
        {"\"status\"", "A request must be a JSON object."},
        // Repeating such an id in the answer recursed until the daemon's stack ran out.
        {"{\"id\":" + deep + ",\"op\":\"status\"}", "The given data was not valid JSON."},
        {"{\"op\":\"save\",\"manager\":" + deep + "}", "The given data was not valid JSON."},
    };
    for (const auto& c : cases) {
        try {
            parseControlRequest(c.line);
            ADD_FAILURE() << c.line.substr(0, 40);
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error) << c.line.substr(0, 40);
        }
    }
}

TEST(ControlRequest, AnswerRepeatsTheIDFirstAndKeepsTheReplyOrder) {
    Json reply = Json::parse(R"({"status":"connected","id":"ignored","connectedDate":1.5})");
    EXPECT_EQ(controlAnswerLine(Json::parse(R"([1,"a"])"), reply),
              "{\"id\":[1,\"a\"],\"status\":\"connected\",\"connectedDate\":1.5}\n");
    EXPECT_EQ(controlAnswerLine(nullptr, Json::object()), "{\"id\":null}\n");
    EXPECT_EQ(controlAnswerLine(3, Json::array()), "{\"id\":3}\n");
}
