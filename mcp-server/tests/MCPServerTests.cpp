#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MCPServer.h"
#include "Tools.h"

using namespace tardigon;

namespace {

struct Call {
    std::string command;
    Json arguments;
};

// A server whose automation calls are recorded and answered with `outcome`.
struct Fixture {
    std::vector<Call> calls;
    CallResult outcome{R"({"ok":true,"url":"http://127.0.0.1/v1"})", false};
    MCPServer server{[this](const std::string& command, const Json& arguments) {
        calls.push_back({command, arguments});
        return outcome;
    }};

    Json answer(std::string_view line) {
        auto reply = server.handleLine(line);
        if (!reply)
            return nullptr;
        EXPECT_EQ(reply->find('\n'), std::string::npos) << *reply;
        return Json::parse(*reply);
    }
};

const Json parseError =
    Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");

} // namespace

TEST(MCPServer, LinesThatAreNotOneObjectGetTheParseError) {
    Fixture f;
    for (const char* line : {" ", "not json", "[]", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                             "42", "\"text\"", "{\"id\":1,", "{} {}", "{\"a\":1}x"})
        EXPECT_EQ(f.answer(line), parseError) << line;
    // Nesting no reply could echo without risking the stack.
    std::string deep = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
    EXPECT_EQ(f.answer(deep), parseError);
}

TEST(MCPServer, SilentInputs) {
    Fixture f;
    for (const char* line :
         {"", "{}", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"status"}})",
          R"({"jsonrpc":"2.0","method":"no/such/method"})"})
        EXPECT_FALSE(f.server.handleLine(line).has_value()) << line;
    EXPECT_TRUE(f.calls.empty()) << "a notification must not reach the automation endpoint";
}

TEST(MCPServer, IdsComeBackUnchanged) {
    Fixture f;
    for (const char* id : {"7", "\"abc/def\"", "null", "-3", "2.5", "{\"k\":[1]}"}) {
        Json reply = f.answer(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}");
        EXPECT_EQ(reply,
                  Json::parse(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})"))
            << id;
    }
    // Bytes that are not UTF-8 are repaired rather than refused.
    EXPECT_EQ(f.answer("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":\"a\xFF\"}")["id"],
              "a\uFFFD");
}

// The instructions an agent reads, each paragraph as the product states it.
const char* const instructionParagraphs[] = {
    R"(Tardigon slows down and breaks the network of individual apps on this computer: iOS Simulator apps and programs. Only the apps you target are affected, so your own connection, the terminal and test runners stay at full speed. Use it to test how an app copes with a slow or failing network, for example before or during end-to-end and UI tests.)",
    R"(Typical flow: list_targets to find the app's bundle ID and simulator; set_network with a preset like 3G or a failure like airplane; relaunch_app so every connection the app makes goes through the new conditions (needed the first time, and gives request monitoring); run the tests or use the app; get_requests to see what the app actually sent and got back; reset_network when done. fail_endpoint and mock_endpoint break or fake one endpoint while the rest works.)",
    R"(For simulator apps pass simulator: "booted" (the running simulator), a device name or a UDID. Leave simulator out for a program on this computer, named by its executable (like curl).)",
    R"(Airplane mode in an app started with request monitoring (a program started with the LD_PRELOAD line that Tardigon copies from "Add request monitoring to your run configuration…" under the program's rule or in the empty Request Inspector, or a simulator app launched with relaunch_app) acts like an offline device's, within about 2 seconds: its libcurl requests fail with CURLE_COULDNT_CONNECT ("Couldn't connect to server"), and GIO's network monitor reports the network unavailable and announces the change. A simulator app also gets an in-app notification "TardigonNetworkDidChange" (userInfo["offline"]: Bool).)",
};

TEST(MCPServer, Initialize) {
    Fixture f;
    Json named = f.answer(
        R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(named["id"], 7);
    EXPECT_EQ(named["result"]["protocolVersion"], "2024-11-05");

    for (const char* params : {"", R"(,"params":[1])", R"(,"params":{"protocolVersion":3})"}) {
        Json result = f.answer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize")") +
                               params + "}")["result"];
        EXPECT_EQ(result["protocolVersion"], "2025-06-18") << params;
        EXPECT_EQ(result["capabilities"], Json::parse(R"({"tools":{"listChanged":false}})"));
        EXPECT_EQ(result["serverInfo"], Json::parse(R"({"name":"tardigon","version":"1.0.0"})"));
        // Four paragraphs, one empty line between them, no line feed at the end.
        EXPECT_EQ(result["instructions"],
                  std::string(instructionParagraphs[0]) + "\n\n" + instructionParagraphs[1] +
                      "\n\n" + instructionParagraphs[2] + "\n\n" + instructionParagraphs[3]);
    }
}

TEST(MCPServer, UnknownMethods) {
    Fixture f;
    EXPECT_EQ(f.answer(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})"),
              Json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,)"
                          R"("message":"Method not found: resources/list"}})"));
    EXPECT_EQ(f.answer(R"({"jsonrpc":"2.0","id":"x","method":5})")["error"]["message"],
              "Method not found: ");
    EXPECT_EQ(f.answer(R"({"id":2})")["error"]["code"], -32601);
}

TEST(MCPServer, ToolListShowsTheTableInOrder) {
    Fixture f;
    Json list = f.answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
    std::vector<std::string> names;
    for (const Json& tool : list)
        names.push_back(tool["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"list_targets", "status", "set_network", "reset_network",
                                        "stop_watching", "relaunch_app", "get_requests",
                                        "fail_endpoint", "mock_endpoint", "clear_endpoints"}));
    for (int i : {0, 1})
        EXPECT_EQ(list[i]["inputSchema"],
                  Json::parse(R"({"type":"object","properties":{},"required":[]})"));

    const Json& set = list[2]["inputSchema"];
    std::vector<std::string> order;
    for (const auto& [name, schema] : set["properties"].items())
        order.push_back(name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"app", "simulator", "preset", "down", "up", "latency",
                                        "jitter", "loss", "failure", "percent", "after", "online",
                                        "offline", "hosts", "hosts_mode"}));
    EXPECT_EQ(set["required"], Json::parse(R"(["app"])"));
    EXPECT_EQ(set["properties"]["failure"]["enum"],
              Json::parse(R"(["none","airplane","refuse","timeout","drop","outages"])"));
    EXPECT_FALSE(set["properties"]["down"].contains("enum"));
    EXPECT_EQ(list[7]["inputSchema"]["required"],
              Json::parse(R"(["app","simulator","pattern","kind"])"));
    EXPECT_EQ(list[6]["inputSchema"]["properties"]["include_bodies"]["type"], "boolean");

    // Every tool's schema: an "app", known types, required names among its properties.
    for (const Json& tool : list) {
        const Json& schema = tool["inputSchema"];
        for (const Json& name : schema["required"])
            EXPECT_TRUE(schema["properties"].contains(name)) << tool["name"] << " " << name;
        for (const auto& [name, property] : schema["properties"].items()) {
            EXPECT_TRUE(property["type"] == "string" || property["type"] == "number" ||
                        property["type"] == "integer" || property["type"] == "boolean")
                << name;
            EXPECT_FALSE(property["description"].get<std::string>().empty()) << name;
        }
    }
}

TEST(MCPServer, ToolCallsBecomeAutomationCalls) {
    Fixture f;
    Json reply = f.answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":)"
                          R"("set_network","arguments":{"app":"Safari","preset":"3G"}}})");
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].command, "set");
    EXPECT_EQ(f.calls[0].arguments, Json::parse(R"({"app":"Safari","preset":"3G"})"));
    EXPECT_EQ(reply, Json::parse(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text",)"
                                 R"("text":"{\"ok\":true,\"url\":\"http://127.0.0.1/v1\"}"}],)"
                                 R"("isError":false}})"));
    // Slashes stay unescaped on the wire.
    EXPECT_NE(f.server
                  .handleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                              R"("params":{"name":"status"}})")
                  ->find("http://127.0.0.1/v1"),
              std::string::npos);

    // Arguments that are not an object are sent as an empty object; a failed call is a result.
    f.outcome = {"Couldn't reach Tardigon", true};
    reply = f.answer(R"({"jsonrpc":"2.0","id":4,"method":"tools/call",)"
                     R"("params":{"name":"fail_endpoint","arguments":[1]}})");
    EXPECT_EQ(f.calls.back().command, "fail-endpoint");
    EXPECT_EQ(f.calls.back().arguments, Json::object());
    EXPECT_EQ(reply["result"]["isError"], true);
    EXPECT_EQ(reply["result"]["content"][0]["text"], "Couldn't reach Tardigon");
}

TEST(MCPServer, UnknownToolsAreRefused) {
    Fixture f;
    for (const char* params : {"", R"(,"params":{})", R"(,"params":{"name":"nope"})",
                               R"(,"params":{"name":7})", R"(,"params":{"name":"Status"})",
                               R"(,"params":{"name":"set"})", R"(,"params":["status"])"})
        EXPECT_EQ(f.answer(std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call")") +
                           params + "}"),
                  Json::parse(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,)"
                              R"("message":"Unknown tool."}})"))
            << params;
    EXPECT_TRUE(f.calls.empty());
}

TEST(MCPServer, RepliesThatCannotBeWrittenAreDropped) {
    Json bad = MCPServer::reply(1, Json::object({{"text", std::string("\xFF")}}));
    EXPECT_FALSE(MCPServer::send(bad).has_value());
}
