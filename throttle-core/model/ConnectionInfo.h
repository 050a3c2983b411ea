#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/Coding.h"
#include "model/ConnectionDetails.h"
#include "model/UUID.h"

namespace tardigon {

enum class Transport { tcp, udp };

std::string_view rawValue(Transport transport); // "TCP" or "UDP"
// Exactly "TCP" or "UDP"; anything else (lower case included) has no value.
std::optional<Transport> transportFromRawValue(std::string_view text);

Json toJSON(const Transport& transport);
void fromJSON(const Json& j, Transport& transport);

// A snapshot of one relayed connection at one moment.
struct ConnectionInfo {
    UUID id;
    UUID ruleID;
    std::string host;
    std::string port; // decimal text; may be empty for a UDP flow without a known destination
    Transport transport = Transport::tcp;
    std::uint64_t bytesUploaded = 0;
    std::uint64_t bytesDownloaded = 0;
    double duration = 0;                // seconds
    std::optional<std::string> outcome; // absent while open
    bool failed = false;
    ConnectionDetails details;

    bool isOpen() const { return !outcome.has_value(); }
    // "DNS", "HTTPS", "HTTP", "TCP", "QUIC" or "UDP".
    std::string_view kind() const;
    const std::string& displayHost() const;

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

Json toJSON(const ConnectionInfo& info);
void fromJSON(const Json& j, ConnectionInfo& info);

} // namespace tardigon
