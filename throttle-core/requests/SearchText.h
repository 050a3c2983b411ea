#pragma once

#include <optional>
#include <string>

#include "model/ConnectionInfo.h"
#include "requests/RequestEvent.h"

// The texts that search terms look into, shared by the matchers and the request index.
namespace tardigon::search_text {

// "Name: value" per header, request headers first, joined by line feeds (not lowercased).
std::string headerLines(const RequestEvent& request);
// The request body and then the response body, each when it is Base64 of UTF-8 text.
std::string bodyTexts(const RequestEvent& request);
// Everything a plain word is matched against, lowercased.
std::string ofRequest(const RequestEvent& request, const std::optional<std::string>& appName);
std::string ofConnection(const ConnectionInfo& connection);

} // namespace tardigon::search_text
