#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/error.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace tardigon {

// Takes one waiting connection from a listener that reported itself readable, with close-on-exec
// set by the kernel as the socket is made: set afterwards, a program that another thread starts in
// between would inherit the connection. Asio's own accept cannot ask for that. Fills `peer` when
// given. Answers would_block when nothing waits (a connection reset before it was taken).
template <typename Acceptor, typename Socket>
asio::error_code acceptCloseOnExec(Acceptor& acceptor, Socket& socket,
                                   typename Acceptor::endpoint_type* peer = nullptr) {
    asio::error_code error;
    // Only a non-blocking listener can be asked when nothing may wait; the flag is kept by Asio,
    // so this costs a system call once.
    if (!acceptor.non_blocking()) {
        acceptor.non_blocking(true, error);
        if (error)
            return error;
    }
    typename Acceptor::endpoint_type endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    int fd;
    do
        fd = ::accept4(acceptor.native_handle(), static_cast<sockaddr*>(endpoint.data()), &length,
                       SOCK_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return {errno, asio::error::get_system_category()};
    endpoint.resize(std::min<std::size_t>(length, endpoint.capacity()));
    socket.assign(endpoint.protocol(), fd, error);
    if (error) {
        ::close(fd);
        return error;
    }
    if (peer)
        *peer = endpoint;
    return {};
}

// Whether an accept's error only means that nothing was left to take, so waiting again is right.
inline bool nothingToAccept(const asio::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again ||
           error == asio::error::connection_aborted;
}

} // namespace tardigon
