#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// The parts of a URL as written (percent escapes kept), read strictly by RFC 3986.
struct URLComponents {
    std::string scheme;
    std::optional<std::string> host; // absent when the URL has no authority or an empty host
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<URLComponents> parse(std::string_view text);
};

// Percent escapes decoded; nothing when an escape is broken or the bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace tardigon
