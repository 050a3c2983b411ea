#pragma once

#include <optional>
#include <string_view>

#include "ProbeEvent.h"

namespace tardigon {

// Follows the header lines that libcurl hands to a header callback, one call per line, across
// every response of a transfer: informational heads (1xx) are skipped, and the status line of a
// final response that follows another final response marks the next hop of a redirect that
// libcurl followed by itself.
class ResponseHeadTracker {
public:
    // Whether `line` begins the response of a new hop; ask before `feed`.
    bool beginsNextHop(std::string_view line) const;
    void feed(std::string_view line);
    // Forget the previous hop's head (after it was reported).
    void reset();

    std::optional<int> status() const { return status_; }
    const HeaderFields& headers() const { return headers_; }

    // The status code of an HTTP status line ("HTTP/1.1 301 Moved", "HTTP/2 200"), else nothing.
    static std::optional<int> statusOfLine(std::string_view line);

private:
    std::optional<int> status_;
    HeaderFields headers_;
    bool informational_ = false; // inside a 1xx head, whose fields are not the response's
};

} // namespace tardigon
