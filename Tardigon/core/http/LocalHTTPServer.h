#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http/RequestFramer.h"
#include "model/Error.h"
#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"

namespace tardigon {

// The minimal HTTP/1.1 server of the application's loopback endpoints: it listens on
// 127.0.0.1, reads exactly one request per connection, hands it to its handler and writes one
// JSON reply with "Connection: close". It owns framing, limits and the safety checks every local
// endpoint needs; routing, statuses and bodies are its handler's business.
class LocalHTTPServer {
public:
    using Request = LocalHTTPRequest;
    using Response = LocalHTTPResponse;
    using Respond = std::function<void(Response)>;
    // Called on the server's queue. `respond` may be called from any thread; only its first
    // call counts. Until then the connection stays open (up to `handlerTimeout`).
    using Handler = std::function<void(Request, Respond)>;

    struct Limits {
        double requestTimeout = 10;  // from the accept until the whole request has arrived
        double replyTimeout = 10;    // for writing the reply
        double handlerTimeout = 300; // for a handler that never replies
        std::size_t maxConnections = 64;
    };

    // The error start() throws, with the system's text ("Address already in use").
    class StartError : public Error {
    public:
        explicit StartError(PlatformError error)
            : Error(error.localizedDescription()), error_(std::move(error)) {}
        const PlatformError& platformError() const { return error_; }

    private:
        PlatformError error_;
    };

    static constexpr std::string_view bindAddress = "127.0.0.1";

    // Port 0 binds an ephemeral port, which port() then gives. `refusals` words the replies the
    // server gives itself, before the handler (foreign hosts and origins, unreadable targets).
    LocalHTTPServer(std::uint16_t port, std::string label, Handler handler, Limits limits,
                    RequestRefusals refusals = {});
    LocalHTTPServer(std::uint16_t port, std::string label, Handler handler)
        : LocalHTTPServer(port, std::move(label), std::move(handler), Limits{}) {}
    // Stops listening and closes the connections still open.
    ~LocalHTTPServer();
    LocalHTTPServer(const LocalHTTPServer&) = delete;
    LocalHTTPServer& operator=(const LocalHTTPServer&) = delete;

    // Binds and listens before it returns; throws StartError (a taken port among others).
    // Starting a running server changes nothing.
    void start();
    // Stops listening; connections already accepted finish on their own. start() may follow.
    void stop();
    bool isListening() const;

    // The bound port while listening, else the configured one.
    std::uint16_t port() const;
    const SerialQueue& queue() const { return queue_; }

    static std::optional<Request> parseRequest(std::string_view buffer) {
        return RequestFramer::parseRequest(buffer);
    }

private:
    struct State;
    struct Connection;
    SerialQueue queue_;
    std::shared_ptr<State> state_;
};

} // namespace tardigon
