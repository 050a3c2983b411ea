#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/Coding.h"

namespace tardigon {

// One MCP tool: what the agent sees, and the automation command a call of it becomes.
struct Tool {
    std::string name;
    std::string command;
    std::string description;
    Json properties = Json::object(); // property name to its schema object, in schema order
    std::vector<std::string> required;
    Json fixed = Json::object(); // arguments always sent, replacing the agent's

    bool operator==(const Tool&) const = default;
};

// The ten tools, in the order "tools/list" shows them.
const std::vector<Tool>& tools();

// The text an agent receives on "initialize".
extern const std::string_view instructions;

} // namespace tardigon
