#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "model/Bytes.h"
#include "platform/ConnectionState.h"
#include "platform/NetworkEndpoint.h"
#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"
#include "platform/SocketSplice.h"

namespace tardigon {

// An outgoing TCP connection. Create it, set a state handler, start() it on a serial queue:
// it resolves the host, tries its addresses in turn and reports ready or failed. Receives and
// sends may be issued at once; they wait for ready and complete in the order issued.
//
// Every handler and completion runs on the queue given to start(), never inside the call that
// issued it. Errors are PlatformError values: POSIX errors keep their errno (ECONNREFUSED,
// ENETUNREACH, ECONNRESET, ETIMEDOUT...), an unknown host gives the name-resolution domain.
// Once the connection has failed or been cancelled, pending and later operations complete with
// that error (ECANCELED after cancel). Destroying the object cancels it without reporting a
// state; completions still pending then run with ECANCELED.
class TcpConnection {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    // Content (none when nothing arrived), whether the peer has finished sending (no more
    // content will follow), and an error.
    using ReceiveCompletion = std::function<void(std::optional<Bytes> content, bool isComplete,
                                                 std::optional<PlatformError> error)>;
    using SendCompletion = std::function<void(std::optional<PlatformError> error)>;

    explicit TcpConnection(NetworkEndpoint endpoint);
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    const NetworkEndpoint& endpoint() const;
    // Replaces the handler; nullptr removes it. States reported afterwards reach the new one.
    void setStateHandler(StateHandler handler);
    // Starts connecting, with every callback on `queue`. Only the first call counts.
    void start(const SerialQueue& queue);

    // Completes once at least `minimumLength` bytes (at most `maximumLength`) have arrived, or
    // the peer finished sending, or the connection ended. After the peer's end, every receive
    // completes with no content and isComplete set.
    void receive(std::size_t minimumLength, std::size_t maximumLength,
                 ReceiveCompletion completion);
    // Completes when the bytes have been handed to the kernel. The completion may be empty.
    void send(Bytes content, SendCompletion completion = {});
    // Sends `content` (possibly none) as the last bytes, then closes the sending direction
    // (the peer reads end of stream). Receiving goes on. Later sends fail with EPIPE.
    void sendFinal(Bytes content = {}, SendCompletion completion = {});
    // Closes the connection: the state becomes cancelled (reported to the handler, if any).
    void cancel();

    // The connected socket, for moving bytes in the kernel (SocketSplice) while no receive or
    // send of this direction is pending; none before ready and after the end. On the queue only.
    std::optional<SpliceEnd> spliceEnd();

    ConnectionState state() const;
    // The address and port actually reached, once ready.
    std::optional<NetworkEndpoint> remoteEndpoint() const;

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace tardigon
