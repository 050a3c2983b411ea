#include "inspection/TrafficInspector.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <arpa/inet.h>

#include "inspection/ByteReader.h"
#include "inspection/TextScan.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

constexpr std::uint8_t serverHelloType = 2;
constexpr std::uint64_t alpnExtension = 16;
constexpr std::uint64_t supportedVersionsExtension = 43;

constexpr std::array<std::string_view, 8> requestMethods = {
    "GET", "POST", "PUT", "HEAD", "DELETE", "PATCH", "OPTIONS", "CONNECT"};
constexpr std::string_view httpVersionPrefix = "HTTP/";
constexpr std::size_t maximumTargetCharacters = 500;

// The longest name DNS allows, counting label lengths and the final zero.
constexpr int maximumNameOctets = 255;
constexpr int maximumPointerJumps = 16;

// Dotted decimal, as inet_ntop writes it, without going through the C library's formatting.
std::string ipv4Text(std::span<const std::uint8_t> address) {
    char text[16];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0)
            text[n++] = '.';
        unsigned value = address[i];
        if (value >= 100)
            text[n++] = static_cast<char>('0' + value / 100);
        if (value >= 10)
            text[n++] = static_cast<char>('0' + value / 10 % 10);
        text[n++] = static_cast<char>('0' + value % 10);
    }
    return std::string(text, n);
}

bool skip(ByteReader& reader, std::int64_t count) {
    if (!reader.fits(count))
        return false;
    reader.offset += count;
    return true;
}

// The first record of a TLS handshake stream, positioned after the 4-byte handshake header.
enum class Framing { ready, needMoreData, none };
Framing frameHandshake(std::span<const std::uint8_t> input, std::uint8_t handshakeType,
                       ByteReader& reader) {
    auto b = input.first(std::min(input.size(), TrafficInspector::maximumLength));
    if (b.empty())
        return Framing::needMoreData;
    if (b[0] != tlsHandshakeRecord)
        return Framing::none;
    if (b.size() <= 4)
        return Framing::needMoreData;
    std::int64_t length = bits16(b, 3);
    std::int64_t recordEnd = 5 + length;
    if (static_cast<std::int64_t>(b.size()) < recordEnd)
        return b.size() == TrafficInspector::maximumLength ? Framing::none : Framing::needMoreData;
    if (length < 4 || b[5] != handshakeType)
        return Framing::none;
    reader = ByteReader{b, 9, recordEnd};
    return Framing::ready;
}

template <class T> TrafficInspector::Result<T> unframed(Framing framing) {
    return framing == Framing::needMoreData ? TrafficInspector::Result<T>::needMoreData()
                                            : TrafficInspector::Result<T>::none();
}

// The first line of an HTTP/1.x message, when its CR LF has arrived within the line cap.
TrafficInspector::Result<std::string> firstLine(std::span<const std::uint8_t> bytes) {
    using R = TrafficInspector::Result<std::string>;
    auto window = bytes.first(std::min(bytes.size(), TrafficInspector::maximumLineLength));
    auto end = findBytes(window, "\r\n");
    if (!end)
        return window.size() == TrafficInspector::maximumLineLength ? R::none() : R::needMoreData();
    return R::found(replacingInvalidUTF8(asText(window.first(*end))));
}

} // namespace

template <class Handler>
void TrafficInspector::forEachExtension(ByteReader& reader, Handler&& handler) {
    auto extensionsLength = reader.readInteger(2);
    if (!extensionsLength)
        return;
    std::int64_t extEnd =
        std::min(reader.offset + static_cast<std::int64_t>(*extensionsLength), reader.end);
    std::int64_t pos = reader.offset;
    while (pos + 4 <= extEnd) {
        std::uint64_t type = static_cast<std::uint64_t>(bits16(reader.bytes, pos));
        std::int64_t next = pos + 4 + bits16(reader.bytes, pos + 2);
        // An extension running past the list is handed over cut, and the loop then ends.
        handler(type, ByteReader{reader.bytes, pos + 4, std::min(extEnd, next)});
        pos = next;
        reader.offset = next;
    }
}

std::vector<std::string> TrafficInspector::alpnProtocols(ByteReader data) {
    std::vector<std::string> names;
    auto listLength = data.readInteger(2);
    if (!listLength)
        return names;
    std::int64_t listEnd = std::min(data.offset + static_cast<std::int64_t>(*listLength), data.end);
    while (data.offset < listEnd) {
        auto length = data.readInteger(1);
        if (!length)
            break;
        auto name = data.readASCII(static_cast<std::int64_t>(*length));
        if (!name)
            break;
        names.push_back(std::move(*name));
    }
    return names;
}

std::string TrafficInspector::tlsVersionName(std::uint64_t version) {
    switch (version) {
    case 0x0301:
        return "TLS 1.0";
    case 0x0302:
        return "TLS 1.1";
    case 0x0303:
        return "TLS 1.2";
    case 0x0304:
        return "TLS 1.3";
    default: {
        char text[16];
        std::snprintf(text, sizeof text, "TLS 0x%04x", static_cast<unsigned>(version & 0xFFFF));
        return text;
    }
    }
}

TrafficInspector::Result<std::vector<std::string>>
TrafficInspector::offeredProtocols(std::span<const std::uint8_t> bytes) {
    using R = Result<std::vector<std::string>>;
    ByteReader reader;
    if (auto framing = frameHandshake(bytes, tlsClientHelloType, reader); framing != Framing::ready)
        return unframed<std::vector<std::string>>(framing);
    // Client version and random, then session id, cipher suites and compression methods.
    if (!skip(reader, 34) || !reader.skipField(1) || !reader.skipField(2) || !reader.skipField(1))
        return R::none();
    std::vector<std::string> protocols;
    forEachExtension(reader, [&](std::uint64_t type, ByteReader data) {
        if (type == alpnExtension)
            protocols = alpnProtocols(data); // the last ALPN extension decides
    });
    return R::found(std::move(protocols));
}

TrafficInspector::Result<TrafficInspector::ServerHello>
TrafficInspector::serverHello(std::span<const std::uint8_t> bytes) {
    using R = Result<ServerHello>;
    ByteReader reader;
    if (auto framing = frameHandshake(bytes, serverHelloType, reader); framing != Framing::ready)
        return unframed<ServerHello>(framing);
    auto legacyVersion = reader.readInteger(2);
    if (!legacyVersion || !skip(reader, 32) || !reader.skipField(1) || !skip(reader, 3))
        return R::none();
    std::uint64_t version = *legacyVersion;
    std::optional<std::string> protocol;
    forEachExtension(reader, [&](std::uint64_t type, ByteReader data) {
        if (type == supportedVersionsExtension) {
            if (auto chosen = data.readInteger(2))
                version = *chosen;
        } else if (type == alpnExtension) {
            auto names = alpnProtocols(data);
            protocol = names.empty() ? std::nullopt : std::optional(std::move(names.front()));
        }
    });
    return R::found(ServerHello{tlsVersionName(version), std::move(protocol)});
}

TrafficInspector::Result<std::string>
TrafficInspector::httpRequest(std::span<const std::uint8_t> bytes) {
    using R = Result<std::string>;
    if (bytes.empty())
        return R::needMoreData();
    bool plausible = std::any_of(requestMethods.begin(), requestMethods.end(), [&](auto method) {
        char spaced[16];
        method.copy(spaced, method.size());
        spaced[method.size()] = ' ';
        return startsLike(bytes, std::string_view(spaced, method.size() + 1), method.size());
    });
    if (!plausible)
        return R::none();
    auto first = firstLine(bytes);
    if (first.kind != R::Kind::found)
        return first;
    const std::string& line = *first.value;

    // Pieces between runs of spaces: method, target, version.
    std::array<std::string_view, 3> pieces;
    std::size_t count = 0;
    std::string_view rest = line;
    for (;;) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto end = std::min(rest.find(' '), rest.size());
        if (count == pieces.size())
            return R::none();
        pieces[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (count != 3 || !pieces[2].starts_with(httpVersionPrefix) ||
        std::find(requestMethods.begin(), requestMethods.end(), pieces[0]) == requestMethods.end())
        return R::none();
    std::string result(pieces[0]);
    result += ' ';
    result += prefixCharacters(pieces[1], maximumTargetCharacters);
    return R::found(std::move(result));
}

TrafficInspector::Result<std::string>
TrafficInspector::httpStatus(std::span<const std::uint8_t> bytes) {
    using R = Result<std::string>;
    if (bytes.empty())
        return R::needMoreData();
    if (!startsLike(bytes, httpVersionPrefix, httpVersionPrefix.size()))
        return R::none();
    auto first = firstLine(bytes);
    if (first.kind != R::Kind::found)
        return first;
    const std::string& line = *first.value;
    auto space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 == line.size() ||
        !line.starts_with(httpVersionPrefix))
        return R::none();
    return R::found(line.substr(space + 1));
}

std::string TrafficInspector::responseCodeName(unsigned code) {
    switch (code) {
    case 0:
        return "NOERROR";
    case 1:
        return "FORMERR";
    case 2:
        return "SERVFAIL";
    case 3:
        return "NXDOMAIN";
    case 5:
        return "REFUSED";
    default:
        return "RCODE" + std::to_string(code);
    }
}

std::string TrafficInspector::recordTypeName(std::uint64_t type) {
    switch (type) {
    case 1:
        return "A";
    case 5:
        return "CNAME";
    case 12:
        return "PTR";
    case 16:
        return "TXT";
    case 28:
        return "AAAA";
    case 33:
        return "SRV";
    case 64:
        return "SVCB";
    case 65:
        return "HTTPS";
    default:
        return "TYPE" + std::to_string(type);
    }
}

std::string TrafficInspector::ipv6Text(std::span<const std::uint8_t> address) {
    char text[46];
    if (address.size() != 16 || !inet_ntop(AF_INET6, address.data(), text, sizeof text))
        return {};
    return text;
}

bool TrafficInspector::readName(std::span<const std::uint8_t> message, ByteReader& reader,
                                std::string* text) {
    auto size = static_cast<std::int64_t>(message.size());
    // Where the labels are; the text is made only once the whole name has read well.
    struct Label {
        std::int64_t start;
        std::int64_t length;
    };
    std::array<Label, maximumNameOctets / 2> labels;
    std::size_t labelCount = 0;
    int octets = 1; // the final zero
    int jumps = 0;
    std::optional<std::int64_t> resume;
    std::int64_t p = reader.offset;
    for (;;) {
        if (p < 0 || p >= size)
            return false;
        std::uint8_t n = message[static_cast<std::size_t>(p)];
        if (n == 0) {
            ++p;
            break;
        }
        if ((n & 0xC0) == 0xC0) {
            if (p + 1 >= size || jumps >= maximumPointerJumps)
                return false;
            if (!resume)
                resume = p + 2;
            p = (n & 0x3F) * 256 + message[static_cast<std::size_t>(p) + 1];
            ++jumps;
            continue;
        }
        // The patterns 01 and 10 in the top bits count as plain lengths.
        if (p + 1 + n > size)
            return false;
        octets += 1 + n;
        // No real name is longer; stopping here bounds the work a hostile message can ask for.
        if (octets > maximumNameOctets)
            return false;
        labels[labelCount++] = {p + 1, n};
        p += 1 + n;
    }
    std::int64_t after = resume ? *resume : p;
    if (after > reader.end)
        return false;
    reader.offset = after;
    if (text) {
        std::string raw;
        for (std::size_t i = 0; i < labelCount; ++i) {
            if (i > 0)
                raw += '.';
            raw += asText(message.subspan(static_cast<std::size_t>(labels[i].start),
                                          static_cast<std::size_t>(labels[i].length)));
        }
        *text = lowercasedText(std::move(raw));
    }
    return true;
}

std::optional<TrafficInspector::DNSMessage>
TrafficInspector::dnsMessage(std::span<const std::uint8_t> bytes) {
    ByteReader reader{bytes, 0, static_cast<std::int64_t>(bytes.size())};
    auto id = reader.readInteger(2);
    auto flags = reader.readInteger(2);
    auto questions = reader.readInteger(2);
    auto answers = reader.readInteger(2);
    if (!id || !flags || !questions || !answers || !skip(reader, 4))
        return std::nullopt;

    DNSMessage message;
    message.id = static_cast<int>(*id);
    message.isResponse = (*flags & 0x8000) != 0;
    message.responseCode = responseCodeName(static_cast<unsigned>(*flags & 0x0F));

    for (std::uint64_t i = 0; i < *questions; ++i) {
        std::string name;
        if (!readName(bytes, reader, i == 0 ? &name : nullptr))
            return std::nullopt;
        auto type = reader.readInteger(2);
        if (!type || !skip(reader, 2))
            return std::nullopt;
        if (i == 0) {
            message.questionName = name.empty() ? "." : std::move(name);
            message.questionType = recordTypeName(*type);
        }
    }

    // Each answer takes at least 11 bytes, so the message bounds what to reserve.
    message.answers.reserve(std::min<std::uint64_t>(*answers, (bytes.size() - reader.offset) / 11));
    for (std::uint64_t i = 0; i < *answers; ++i) {
        if (!readName(bytes, reader, nullptr))
            break;
        auto type = reader.readInteger(2);
        if (!type || !skip(reader, 6))
            break;
        auto length = reader.readInteger(2);
        if (!length || !reader.fits(static_cast<std::int64_t>(*length)))
            break;
        std::int64_t dataStart = reader.offset;
        std::int64_t dataEnd = dataStart + static_cast<std::int64_t>(*length);
        auto data =
            bytes.subspan(static_cast<std::size_t>(dataStart), static_cast<std::size_t>(*length));
        if (*type == 1 && *length == 4) {
            message.answers.push_back(ipv4Text(data));
        } else if (*type == 28 && *length == 16) {
            message.answers.push_back(ipv6Text(data));
        } else if (*type == 5) {
            // Pointers may lead anywhere in the message, but the name must end within the data.
            ByteReader cname{bytes, dataStart, dataEnd};
            std::string name;
            if (readName(bytes, cname, &name))
                message.answers.push_back(std::move(name));
        }
        reader.offset = dataEnd;
    }
    return message;
}

} // namespace tardigon
