#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "inspection/ByteReader.h"

namespace tardigon {

// Passive parsers of relayed bytes: TLS hellos, HTTP/1.x first lines and DNS messages. Pure
// functions of the bytes gathered so far; none keeps, changes or consumes them.
struct TrafficInspector {
    static constexpr std::size_t maximumLength = 16389;    // TLS records and stream buffers
    static constexpr std::size_t maximumLineLength = 4096; // an HTTP/1.x first line

    template <class T> struct Result {
        enum class Kind { found, needMoreData, none };
        Kind kind = Kind::none;
        std::optional<T> value; // for Kind::found only

        static Result found(T value) { return {Kind::found, std::move(value)}; }
        static Result needMoreData() { return {Kind::needMoreData, std::nullopt}; }
        static Result none() { return {Kind::none, std::nullopt}; }

        friend bool operator==(const Result&, const Result&) = default;
    };

    struct ServerHello {
        std::string version; // "TLS 1.3"
        std::optional<std::string> negotiatedProtocol;

        friend bool operator==(const ServerHello&, const ServerHello&) = default;
    };

    struct DNSMessage {
        int id = 0;
        bool isResponse = false;
        std::string responseCode;
        std::optional<std::string> questionName; // lower case; "." for the root
        std::optional<std::string> questionType;
        std::vector<std::string> answers; // A, AAAA and CNAME records, in message order

        friend bool operator==(const DNSMessage&, const DNSMessage&) = default;
    };

    static Result<std::vector<std::string>> offeredProtocols(std::span<const std::uint8_t> bytes);
    static Result<ServerHello> serverHello(std::span<const std::uint8_t> bytes);
    static Result<std::string> httpRequest(std::span<const std::uint8_t> bytes);
    static Result<std::string> httpStatus(std::span<const std::uint8_t> bytes);
    // One DNS message in its UDP form.
    static std::optional<DNSMessage> dnsMessage(std::span<const std::uint8_t> bytes);

private:
    // Calls handler(type, reader over the extension's data) for each extension in order.
    template <class Handler> static void forEachExtension(ByteReader& reader, Handler&& handler);
    static std::vector<std::string> alpnProtocols(ByteReader data);
    static std::string tlsVersionName(std::uint64_t version);
    static std::string responseCodeName(unsigned code);
    static std::string recordTypeName(std::uint64_t type);
    // A DNS name at the reader's offset, which it leaves after the name; the text is made
    // only when `text` is given.
    static bool readName(std::span<const std::uint8_t> message, ByteReader& reader,
                         std::string* text);
    static std::string ipv6Text(std::span<const std::uint8_t> address);
};

} // namespace tardigon
