#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// The reporter's own HTTP/1.1 to the probe server: one request per connection, so the probe
// never needs the app's libcurl for itself.

// The request bytes: GET without a body, POST with a JSON body.
std::string reportRequest(std::string_view method, std::string_view target, int port,
                          const std::string* jsonBody);

// A query value percent-encoded: everything but unreserved characters.
std::string percentEncoded(std::string_view text);

struct ReportReply {
    long status = 0;
    std::string body;
};

// Reads a reply from the bytes received so far. Nothing while more is needed; `closed` says the
// server has closed, so a reply without Content-Length ends there. A reply that cannot be read
// (no status line, a chunked or malformed body, a body over `bodyLimit`) is an error.
struct ReplyProgress {
    enum class State { needMore, done, error } state = State::needMore;
    ReportReply reply;
};
ReplyProgress readReportReply(std::string_view bytes, bool closed, std::size_t bodyLimit);

} // namespace tardigon
