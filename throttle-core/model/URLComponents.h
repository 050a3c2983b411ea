#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

// One item of a URL query: "b" alone has no value, "b=" an empty one.
struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;

    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// The parts of a URL as written (percent escapes kept), read strictly by RFC 3986.
struct URLComponents {
    std::string scheme;
    std::optional<std::string> host; // absent when the URL has no authority or an empty host
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<URLComponents> parse(std::string_view text);

    // The query split at "&" and at each item's first "=", percent escapes decoded ("+" stays a
    // plus); a name or value that does not decode stays as written. Empty items are skipped.
    std::vector<URLQueryItem> queryItems() const;

    friend bool operator==(const URLComponents&, const URLComponents&) = default;
};

// Percent escapes decoded; nothing when an escape is broken or the bytes are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);

// The URL as a URI, as browsers write one: every byte that no part of a URI may hold (controls,
// space, < > " { } | \ ^ `, and each byte of a character beyond ASCII) as its percent escape, and
// a "%" that begins no escape as "%25". A URL that is a URI already comes back byte for byte.
std::string uriText(std::string_view url);

} // namespace tardigon
