#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tardigon {

// Feeds the daemon the flows it is asked to see, with the kernel doing the catching: outbound
// TCP is redirected to the daemon's listener (the original destination stays readable with
// SO_ORIGINAL_DST), outbound UDP is marked, routed back through loopback and handed by TPROXY to
// the daemon's transparent socket. The daemon's own sockets carry `ownSocketMark` and are never
// caught again. Everything lives in one nftables table and one routing table of the daemon's
// network namespace. None of it outlives this process: the table belongs to a netlink socket the
// process keeps open (the kernel deletes it when the socket closes), and a helper waiting on a
// pipe from the process deletes the routes when the pipe ends, so a crash fails open.
class Interception {
public:
    enum class Protocol { any, tcp, udp };

    struct Network {
        std::string address; // IPv4 or IPv6 literal
        int prefix = 0;
        Protocol protocol = Protocol::any;
        bool operator==(const Network&) const = default;
    };

    struct Plan {
        bool tcp = false; // catch outbound TCP
        bool udp = false; // catch outbound UDP
        std::vector<Network> excluded;
        std::uint16_t tcpPort = 0; // the daemon's redirect listener
        std::uint16_t udpPort = 0; // the daemon's transparent UDP socket
        // When set, only the sockets this user's processes made are caught; every other user's
        // traffic goes out as if no daemon ran.
        std::optional<std::uint32_t> user;
        bool operator==(const Plan&) const = default;
    };

    static constexpr std::uint32_t ownSocketMark = 0x7467;
    static constexpr std::uint32_t udpRouteMark = 0x7468;
    // Set in the kernel on the sockets of processes that no rule can name (SocketOwners.h):
    // their traffic is never caught.
    static constexpr std::uint32_t declinedSocketMark = 0x7469;
    static constexpr int routeTable = 7467;
    static constexpr const char* tableName = "tardigon";

    // The nftables script for a plan (pure; shown in errors and tests).
    static std::string rulesetText(const Plan& plan);

    // Removes whatever an earlier run left, then puts the plan in force. On failure nothing of
    // it stays in force and the error says what the kernel or the tools refused.
    static std::optional<std::string> install(const Plan& plan);

    // Opens the socket the table will belong to. Called first thing by the daemon: a dying
    // process releases its descriptors from the highest number down, so with the lowest number
    // the table, and the address translation of redirected connections, stay until every
    // relayed socket has sent its reset or end.
    static void prepare();

    // Removes the table and the routes; harmless when none are there.
    static void remove();

    // Claims the network namespace for this process's daemon: one empty table of its own, owned
    // like the interception's by the process's netlink socket. Only a process with CAP_NET_ADMIN
    // in the namespace can hold it, and it goes with the process however that ends. Neither
    // remove() nor install() touches it. When another process holds the claim, or an older
    // daemon's interception table, the error names that process and its user.
    static std::optional<std::string> claim();
    static constexpr const char* claimTableName = "com.orvendal.Tardigon.ProxyExtension";
    // Held, like the claim, by the small process that deletes the UDP routes if the daemon dies,
    // for as long as it runs: the next install waits for it.
    static constexpr const char* routeWatchTableName = "com.orvendal.Tardigon.RouteWatch";
};

} // namespace tardigon
