#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tardigon {

// Who listens on a local TCP port, as far as this process can tell: a local server that finds
// its port taken says by whom, so that the user knows where scripts and apps are reaching.
struct PortHolder {
    std::uint16_t port = 0; // the port held
    std::uint32_t uid = 0;  // the listening socket's owner, from the kernel's table
    std::string user;       // the uid's name; empty when it has none
    std::string program;    // the listener's program (its comm); empty where its process is not
                            // visible to this one (another user's, unless this runs as root)
    bool operator==(const PortHolder&) const = default;
};

// The listener on `port` at 127.0.0.1 or any address, from <proc>/net/tcp and tcp6; its program
// from the socket links of the uid's processes under <proc>. None when nothing listens there.
// Reads procfs only, which never blocks.
std::optional<PortHolder> portHolder(std::uint16_t port,
                                     const std::filesystem::path& proc = "/proc");

} // namespace tardigon
