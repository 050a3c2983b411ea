#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "StandInAutomationServer.h"
#include "Tools.h"
#include "model/Coding.h"

using namespace tardigon;
using tardigon::testing::ChildProcess;
using tardigon::testing::RefusingLoopbackPort;
using tardigon::testing::StandInAutomationServer;

namespace {

const std::string nodeDir = TARDIGON_SOURCE_DIR "/test-support/node";
const std::string clientScript = TARDIGON_TEST_DIR "/mcp-client.cjs";

std::string portVariable(int port) {
    return "TARDIGON_PORT=" + std::to_string(port);
}

// Runs the official client against tardigon-mcp with TARDIGON_PORT set to `port`.
Json runOfficialClient(int port, const Json& calls) {
    Json plan = {{"nodeDir", nodeDir},
                 {"command", TARDIGON_MCP_PATH},
                 {"env", {{"TARDIGON_PORT", std::to_string(port)}}},
                 {"calls", calls}};
    ChildProcess node({"node", clientScript, plan.dump()});
    std::string output = node.readAll();
    EXPECT_EQ(node.wait(), 0) << output;
    return Json::parse(output);
}

class OfficialClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(nodeDir + "/node_modules/@modelcontextprotocol/sdk"))
            FAIL() << "The MCP client from npm is missing: run scripts/setup.";
    }
};

} // namespace

TEST(MCPStdio, RawLines) {
    StandInAutomationServer server;
    server.setReply("/status", {200, R"({"ok":true,"path":"/v1/feed"})"});
    ChildProcess mcp({TARDIGON_MCP_PATH}, {portVariable(server.port())});
    mcp.write("\n"
              "\r\n"
              " \n"
              "not json\n"
              "[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]\n"
              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"resources/list\"}\r\n"
              "{\"jsonrpc\":\"2.0\",\"id\":\"s-1\",\"method\":\"tools/call\","
              "\"params\":{\"name\":\"no_such_tool\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"initialize\","
              "\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"tools/call\","
              "\"params\":{\"name\":\"status\"}}\n");
    // Answers come as the requests arrive, before the input ends.
    const std::string parseError =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
    EXPECT_EQ(mcp.readLine(), parseError);
    mcp.closeInput();

    std::vector<std::string> lines;
    while (auto line = mcp.readLine())
        lines.push_back(*line);
    EXPECT_EQ(mcp.wait(), 0);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], parseError);
    EXPECT_EQ(lines[1], parseError);
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,)"
                        R"("message":"Method not found: resources/list"}})");
    EXPECT_EQ(lines[3],
              R"({"jsonrpc":"2.0","id":"s-1","error":{"code":-32602,"message":"Unknown tool."}})");
    Json initialize = Json::parse(lines[4]);
    EXPECT_EQ(initialize["id"], 7);
    EXPECT_EQ(initialize["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":null,"result":{}})");
    EXPECT_EQ(lines[6], R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text",)"
                        R"("text":"{\"ok\":true,\"path\":\"/v1/feed\"}"}],"isError":false}})");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/status");
}

TEST_F(OfficialClient, ListsAndCallsEveryTool) {
    StandInAutomationServer server;
    server.setReply("/mock-endpoint", {403, R"({"ok":false,"error":"Automation is off"})"});
    server.setReply("/requests", {200, R"({"ok":true,"requests":[{"url":"https://a.b/c"}]})"});
    const Json calls = Json::parse(R"([
        {"name":"list_targets","arguments":{}},
        {"name":"status","arguments":{}},
        {"name":"set_network","arguments":{"app":"Safari","preset":"3G","hosts_mode":"except",
                                           "loss":2.5,"down":780}},
        {"name":"reset_network","arguments":{"app":"com.me.MyApp","simulator":"booted"}},
        {"name":"stop_watching","arguments":{"app":"com.me.MyApp"}},
        {"name":"relaunch_app","arguments":{"app":"com.me.MyApp","simulator":"iPhone 15"}},
        {"name":"get_requests","arguments":{"app":"*","simulator":"booted","limit":5,
                                            "include_bodies":true,"filter":"status:4xx"}},
        {"name":"fail_endpoint","arguments":{"app":"x","simulator":"any","pattern":"/v1/feed",
                                             "kind":"status","value":503}},
        {"name":"mock_endpoint","arguments":{"app":"x","simulator":"any","pattern":"/v1/user",
                                             "body":"{\"name\":\"Ann\"}",
                                             "content_type":"application/json"}},
        {"name":"clear_endpoints","arguments":{"app":"x"}}
    ])");
    Json out = runOfficialClient(server.port(), calls);

    EXPECT_EQ(out["server"], Json::parse(R"({"name":"tardigon","version":"1.0.0"})"));
    EXPECT_EQ(out["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
    EXPECT_EQ(out["instructions"], std::string(instructions));

    ASSERT_EQ(out["tools"].size(), tools().size());
    for (std::size_t i = 0; i < tools().size(); ++i) {
        const Tool& tool = tools()[i];
        const Json& listed = out["tools"][i];
        EXPECT_EQ(listed["name"], tool.name);
        EXPECT_EQ(listed["description"], tool.description);
        EXPECT_EQ(listed["inputSchema"]["type"], "object");
        EXPECT_EQ(listed["inputSchema"]["properties"], tool.properties) << tool.name;
        EXPECT_EQ(listed["inputSchema"]["required"], Json(tool.required)) << tool.name;
    }

    const std::vector<std::string> paths = {
        "/targets",  "/status",   "/set",           "/reset",         "/stop",
        "/relaunch", "/requests", "/fail-endpoint", "/mock-endpoint", "/clear-endpoints"};
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), paths.size());
    ASSERT_EQ(out["results"].size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, paths[i]);
        EXPECT_EQ(requests[i].headers["x-tardigon"], "mcp");
        EXPECT_EQ(requests[i].headers["content-type"], "application/json");
        EXPECT_EQ(Json::parse(requests[i].body), calls[i]["arguments"]) << paths[i];
        const Json& result = out["results"][i];
        EXPECT_EQ(result["isError"], paths[i] == "/mock-endpoint") << paths[i];
        ASSERT_EQ(result["content"].size(), 1u);
        EXPECT_EQ(result["content"][0]["type"], "text");
    }
    // JSON types and underscores arrive as the agent wrote them.
    EXPECT_EQ(requests[2].body,
              R"({"app":"Safari","preset":"3G","hosts_mode":"except","loss":2.5,"down":780})");
    EXPECT_EQ(out["results"][0]["content"][0]["text"], R"({"ok":true})");
    EXPECT_EQ(out["results"][6]["content"][0]["text"],
              R"({"ok":true,"requests":[{"url":"https://a.b/c"}]})");
    EXPECT_EQ(out["results"][8]["content"][0]["text"],
              R"({"ok":false,"error":"Automation is off"})");
}

TEST_F(OfficialClient, NoListenerIsAnErrorResult) {
    RefusingLoopbackPort refusing;
    const int port = refusing.port();
    Json out = runOfficialClient(port, Json::parse(R"([{"name":"status","arguments":{}}])"));
    const Json& result = out["results"][0];
    EXPECT_EQ(result["isError"], true);
    const std::string text = result["content"][0]["text"];
    EXPECT_TRUE(text.starts_with("Couldn't reach Tardigon on 127.0.0.1:" + std::to_string(port) +
                                 ". Open the app and turn on Allow Automation (its tray icon or "
                                 "its window's Tardigon menu \u203A Automation). "))
        << text;
}
