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
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The server's side of a connection it has not accepted yet is already established.
    message.request.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_RECV);
    if (send(fd, &message, sizeof message, 0) < 0) {
        close(fd);
        return false;
    }
    const auto wantedSport = htons(static_cast<std::uint16_t>(peerPort));
    const auto wantedDport = htons(static_cast<std::uint16_t>(localPort));
    bool found = false, belongs = false, done = false;
    alignas(nlmsghdr) char buffer[16384];
    while (!done) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (diag->id.idiag_sport != wantedSport || diag->id.idiag_dport != wantedDport ||
                std::memcmp(diag->id.idiag_src, &peer, 4) != 0 ||
                std::memcmp(diag->id.idiag_dst, &local, 4) != 0)
                continue;
            found = true;
            belongs = diag->idiag_uid == uid;
        }
    }
    close(fd);
    return found && belongs;
}

} // namespace tardigon
