#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "AutomationClient.h"
#include "model/Coding.h"

namespace tardigon {

inline constexpr std::string_view serverName = "tardigon";
inline constexpr std::string_view serverVersion = "1.0.0";
inline constexpr std::string_view defaultProtocolVersion = "2025-06-18";

// The JSON-RPC side of the MCP server: requests in, replies out, with no I/O of its own so it
// can be driven line by line. Tool calls go to the automation call it is given.
class MCPServer {
public:
    using AutomationCall =
        std::function<CallResult(const std::string& command, const Json& arguments)>;

    explicit MCPServer(AutomationCall call);

    // One input line without its line end; the reply line without its line feed, if any.
    std::optional<std::string> handleLine(std::string_view line);

    // One request object; its reply, if it gets one.
    std::optional<Json> handle(const Json& request);

    static Json reply(const Json& id, Json result);
    static Json reply(const Json& id, int errorCode, std::string_view message);
    // The reply as one compact line with slashes unescaped; none when it cannot be written.
    static std::optional<std::string> send(const Json& message);

private:
    Json callTool(const Json& id, const Json& params);

    AutomationCall call_;
};

} // namespace tardigon
