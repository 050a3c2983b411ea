#include "model/LocalNetwork.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

#include "model/Unicode.h"

namespace tardigon {

namespace {

struct IPv4Network {
    std::uint32_t network;
    int prefix;
};

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

constexpr std::array<IPv4Network, 8> localIPv4Networks{{
    {ipv4(10, 0, 0, 0), 8},         // private
    {ipv4(172, 16, 0, 0), 12},      // private
    {ipv4(192, 168, 0, 0), 16},     // private
    {ipv4(169, 254, 0, 0), 16},     // link-local
    {ipv4(100, 64, 0, 0), 10},      // shared address space
    {ipv4(127, 0, 0, 0), 8},        // loopback
    {ipv4(224, 0, 0, 0), 4},        // multicast
    {ipv4(255, 255, 255, 255), 32}, // limited broadcast
}};

bool isLocalIPv4(std::uint32_t address) {
    for (const auto& row : localIPv4Networks) {
        std::uint32_t mask = ~std::uint32_t{0} << (32 - row.prefix);
        if ((address & mask) == row.network)
            return true;
    }
    return false;
}

bool isLocalIPv6(const std::uint8_t (&b)[16]) {
    bool zeroTo9 = true, zeroTo14 = true;
    for (int i = 0; i < 15; ++i) {
        if (b[i] == 0)
            continue;
        zeroTo14 = false;
        if (i < 10)
            zeroTo9 = false;
    }
    if (zeroTo14 && b[15] == 1)
        return true; // ::1
    if (b[0] == 0xfe)
        return b[1] >= 0x80 && b[1] <= 0xbf; // fe80::/10, not fec0::/10
    if (b[0] == 0xfc || b[0] == 0xfd)
        return true; // unique local
    if (b[0] == 0xff)
        return true;                               // multicast
    if (zeroTo9 && b[10] == 0xff && b[11] == 0xff) // IPv4-mapped
        return isLocalIPv4(ipv4(b[12], b[13], b[14], b[15]));
    return false;
}

} // namespace

bool LocalNetwork::contains(std::optional<std::string_view> host) {
    if (!host)
        return false;
    std::string text = lowercased(*host);
    if (text.empty())
        return false;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (auto zone = text.find('%'); zone != std::string::npos)
        text.erase(zone);
    if (text.ends_with(".local") || text == "localhost")
        return true;

    std::uint8_t bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return isLocalIPv4(ipv4(bytes[0], bytes[1], bytes[2], bytes[3]));
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1)
        return isLocalIPv6(bytes);
    return false;
}

} // namespace tardigon
