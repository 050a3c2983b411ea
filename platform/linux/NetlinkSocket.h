#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/netlink.h>
#include <sys/types.h>

namespace tardigon {

// A netlink socket kept for many questions to the kernel (one per thread, so no lock): a
// question costs one send and one receive instead of also making and closing a socket.
class NetlinkSocket {
public:
    explicit NetlinkSocket(int protocol) : protocol_(protocol) {}
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Sends `request` (its sequence number is set here) and receives the answer that carries the
    // same number into `answer`; returns its length, or -1. Never waits long on the kernel.
    ssize_t ask(nlmsghdr* request, char* answer, std::size_t capacity);

private:
    bool open();
    void reset();

    const int protocol_;
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

} // namespace tardigon
