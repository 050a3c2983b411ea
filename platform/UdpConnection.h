#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "model/Bytes.h"
#include "platform/ConnectionState.h"
#include "platform/NetworkEndpoint.h"
#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"

namespace tardigon {

// A connected UDP socket to one host and port: datagrams go to it, and only its replies come
// back. Used like TcpConnection: set a state handler, start() on a serial queue, every callback
// on that queue. A receive error (a port reported unreachable: ECONNREFUSED) fails the
// connection; so does a send error other than a datagram too large or a full buffer.
// Destroying the object cancels it without reporting a state; completions still pending then
// run with ECANCELED.
class UdpConnection {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    // One whole datagram (possibly empty) per completion; isComplete is always set with content.
    using ReceiveCompletion = std::function<void(std::optional<Bytes> content, bool isComplete,
                                                 std::optional<PlatformError> error)>;
    using SendCompletion = std::function<void(std::optional<PlatformError> error)>;

    explicit UdpConnection(NetworkEndpoint endpoint);
    ~UdpConnection();
    UdpConnection(const UdpConnection&) = delete;
    UdpConnection& operator=(const UdpConnection&) = delete;

    const NetworkEndpoint& endpoint() const;
    void setStateHandler(StateHandler handler);
    void start(const SerialQueue& queue);

    // Completes with the next datagram from the peer, or with the error that ended the
    // connection.
    void receiveMessage(ReceiveCompletion completion);
    // Sends one datagram; completes once the kernel took it.
    void send(Bytes datagram, SendCompletion completion = {});
    void cancel();

    ConnectionState state() const;
    std::optional<NetworkEndpoint> remoteEndpoint() const;

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace tardigon
