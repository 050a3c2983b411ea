#include "daemon/ControlRequest.h"

namespace tardigon {

std::optional<Json> parseControlRequest(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.remove_suffix(1);
    if (line.empty())
        return std::nullopt;
    Json request = parseJSON(line);
    if (!request.is_object())
        throw Error("A request must be a JSON object.");
    return request;
}

std::string controlAnswerLine(const Json& id, const Json& reply) {
    Json ordered = Json::object();
    ordered["id"] = id;
    if (reply.is_object())
        for (auto& [key, value] : reply.items())
            if (key != "id")
                ordered[key] = value;
    return encodeJSONText(ordered) + "\n";
}

} // namespace tardigon
