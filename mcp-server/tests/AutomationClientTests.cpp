#include <gtest/gtest.h>

#include <chrono>

#include "AutomationClient.h"
#include "StandInAutomationServer.h"

using namespace tardigon;
using tardigon::testing::RefusingLoopbackPort;
using tardigon::testing::StandInAutomationServer;

namespace {

const std::string advice =
    ". Open the app and turn on Allow Automation (its tray icon or its window's Tardigon menu "
    "\u203A Automation). ";

} // namespace

TEST(AutomationClient, PortFromTheEnvironment) {
    struct Case {
        const char* value;
        std::int64_t port;
    } cases[] = {{nullptr, 47300},
                 {"", 47300},
                 {"48000", 48000},
                 {"+48000", 48000},
                 {"-5", -5},
                 {"070", 70},
                 {" 48000", 47300},
                 {"48000 ", 47300},
                 {"4.8e4", 47300},
                 {"+", 47300},
                 {"-", 47300},
                 {"0x10", 47300},
                 {"99999", 99999},
                 {"9223372036854775807", INT64_MAX},
                 {"9223372036854775808", 47300},
                 {"-9223372036854775808", INT64_MIN}};
    for (const auto& c : cases)
        EXPECT_EQ(automationPort(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(AutomationClient, PostsTheArgumentsToTheCommandPath) {
    StandInAutomationServer server;
    AutomationClient client(server.port());
    Json arguments = Json::parse(
        R"({"app":"Safari","hosts_mode":"except","include_bodies":true,"limit":5,"down":780.5,)"
        R"("pattern":"api.example.com/v1/*","content_type":"text/plain; charset=utf-8"})");
    CallResult result = client.call("fail-endpoint", arguments);
    EXPECT_EQ(result, (CallResult{R"({"ok":true})", false}));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/fail-endpoint");
    EXPECT_EQ(requests[0].headers["x-tardigon"], "mcp");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    EXPECT_EQ(requests[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
    // Compact, names and JSON types exactly as the agent gave them.
    EXPECT_EQ(requests[0].body, arguments.dump());
}

TEST(AutomationClient, RepliesBecomeResults) {
    StandInAutomationServer server;
    server.setReply("/set", {403, R"({"ok":false,"error":"Automation is off"})"});
    server.setReply("/status", {200, ""});
    server.setReply("/requests", {200, "caf\xC3\xA9 \xFF\xFE ok"});
    server.setReply("/reset", {400, ""});
    server.setReply("/targets", {399, "x"});
    AutomationClient client(server.port());
    EXPECT_EQ(client.call("set", Json::object()),
              (CallResult{R"({"ok":false,"error":"Automation is off"})", true}));
    EXPECT_EQ(client.call("status", Json::object()), (CallResult{"", false}));
    EXPECT_EQ(client.call("requests", Json::object()),
              (CallResult{"caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ok", false}));
    EXPECT_EQ(client.call("reset", Json::object()), (CallResult{"", true}));
    EXPECT_EQ(client.call("targets", Json::object()), (CallResult{"x", false}));
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(AutomationClient, UnreachableEndpointExplainsItself) {
    RefusingLoopbackPort refusing;
    const int port = refusing.port();
    AutomationClient client(port);
    CallResult result = client.call("status", Json::object());
    EXPECT_TRUE(result.isError);
    const std::string prefix =
        "Couldn't reach Tardigon on 127.0.0.1:" + std::to_string(port) + advice;
    ASSERT_TRUE(result.text.starts_with(prefix)) << result.text;
    EXPECT_GT(result.text.size(), prefix.size()) << "the system's reason should follow";

    for (std::int64_t unusable : {0LL, -5LL, 65536LL}) {
        CallResult r = AutomationClient(unusable).call("status", Json::object());
        EXPECT_TRUE(r.isError);
        EXPECT_TRUE(r.text.starts_with(
            "Couldn't reach Tardigon on 127.0.0.1:" + std::to_string(unusable) + advice))
            << r.text;
    }
}

TEST(AutomationClient, NoAnswerEndsAtTheTimeOut) {
    StandInAutomationServer server;
    server.setReply("/relaunch", {200, "", true});
    AutomationClient client(server.port(), std::chrono::milliseconds(300));
    CallResult result = client.call("relaunch", Json::object());
    EXPECT_TRUE(result.isError);
    EXPECT_TRUE(result.text.starts_with(
        "Couldn't reach Tardigon on 127.0.0.1:" + std::to_string(server.port()) + advice))
        << result.text;
    EXPECT_EQ(server.requests().size(), 1u);
}
