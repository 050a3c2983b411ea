#include "PeerCheck.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace tardigon {

bool loopbackPeerBelongsTo(uid_t uid, const char* peerAddress, long peerPort,
                           const char* localAddress, long localPort) {
    in_addr peer{}, local{};
    if (inet_pton(AF_INET, peerAddress, &peer) != 1 ||
        inet_pton(AF_INET, localAddress, &local) != 1)
        return false;
    if (peerPort <= 0 || peerPort > 65535 || localPort <= 0 || localPort > 65535)
        return false;
    // One socket asked for by its addresses: a dump of every TCP socket walks the kernel's whole
    // table, which cost a millisecond per report on a machine with many buckets.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    auto& id = message.request.id;
    std::memcpy(id.idiag_src, &peer, 4);
    id.idiag_sport = htons(static_cast<std::uint16_t>(peerPort));
    std::memcpy(id.idiag_dst, &local, 4);
    id.idiag_dport = htons(static_cast<std::uint16_t>(localPort));
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    bool belongs = false;
    if (send(fd, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) &&
            h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The kernel may answer with the listener when the connection is gone, and the
            // listener shares the peer's own address: only a socket with both ends is an answer.
            belongs = diag->id.idiag_sport == id.idiag_sport &&
                      std::memcmp(diag->id.idiag_src, &peer, 4) == 0 &&
                      diag->id.idiag_dport == id.idiag_dport &&
                      std::memcmp(diag->id.idiag_dst, &local, 4) == 0 && diag->idiag_uid == uid;
        }
    }
    close(fd);
    return belongs;
}

} // namespace tardigon
