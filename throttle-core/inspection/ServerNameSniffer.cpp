#include "inspection/ServerNameSniffer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>

#include "inspection/ByteReader.h"
#include "inspection/TextScan.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

constexpr std::array<std::string_view, 8> requestLineStarts = {
    "GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "PATCH ", "OPTIONS ", "CONNECT "};

} // namespace

ServerNameSniffer::Result ServerNameSniffer::serverName(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return Result::needMoreData();
    return bytes[0] == tlsHandshakeRecord ? clientHelloServerName(bytes) : hostHeader(bytes);
}

ServerNameSniffer::Result
ServerNameSniffer::clientHelloServerName(std::span<const std::uint8_t> input) {
    auto b = input.first(std::min(input.size(), maximumLength));
    auto count = static_cast<std::int64_t>(b.size());
    if (count < 5)
        return Result::needMoreData();
    std::int64_t length = bits16(b, 3);
    std::int64_t recordEnd = 5 + length;
    if (count < recordEnd)
        return b.size() == maximumLength ? Result::none() : Result::needMoreData();
    if (length < 38 || b[5] != tlsClientHelloType)
        return Result::none();

    // Past the record header, handshake type and length, client version and random.
    ByteReader reader{b, 43, recordEnd};
    if (!reader.skipField(1) || !reader.skipField(2) || !reader.skipField(1))
        return Result::none();
    auto extensionsLength = reader.readInteger(2);
    if (!extensionsLength)
        return Result::none();
    std::int64_t extEnd =
        std::min(reader.offset + static_cast<std::int64_t>(*extensionsLength), recordEnd);

    std::int64_t pos = reader.offset;
    for (;;) {
        if (pos + 4 > extEnd)
            return Result::none();
        std::int64_t type = bits16(b, pos);
        if (type == 0)
            break;
        // An overrun shows as pos + 4 beyond extEnd on the next pass.
        pos += 4 + bits16(b, pos + 2);
    }

    if (pos + 6 >= recordEnd || b[static_cast<std::size_t>(pos + 6)] != 0)
        return Result::none();
    reader.offset = pos + 7;
    auto nameLength = reader.readInteger(2);
    if (!nameLength)
        return Result::none();
    auto name = reader.readASCII(static_cast<std::int64_t>(*nameLength));
    if (!name || name->empty())
        return Result::none();
    lowercaseASCII(*name);
    return Result::named(std::move(*name));
}

ServerNameSniffer::Result ServerNameSniffer::hostHeader(std::span<const std::uint8_t> bytes) {
    if (!startsLikeAnyOf(bytes, requestLineStarts))
        return Result::none();

    auto window = bytes.first(std::min(bytes.size(), maximumLength));
    auto blank = findBytes(window, "\r\n\r\n");
    if (!blank)
        return bytes.size() >= maximumLength ? Result::none() : Result::needMoreData();

    std::string head = replacingInvalidUTF8(asText(window.first(*blank)));
    std::string_view rest = head;
    auto requestLineEnd = rest.find("\r\n");
    if (requestLineEnd == std::string_view::npos)
        return Result::none(); // a request line alone has no header lines
    rest.remove_prefix(requestLineEnd + 2);

    for (;;) {
        auto lineEnd = rest.find("\r\n");
        std::string_view line = rest.substr(0, lineEnd);

        std::string_view named = line.substr(std::min(line.find_first_not_of(':'), line.size()));
        auto colon = named.find(':');
        if (colon != std::string_view::npos && colon > 0 && colon + 1 < named.size() &&
            equalsIgnoringASCIICase(named.substr(0, colon), "host")) {
            // The first Host line decides, even when its value is blank.
            std::string value = lowercased(trimming(named.substr(colon + 1), isSpaceOrTab));
            std::string_view host = value;
            if (!host.starts_with('[')) {
                auto lastColon = host.rfind(':');
                if (lastColon != std::string_view::npos)
                    host = host.substr(0, lastColon);
            }
            if (host.empty())
                return Result::none();
            return Result::named(std::string(host));
        }

        if (lineEnd == std::string_view::npos)
            return Result::none();
        rest.remove_prefix(lineEnd + 2);
    }
}

bool ServerNameSniffer::isIPAddress(const std::string& host) {
    std::array<unsigned char, 16> address{};
    return inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

} // namespace tardigon
