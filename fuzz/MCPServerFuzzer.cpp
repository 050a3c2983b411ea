// Input: lines for the MCP server's standard input. Every line must be answered with nothing or
// with one JSON-RPC reply object on one line; tool calls never leave the process here.

#include <cstdlib>
#include <string>
#include <string_view>

#include "MCPServer.h"

using namespace tardigon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MCPServer server([](const std::string& command, const Json& arguments) {
        return CallResult{command + " " + arguments.dump(), command.size() % 2 == 0};
    });
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        auto reply = server.handleLine(line);
        if (!reply)
            continue;
        if (reply->find('\n') != std::string::npos)
            std::abort();
        Json answer = Json::parse(*reply); // throws, and so fails, when it is not JSON
        if (!answer.is_object() || answer["jsonrpc"] != "2.0" || !answer.contains("id") ||
            answer.contains("result") == answer.contains("error"))
            std::abort();
    }
    return 0;
}
