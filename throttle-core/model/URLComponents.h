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

// The text as an RFC 3986 URI reference that strict parsers take. A text that is one already
// comes back byte for byte. Otherwise it is split into its parts as browsers split a URL (the
// query at the first "?", the fragment at the first "#", the user information up to the last "@"
// of the authority) and each byte that its part may not hold is written as its percent escape:
// controls, space, < > " { } | \ ^ `, each byte of a character beyond ASCII, "[" and "]" outside
// an IPv6 host, a second "#", an "@" or ":" of the user information or host that would end it,
// and a "%" that begins no escape. The zone of an IPv6 host ("%eth0") is left out: it names an
// interface of the recording computer only, and URI parsers of the web refuse it. Nothing when
// even so no URI comes out.
std::optional<std::string> uriReferenceText(std::string_view text);

// The URL as a URI (uriReferenceText); nothing when it has no scheme, so is no URL at all.
std::optional<std::string> uriText(std::string_view url);

// A reference such as an HTTP Location ("/next", "../b?page=2") as the absolute URI it names,
// resolved against `base`, a URI, by RFC 3986; a reference with a scheme is uriText of it.
// Nothing when either does not make a URI.
std::optional<std::string> resolvedURIText(std::string_view reference, std::string_view base);

} // namespace tardigon
