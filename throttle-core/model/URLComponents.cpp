#include "model/URLComponents.h"

#include <algorithm>

#include <uriparser/Uri.h>

#include "model/Unicode.h"

namespace tardigon {

namespace {

std::optional<std::string> rangeText(const UriTextRangeA& range) {
    if (!range.first || !range.afterLast)
        return std::nullopt;
    return std::string(range.first, range.afterLast);
}

std::string decodedOrWritten(std::string_view text) {
    if (auto decoded = percentDecoded(text))
        return std::move(*decoded);
    return std::string(text);
}

std::string pathText(const UriUriA& uri) {
    std::string path;
    if (uri.absolutePath || (uri.hostText.first && uri.pathHead))
        path.push_back('/');
    for (auto* segment = uri.pathHead; segment; segment = segment->next) {
        if (segment != uri.pathHead)
            path.push_back('/');
        if (segment->text.first)
            path.append(segment->text.first, segment->text.afterLast);
    }
    return path;
}

// A text read strictly by RFC 3986, as a URI reference.
class StrictURI {
public:
    explicit StrictURI(std::string_view text) {
        const char* first = text.data() ? text.data() : "";
        const char* errorPosition = nullptr;
        valid_ =
            uriParseSingleUriExA(&uri_, first, first + text.size(), &errorPosition) == URI_SUCCESS;
    }
    ~StrictURI() {
        if (valid_)
            uriFreeUriMembersA(&uri_);
    }
    StrictURI(const StrictURI&) = delete;
    StrictURI& operator=(const StrictURI&) = delete;

    bool valid() const { return valid_; }
    bool hasScheme() const { return valid_ && uri_.scheme.first; }
    const UriUriA& uri() const { return uri_; }

private:
    UriUriA uri_{};
    bool valid_ = false;
};

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// The bytes every part of a URI holds as they are: RFC 3986's unreserved and sub-delims.
bool isUnreservedOrSubDelimiter(char c) {
    if (isAsciiLetter(c) || isAsciiDigit(c))
        return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The length of the text's scheme, before its ":"; 0 when it has none.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isAsciiLetter(text[0]))
        return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':')
            return i;
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

// Appends one part of a URI: its bytes that the part holds (those above and `alsoKept`, and
// whole escapes) as they are, every other one as its escape.
void appendURIPart(std::string& out, std::string_view part, std::string_view alsoKept) {
    for (std::size_t i = 0; i < part.size(); ++i) {
        const char c = part[i];
        const bool kept =
            c == '%' ? i + 2 < part.size() && hexDigitValue(part[i + 1]) >= 0 &&
                           hexDigitValue(part[i + 2]) >= 0
                     : isUnreservedOrSubDelimiter(c) || alsoKept.find(c) != std::string_view::npos;
        if (kept) {
            out.push_back(c);
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
    }
}

// An authority: user information up to its last "@", as browsers read it, then the host and a
// port of digits.
std::string authorityText(std::string_view authority) {
    std::string out;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        appendURIPart(out, authority.substr(0, at), ":");
        out.push_back('@');
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    if (auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos &&
        std::all_of(authority.begin() + colon + 1, authority.end(), isAsciiDigit)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view address = host.substr(1, host.size() - 2);
        address = address.substr(0, address.find('%'));
        std::string literal = "[" + std::string(address) + "]";
        if (StrictURI("//" + literal).valid()) {
            out += literal;
            out += port;
            return out;
        }
    }
    appendURIPart(out, host, "");
    out += port;
    return out;
}

// A URI, written back from its parts (as recomposing does, but with the host as written, where
// uriparser would write an IPv6 address in full).
std::string composedURIText(const UriUriA& uri) {
    std::string out;
    auto append = [&out](const UriTextRangeA& range) {
        if (range.first && range.afterLast)
            out.append(range.first, range.afterLast);
    };
    append(uri.scheme);
    if (uri.scheme.first)
        out.push_back(':');
    if (uri.hostText.first) {
        out += "//";
        if (uri.userInfo.first) {
            append(uri.userInfo);
            out.push_back('@');
        }
        const bool bracketed = uri.hostData.ip6 || uri.hostData.ipFuture.first;
        if (bracketed)
            out.push_back('[');
        append(uri.hostText);
        if (bracketed)
            out.push_back(']');
        if (uri.portText.first) {
            out.push_back(':');
            append(uri.portText);
        }
    }
    out += pathText(uri);
    if (uri.query.first) {
        out.push_back('?');
        append(uri.query);
    }
    if (uri.fragment.first) {
        out.push_back('#');
        append(uri.fragment);
    }
    return out;
}

} // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    UriUriA uri;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPosition) !=
        URI_SUCCESS)
        return std::nullopt;
    struct Release {
        UriUriA* uri;
        ~Release() { uriFreeUriMembersA(uri); }
    } release{&uri};

    URLComponents url;
    url.scheme = rangeText(uri.scheme).value_or("");
    url.host = rangeText(uri.hostText);
    if (url.host && url.host->empty())
        url.host.reset();
    url.port = rangeText(uri.portText);
    url.path = pathText(uri);
    url.query = rangeText(uri.query);
    url.fragment = rangeText(uri.fragment);
    return url;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        int high = hexDigitValue(text[i + 1]), low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!isValidUTF8(out))
        return std::nullopt;
    return out;
}

std::optional<std::string> uriReferenceText(std::string_view text) {
    if (StrictURI(text).valid())
        return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    const std::size_t scheme = schemeLength(text);
    if (scheme > 0)
        out.append(text.substr(0, scheme + 1));
    std::string_view rest = text.substr(scheme > 0 ? scheme + 1 : 0);
    std::optional<std::string_view> query, fragment;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        out += "//";
        out += authorityText(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (scheme == 0) {
        // Without a scheme, a ":" in the first segment would make one of it.
        const auto slash = rest.find('/');
        appendURIPart(out, rest.substr(0, slash), "@");
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    appendURIPart(out, rest, ":@/");
    if (query) {
        out.push_back('?');
        appendURIPart(out, *query, ":@/?");
    }
    if (fragment) {
        out.push_back('#');
        appendURIPart(out, *fragment, ":@/?");
    }
    if (!StrictURI(out).valid())
        return std::nullopt;
    return out;
}

std::optional<std::string> uriText(std::string_view url) {
    if (schemeLength(url) == 0)
        return std::nullopt;
    return uriReferenceText(url);
}

std::optional<std::string> resolvedURIText(std::string_view reference, std::string_view base) {
    auto written = uriReferenceText(reference);
    if (!written || schemeLength(*written) > 0)
        return written;
    const StrictURI relative(*written), absolute(base);
    if (!relative.valid() || !absolute.hasScheme())
        return std::nullopt;
    UriUriA resolved{};
    if (uriAddBaseUriExA(&resolved, &relative.uri(), &absolute.uri(), URI_RESOLVE_STRICTLY) !=
        URI_SUCCESS)
        return std::nullopt;
    std::string text = composedURIText(resolved);
    uriFreeUriMembersA(&resolved);
    return text;
}

std::vector<URLQueryItem> URLComponents::queryItems() const {
    std::vector<URLQueryItem> items;
    if (!query)
        return items;
    std::string_view rest = *query;
    for (;;) {
        auto end = rest.find('&');
        std::string_view item = rest.substr(0, end);
        if (!item.empty()) {
            auto equals = item.find('=');
            URLQueryItem parsed{decodedOrWritten(item.substr(0, equals)), std::nullopt};
            if (equals != std::string_view::npos)
                parsed.value = decodedOrWritten(item.substr(equals + 1));
            items.push_back(std::move(parsed));
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return items;
}

} // namespace tardigon
