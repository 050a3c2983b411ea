#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/linux/SocketOwners.h"

namespace tardigon {

// Who is behind an intercepted socket. The audit token keeps the 32-byte layout that flow
// metadata carries: eight little-endian 32-bit words (login uid, effective uid, effective gid,
// real uid, real gid, process id at offset 20, session id, and the low bits of the process start
// time), so a reused process id never looks like the process that had it before.
struct ProcessIdentity {
    std::int32_t pid = 0;
    std::uint64_t startTime = 0; // clock ticks after boot, from /proc/PID/stat
    std::string executablePath;  // empty when it cannot be read
    std::string signingIdentifier;
    std::array<std::uint8_t, 32> auditToken{};

    // The process that owns the socket with this local and remote address (for UDP, the remote
    // is where the socket sent to). Asks sock_diag for that one socket, then takes the process the
    // kernel recorded for it in `owners` (`owner` gets that record); without owners, or without
    // a record or a remote, finds the process holding the socket by scanning /proc, which costs
    // time in proportion to every descriptor of every process.
    static std::optional<ProcessIdentity>
    forSocket(int protocol, const sockaddr_storage& local, const sockaddr_storage* remote,
              const SocketOwners* owners = nullptr,
              std::optional<SocketOwners::Owner>* owner = nullptr);
    // The process the kernel recorded as a socket's owner, or nothing when it is gone or the id
    // now holds another program.
    static std::optional<ProcessIdentity> forOwner(const SocketOwners::Owner& owner,
                                                   const SocketOwners& owners);
    // Everything about one process id, or nothing when it is gone.
    static std::optional<ProcessIdentity> forProcess(std::int32_t pid);

    // The desktop application id of a systemd scope or service path such as
    // ".../app.slice/app-gnome-org.gnome.Terminal-1234.scope"; none when it is not an app unit.
    static std::optional<std::string> applicationIdFromCgroup(const std::string& cgroupPath);
    // The start time field of /proc/PID/stat text.
    static std::optional<std::uint64_t> startTimeFromStat(const std::string& statText);
    // The process id word of an audit token (offset 20), or none for a token of another size.
    static std::optional<std::int32_t> pidFromAuditToken(const std::uint8_t* bytes,
                                                         std::size_t size);
};

} // namespace tardigon
