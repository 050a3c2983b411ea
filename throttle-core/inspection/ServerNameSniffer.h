#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tardigon {

// Reads the server name a client wants from the first bytes it sends on a TCP connection: the
// server_name of a TLS ClientHello, else the Host header of an HTTP/1.x request. Stateless:
// the caller hands over everything gathered so far and each call starts from the beginning.
struct ServerNameSniffer {
    // A TLS record header plus the largest record body; nothing past it is looked at.
    static constexpr std::size_t maximumLength = 16389;

    struct Result {
        enum class Kind { name, needMoreData, none };
        Kind kind = Kind::none;
        std::string name; // lower case, never empty, for Kind::name only

        static Result named(std::string name) { return {Kind::name, std::move(name)}; }
        static Result needMoreData() { return {Kind::needMoreData, {}}; }
        static Result none() { return {Kind::none, {}}; }

        friend bool operator==(const Result&, const Result&) = default;
    };

    static Result serverName(std::span<const std::uint8_t> bytes);
    // A whole IPv4 or IPv6 address as inet_pton reads it: no brackets, no port.
    static bool isIPAddress(const std::string& host);

private:
    static Result clientHelloServerName(std::span<const std::uint8_t> bytes);
    static Result hostHeader(std::span<const std::uint8_t> bytes);
};

} // namespace tardigon
