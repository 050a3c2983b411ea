#pragma once

#include <cstdint>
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

// A request's search text without its app's name, which only the device catalog knows and which
// may change: made once per request, on any thread. ofRequest(request, appName) is this text
// with appLine(script, appName) in its empty fourth line.
struct WithoutAppName {
    // Of the text before lowercasing, which decides how all of it is lowercased.
    enum class Script : std::uint8_t { ascii, unicode, broken };
    std::string text;
    Script script = Script::ascii;
};
WithoutAppName ofRequestWithoutAppName(const RequestEvent& request);
// The app line as ofRequest lowercases it beside a text of `script`; none when a name that is
// not valid UTF-8 would change how the rest of the text is lowercased.
std::optional<std::string> appLine(WithoutAppName::Script script,
                                   const std::optional<std::string>& appName);

std::string ofConnection(const ConnectionInfo& connection);

} // namespace tardigon::search_text
