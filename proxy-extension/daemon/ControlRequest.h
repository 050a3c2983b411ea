#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/Coding.h"

namespace tardigon {

// One line of the control protocol, without its '\n'. Trailing '\r' and spaces are dropped; a
// line left empty is no request (nullopt). Anything else must be one JSON object; throws Error
// with the text to answer when it is not.
std::optional<Json> parseControlRequest(std::string_view line);

// The line (with its '\n') that answers a request: "id" first, repeating the request's id (null
// when it had none), then the reply's keys. Throws EncodingError when the reply cannot be written.
std::string controlAnswerLine(const Json& id, const Json& reply);

} // namespace tardigon
