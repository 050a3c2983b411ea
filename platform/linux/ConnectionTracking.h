#pragma once

#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tardigon {

// What the kernel's connection tracking knows of a connection the interception redirected to
// one of our sockets: the addresses the app really used. The redirect may move the app's source
// port, when the redirected connection would otherwise look like another one to the same
// listener (an earlier connection from that port to another destination, still tracked), so the
// peer our accepted socket sees is not always the app's own address.
class ConnectionTracking {
public:
    struct Addresses {
        sockaddr_storage source{};      // the app's socket
        sockaddr_storage destination{}; // where the app connected to
    };

    // The original direction of the tracked connection whose replies go from `local` (our
    // socket) to `peer`. None when the kernel tracks no such connection or cannot be asked.
    static std::optional<Addresses> original(int protocol, const sockaddr_storage& local,
                                             const sockaddr_storage& peer);
};

} // namespace tardigon
