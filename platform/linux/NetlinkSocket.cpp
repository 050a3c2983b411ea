#include "platform/linux/NetlinkSocket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tardigon {

NetlinkSocket::~NetlinkSocket() {
    reset();
}

bool NetlinkSocket::open() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol_);
    if (fd_ < 0)
        return false;
    timeval limit{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
}

void NetlinkSocket::reset() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

ssize_t NetlinkSocket::ask(nlmsghdr* request, char* answer, std::size_t capacity) {
    if (fd_ < 0 && !open())
        return -1;
    request->nlmsg_seq = ++sequence_;
    if (send(fd_, request, request->nlmsg_len, 0) != static_cast<ssize_t>(request->nlmsg_len)) {
        reset();
        return -1;
    }
    // An answer to an earlier question that gave up waiting may still be queued: skip it.
    for (;;) {
        ssize_t n = recv(fd_, answer, capacity, 0);
        if (n <= 0) {
            reset(); // nothing stale is left behind for the next question
            return -1;
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (NLMSG_OK(header, static_cast<unsigned>(n)) && header->nlmsg_seq == sequence_)
            return n;
    }
}

} // namespace tardigon
