#include "model/URLComponents.h"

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
    std::string path;
    if (uri.absolutePath || (uri.hostText.first && uri.pathHead))
        path.push_back('/');
    for (auto* segment = uri.pathHead; segment; segment = segment->next) {
        if (segment != uri.pathHead)
            path.push_back('/');
        if (segment->text.first)
            path.append(segment->text.first, segment->text.afterLast);
    }
    url.path = std::move(path);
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

std::string uriText(std::string_view url) {
    auto isHex = [](char c) { return hexDigitValue(c) >= 0; };
    auto escaped = [&](std::size_t i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        if (byte <= 0x20 || byte >= 0x7F)
            return true;
        switch (byte) {
        case '<':
        case '>':
        case '"':
        case '{':
        case '}':
        case '|':
        case '\\':
        case '^':
        case '`':
            return true;
        case '%':
            return i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]);
        default:
            return false;
        }
    };
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (!escaped(i)) {
            out.push_back(url[i]);
            continue;
        }
        static constexpr char hex[] = "0123456789ABCDEF";
        const auto byte = static_cast<unsigned char>(url[i]);
        out.push_back('%');
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
    }
    return out;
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
