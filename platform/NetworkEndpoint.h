#pragma once

#include <cstdint>
#include <string>

namespace tardigon {

// Where a connection goes: a host name or address text, and a port.
struct NetworkEndpoint {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const NetworkEndpoint&) const = default;
};

// An endpoint as flows and network rules carry it: host name and port both as text, the port
// not yet checked ("443", but also "+443" or "web" from a careless source).
struct HostEndpoint {
    std::string hostname;
    std::string port;
    bool operator==(const HostEndpoint&) const = default;
};

} // namespace tardigon
