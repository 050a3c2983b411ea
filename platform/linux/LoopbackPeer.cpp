#include "platform/linux/LoopbackPeer.h"

#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tardigon {

namespace {

// Fills the address and port (network order) of one end of an inet_diag socket id.
bool putEndpoint(const sockaddr_storage& storage, __be32* address, __be16& port) {
    if (storage.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        std::memcpy(address, &a.sin_addr, 4);
        port = a.sin_port;
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(address, &a.sin6_addr, 16);
        port = a.sin6_port;
        return true;
    }
    return false;
}

} // namespace

std::optional<uid_t> loopbackPeerUid(int connectedSocket) {
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family)
        return std::nullopt;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    // The peer's socket: its source is our peer address, its destination our own.
    auto& id = message.request.id;
    if (!putEndpoint(peer, id.idiag_src, id.idiag_sport) ||
        !putEndpoint(local, id.idiag_dst, id.idiag_dport))
        return std::nullopt;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    std::optional<uid_t> owner;
    if (send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
            if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                owner = static_cast<uid_t>(diag->idiag_uid);
            }
        }
    }
    close(fd);
    return owner;
}

} // namespace tardigon
