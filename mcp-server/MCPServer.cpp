#include "MCPServer.h"

#include <utility>

#include "Tools.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

std::optional<Json> parseObjectLine(std::string_view line) {
    try {
        // Bytes that are not UTF-8 are repaired, as a line read as text would be. parseJSON keeps
        // the members' order (arguments are passed on as written) in time that grows with the
        // line, and refuses input nested deeper than 512 rather than risking the stack when a
        // reply echoes it.
        Json value = parseJSON(replacingInvalidUTF8(line));
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

Json toolList() {
    Json list = Json::array();
    for (const Tool& tool : tools()) {
        Json schema = Json::object();
        schema["type"] = "object";
        schema["properties"] = tool.properties;
        schema["required"] = tool.required;
        Json entry = Json::object();
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["inputSchema"] = std::move(schema);
        list.push_back(std::move(entry));
    }
    Json result = Json::object();
    result["tools"] = std::move(list);
    return result;
}

Json initializeResult(const Json& params) {
    auto version = params.find("protocolVersion");
    Json result = Json::object();
    result["protocolVersion"] =
        version != params.end() && version->is_string() ? *version : Json(defaultProtocolVersion);
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", serverName}, {"version", serverVersion}};
    result["instructions"] = instructions;
    return result;
}

} // namespace

MCPServer::MCPServer(AutomationCall call) : call_(std::move(call)) {}

std::optional<std::string> MCPServer::handleLine(std::string_view line) {
    if (line.empty())
        return std::nullopt;
    std::optional<Json> request = parseObjectLine(line);
    if (!request)
        return send(reply(nullptr, -32700, "Parse error"));
    std::optional<Json> answer = handle(*request);
    if (!answer)
        return std::nullopt;
    return send(*answer);
}

std::optional<Json> MCPServer::handle(const Json& request) {
    if (request.empty())
        return std::nullopt;
    auto methodEntry = request.find("method");
    std::string method = methodEntry != request.end() && methodEntry->is_string()
                             ? methodEntry->get<std::string>()
                             : std::string();
    auto idEntry = request.find("id");
    if (idEntry == request.end())
        return std::nullopt; // a notification: never answered
    const Json& id = *idEntry;
    auto paramsEntry = request.find("params");
    const Json params =
        paramsEntry != request.end() && paramsEntry->is_object() ? *paramsEntry : Json::object();

    if (method == "initialize")
        return reply(id, initializeResult(params));
    if (method == "ping")
        return reply(id, Json::object());
    if (method == "tools/list")
        return reply(id, toolList());
    if (method == "tools/call")
        return callTool(id, params);
    return reply(id, -32601, "Method not found: " + method);
}

Json MCPServer::callTool(const Json& id, const Json& params) {
    auto nameEntry = params.find("name");
    const Tool* tool = nullptr;
    if (nameEntry != params.end() && nameEntry->is_string()) {
        for (const Tool& candidate : tools()) {
            if (candidate.name == nameEntry->get_ref<const std::string&>()) {
                tool = &candidate;
                break;
            }
        }
    }
    if (!tool)
        return reply(id, -32602, "Unknown tool.");

    auto argumentsEntry = params.find("arguments");
    Json arguments = argumentsEntry != params.end() && argumentsEntry->is_object() ? *argumentsEntry
                                                                                   : Json::object();
    for (const auto& [key, value] : tool->fixed.items())
        arguments[key] = value;

    CallResult outcome = call_(tool->command, arguments);
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", std::move(outcome.text)}});
    Json result = Json::object();
    result["content"] = std::move(content);
    result["isError"] = outcome.isError;
    return reply(id, std::move(result));
}

Json MCPServer::reply(const Json& id, Json result) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

Json MCPServer::reply(const Json& id, int errorCode, std::string_view message) {
    Json error = Json::object();
    error["code"] = errorCode;
    error["message"] = message;
    Json envelope = Json::object();
    envelope["jsonrpc"] = "2.0";
    envelope["id"] = id;
    envelope["error"] = std::move(error);
    return envelope;
}

std::optional<std::string> MCPServer::send(const Json& message) {
    try {
        return encodeJSONText(message);
    } catch (const EncodingError&) {
        return std::nullopt;
    }
}

} // namespace tardigon
