#include "core/http/LocalHTTPServer.h"
#include "platform/AcceptCloseOnExec.h"
#include "platform/CloseOnExec.h"

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_set>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <unistd.h>

#include "platform/Logger.h"
#include "platform/linux/LoopbackPeer.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

namespace {

using asio::ip::tcp;

std::chrono::steady_clock::duration durationOf(double seconds) {
    if (!(seconds > 0))
        return {};
    constexpr double limit = 1e9; // about thirty years: far enough, and no overflow
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds < limit ? seconds : limit));
}

// Root may always connect (the privileged helper and tests run as root); anyone else must be
// the user the application runs as.
bool isAllowedPeer(int socket) {
    static const Logger logger("com.orvendal.Tardigon", "http");
    auto owner = loopbackPeerUid(socket);
    if (!owner) {
        logger.error("Closed a local connection whose owner could not be found");
        return false;
    }
    if (*owner == 0 || *owner == geteuid())
        return true;
    // A peer may connect in a loop: one line every ten seconds says how many were refused.
    static LogThrottle throttle(10);
    if (auto heldBack = throttle.admit(MonotonicClock::now())) {
        std::string message = "Closed a local connection from user ";
        message += std::to_string(*owner);
        if (*heldBack > 0)
            message += " (and " + std::to_string(*heldBack) + " more refused since the last note)";
        logger.info(message);
    }
    return false;
}

} // namespace

// Everything below is touched only on the server's queue.
struct LocalHTTPServer::State : std::enable_shared_from_this<State> {
    State(const SerialQueue& queue, std::uint16_t port, Handler handler, Limits limits,
          RequestRefusals refusals)
        : queue(queue), configuredPort(port), handler(std::move(handler)), limits(limits),
          refusals(std::move(refusals)), retryTimer(queue.executor()) {}

    void startAccepting();
    void accepted(tcp::socket socket);
    void closeAll();

    SerialQueue queue;
    const std::uint16_t configuredPort;
    const Handler handler;
    const Limits limits;
    const RequestRefusals refusals;
    std::optional<tcp::acceptor> acceptor;
    std::atomic<std::uint16_t> boundPort{0};
    asio::steady_timer retryTimer; // waits out a shortage of descriptors before accepting again
    std::unordered_set<std::shared_ptr<Connection>> connections;
};

struct LocalHTTPServer::Connection : std::enable_shared_from_this<Connection> {
    Connection(std::shared_ptr<State> state, tcp::socket socket)
        : state(std::move(state)), socket(std::move(socket)), timer(this->socket.get_executor()),
          readBuffer(std::make_unique<std::array<char, RequestFramer::largestRead>>()) {}

    void begin() {
        arm(state->limits.requestTimeout);
        read();
    }

    // One deadline at a time: whatever the connection waits for next replaces the previous one.
    void arm(double seconds) {
        timer.expires_after(durationOf(seconds));
        timer.async_wait([self = shared_from_this(),
                          generation = ++timerGeneration](const asio::error_code& error) {
            if (!error && generation == self->timerGeneration)
                self->close();
        });
    }

    void read() {
        socket.async_read_some(
            asio::buffer(*readBuffer),
            [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
                self->received(error, count);
            });
    }

    void received(const asio::error_code& error, std::size_t count) {
        if (closed)
            return;
        auto outcome = RequestFramer::Outcome::incomplete;
        if (count > 0)
            outcome = framer.append(std::string_view(readBuffer->data(), count));
        switch (outcome) {
        case RequestFramer::Outcome::complete:
            readBuffer.reset();
            handOver();
            return;
        case RequestFramer::Outcome::close:
            close();
            return;
        case RequestFramer::Outcome::incomplete:
            break;
        }
        if (error) {
            close();
            return;
        }
        read();
    }

    void handOver() {
        arm(state->limits.handlerTimeout);
        Request request = framer.takeRequest();
        if (auto refusal = requestRefusal(request, port(), state->refusals)) {
            write(std::move(*refusal));
            return;
        }
        auto once = std::make_shared<std::atomic<bool>>(false);
        Respond respond = [self = shared_from_this(), once](Response response) {
            if (once->exchange(true))
                return;
            SerialQueue queue = self->state->queue;
            queue.async([self, response = std::move(response)]() mutable {
                self->write(std::move(response));
            });
        };
        state->handler(std::move(request), std::move(respond));
    }

    std::uint16_t port() const {
        asio::error_code error;
        auto local = socket.local_endpoint(error);
        return error ? state->boundPort.load() : local.port();
    }

    void write(Response response) {
        if (closed || writing)
            return;
        writing = true;
        reply = responseBytes(response);
        arm(state->limits.replyTimeout);
        asio::async_write(socket, asio::buffer(reply),
                          [self = shared_from_this()](const asio::error_code&, std::size_t) {
                              self->close(); // whatever the outcome
                          });
    }

    void close() {
        if (closed)
            return;
        closed = true;
        ++timerGeneration;
        timer.cancel();
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        state->connections.erase(shared_from_this());
    }

    std::shared_ptr<State> state;
    tcp::socket socket;
    asio::steady_timer timer;
    std::uint64_t timerGeneration = 0;
    std::unique_ptr<std::array<char, RequestFramer::largestRead>> readBuffer;
    RequestFramer framer;
    std::string reply;
    bool writing = false;
    bool closed = false;
};

void LocalHTTPServer::State::startAccepting() {
    if (!acceptor)
        return;
    acceptor->async_wait(
        tcp::acceptor::wait_read, [weak = weak_from_this()](asio::error_code error) {
            auto self = weak.lock();
            if (!self || !self->acceptor || error == asio::error::operation_aborted)
                return;
            tcp::socket socket(self->queue.executor());
            if (!error)
                error = acceptCloseOnExec(*self->acceptor, socket);
            if (nothingToAccept(error))
                return self->startAccepting();
            if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
                error.value() == ENFILE || error == asio::error::no_memory) {
                // Accepting again at once would spin while the shortage lasts.
                self->retryTimer.expires_after(std::chrono::milliseconds(100));
                self->retryTimer.async_wait([weak](const asio::error_code& e) {
                    if (auto state = weak.lock(); state && !e)
                        state->startAccepting();
                });
                return;
            }
            if (!error)
                self->accepted(std::move(socket));
            self->startAccepting();
        });
}

void LocalHTTPServer::State::accepted(tcp::socket socket) {
    asio::error_code ignored;
    if (connections.size() >= limits.maxConnections || !isAllowedPeer(socket.native_handle())) {
        socket.close(ignored);
        return;
    }
    auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket));
    connections.insert(connection);
    connection->begin();
}

void LocalHTTPServer::State::closeAll() {
    asio::error_code ignored;
    if (acceptor)
        acceptor->close(ignored);
    acceptor.reset();
    retryTimer.cancel();
    auto open = connections; // close() erases from the set
    for (const auto& connection : open)
        connection->close();
}

LocalHTTPServer::LocalHTTPServer(std::uint16_t port, std::string label, Handler handler,
                                 Limits limits, RequestRefusals refusals)
    : queue_(std::move(label)), state_(std::make_shared<State>(queue_, port, std::move(handler),
                                                               limits, std::move(refusals))) {}

LocalHTTPServer::~LocalHTTPServer() {
    queue_.sync([state = state_] { state->closeAll(); });
}

void LocalHTTPServer::start() {
    std::optional<PlatformError> failure =
        queue_.sync([state = state_]() -> std::optional<PlatformError> {
            if (state->acceptor)
                return std::nullopt;
            tcp::acceptor acceptor(state->queue.executor());
            asio::error_code error;
            tcp::endpoint endpoint(asio::ip::make_address_v4(std::string(bindAddress)),
                                   state->configuredPort);
            acceptor.open(endpoint.protocol(), error);
            if (!error)
                setCloseOnExec(acceptor.native_handle());
            // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT; SO_REUSEPORT,
            // which would let two listeners share the port, is never set.
            if (!error)
                acceptor.set_option(tcp::acceptor::reuse_address(true), error);
            if (!error)
                acceptor.bind(endpoint, error);
            if (!error)
                acceptor.listen(asio::socket_base::max_listen_connections, error);
            if (error)
                return PlatformError::posix(error.value());
            state->boundPort = acceptor.local_endpoint().port();
            state->acceptor.emplace(std::move(acceptor));
            state->startAccepting();
            return std::nullopt;
        });
    if (failure)
        throw StartError(std::move(*failure));
}

void LocalHTTPServer::stop() {
    queue_.sync([state = state_] {
        asio::error_code ignored;
        if (state->acceptor)
            state->acceptor->close(ignored);
        state->acceptor.reset();
        state->retryTimer.cancel();
    });
}

bool LocalHTTPServer::isListening() const {
    return queue_.sync([state = state_] { return state->acceptor.has_value(); });
}

std::uint16_t LocalHTTPServer::port() const {
    std::uint16_t bound = state_->boundPort.load();
    return bound != 0 ? bound : state_->configuredPort;
}

} // namespace tardigon
