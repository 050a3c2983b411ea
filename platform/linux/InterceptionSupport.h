#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/socket_base.hpp>
#include <asio/strand.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/AppProxyFlow.h"
#include "platform/Logger.h"
#include "platform/NetworkEndpoint.h"
#include "platform/linux/ProcessIdentity.h"

// What the interception host's pieces share; used inside the platform library only.
namespace tardigon::detail {

using asio::ip::tcp;
using asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr int originalDestinationIPv6 = 80; // IP6T_SO_ORIGINAL_DST
constexpr std::size_t readSize = 65536;

Logger& hostLog();

void markSocket(int fd);

// Ends a TCP connection with a reset, which is how a refused or cut connection reaches the
// app: the kernel already completed its handshake.
template <class Socket> void resetSocket(Socket& socket) {
    asio::error_code ignored;
    if (!socket.is_open())
        return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

sockaddr_storage storageOf(const asio::ip::address& address, std::uint16_t port);

template <class Endpoint> Endpoint endpointOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &a.sin_addr, 4);
        return Endpoint(asio::ip::address_v4(bytes), ntohs(a.sin_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a.sin6_addr, 16);
    return Endpoint(asio::ip::address_v6(bytes), ntohs(a.sin6_port));
}

HostEndpoint hostEndpointOf(const asio::ip::address& address, std::uint16_t port);

FlowMetadata metadataOf(const std::optional<ProcessIdentity>& identity);

} // namespace tardigon::detail
