#pragma once

// Internal to the platform layer: what TcpConnection and UdpConnection share — the queue, the
// state and its handler, name resolution, connecting with the socket mark, and cancelling.

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <sys/socket.h>

#include "platform/CloseOnExec.h"
#include "platform/ConnectionState.h"
#include "platform/NetworkEndpoint.h"
#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"

namespace tardigon {

// The platform's form of an Asio error (end of stream is not an error and never comes here).
PlatformError platformError(const asio::error_code& error);

// Applies the process-wide outgoing mark to an open socket, if one is set.
void applyOutgoingSocketMark(int nativeHandle, asio::error_code& error);

template <class Protocol>
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore<Protocol>> {
public:
    using StateHandler = std::function<void(const ConnectionState&)>;
    using Socket = typename Protocol::socket;

    explicit ConnectionCore(NetworkEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
    virtual ~ConnectionCore() = default;

    const NetworkEndpoint& endpoint() const { return endpoint_; }

    void setStateHandler(StateHandler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    ConnectionState state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    std::optional<NetworkEndpoint> remoteEndpoint() const {
        std::lock_guard lock(mutex_);
        return remote_;
    }

    void start(const SerialQueue& queue) {
        std::vector<std::function<void()>> early;
        {
            std::lock_guard lock(mutex_);
            if (queue_)
                return;
            queue_ = queue;
            socket_.emplace(queue.executor());
            early.swap(beforeStart_);
        }
        auto begin = [self = shared()] {
            // Begun inside start(): what it reports waits for the next turn.
            const bool inside = self->startingInline_;
            self->issuing_ += inside;
            self->begin();
            self->issuing_ -= inside;
        };
        // On the queue's own thread and outside its work, connecting at once saves a turn of
        // the loop; the strand still runs it only when nothing of the queue is running.
        if (callsRunInline_ && !queue.isCurrent() &&
            queue.executor().get_inner_executor().running_in_this_thread()) {
            startingInline_ = true;
            asio::dispatch(queue.executor(), std::move(begin));
            startingInline_ = false;
        } else {
            asio::post(queue.executor(), std::move(begin));
        }
        for (auto& work : early)
            asio::post(queue.executor(), std::move(work));
    }

    void cancel() {
        run([self = shared()] {
            self->finish(ConnectionState{ConnectionState::Kind::cancelled, {}},
                         PlatformError::posix(ECANCELED));
        });
        std::lock_guard lock(mutex_);
        if (!queue_)
            cancelledBeforeStart_ = true; // start() then goes straight to cancelled
    }

    // Withdraws the handler, then cancels: what the owner's destructor does.
    void abandon() {
        {
            std::lock_guard lock(mutex_);
            handler_ = nullptr;
            beforeStart_.clear(); // they hold this object
        }
        if (started())
            cancel();
    }

protected:
    std::shared_ptr<ConnectionCore> shared() { return this->shared_from_this(); }

    // Runs `work` on the connection's queue; before start() it waits for it. With
    // callsRunInline, a caller already on the queue has it done inside the call, which saves a
    // turn of the thread's loop; what it would report then waits for the next turn (deliver).
    void run(std::function<void()> work) {
        const SerialQueue* queue;
        {
            std::lock_guard lock(mutex_);
            if (!queue_) {
                beforeStart_.push_back(std::move(work));
                return;
            }
            queue = &*queue_; // set once, never changed
        }
        if (callsRunInline_ && queue->isCurrent()) {
            ++issuing_;
            work();
            --issuing_;
            return;
        }
        asio::post(queue->executor(), std::move(work));
    }

    // Calls a handler or completion now, or at the next turn while a call runs inline: never
    // inside the call that caused it. Reports handed on keep their order, as each goes behind
    // what is already queued.
    template <class F> void deliver(F&& report) {
        if (issuing_ == 0)
            return report();
        asio::post(socket_->get_executor(), std::forward<F>(report));
    }

    // Set by an owner whose every report goes through deliver().
    void runCallsInline() { callsRunInline_ = true; }

    bool started() const {
        std::lock_guard lock(mutex_);
        return queue_.has_value();
    }

    bool isReady() const { return ready_; }
    bool isFinished() const { return finished_.has_value(); }
    // The error that queued and later operations complete with once the connection has ended.
    const PlatformError& finishedError() const { return *finished_; }
    Socket& socket() { return *socket_; }

    // Called on the queue once the connection is ready, and once it has ended.
    virtual void didBecomeReady() = 0;
    virtual void didFinish(const PlatformError& error) = 0;
    virtual void configure(Socket&, asio::error_code&) {}

    void fail(const PlatformError& error) {
        finish(ConnectionState{ConnectionState::Kind::failed, error}, error);
    }

private:
    using Endpoint = typename Protocol::endpoint;

    void begin() {
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            cancelled = cancelledBeforeStart_;
        }
        if (cancelled)
            return finish(ConnectionState{ConnectionState::Kind::cancelled, {}},
                          PlatformError::posix(ECANCELED));
        setState(ConnectionState{ConnectionState::Kind::preparing, {}});
        asio::error_code error;
        auto address = asio::ip::make_address(endpoint_.host, error);
        if (!error)
            return connect({Endpoint(address, endpoint_.port)}, 0, {});
        resolver_.emplace(socket_->get_executor());
        resolver_->async_resolve(
            endpoint_.host, std::to_string(endpoint_.port), Protocol::resolver::numeric_service,
            [self = shared()](const asio::error_code& error,
                              typename Protocol::resolver::results_type results) {
                if (self->isFinished())
                    return;
                if (error)
                    return self->fail(platformError(error));
                std::vector<Endpoint> endpoints;
                for (const auto& entry : results)
                    endpoints.push_back(entry.endpoint());
                self->connect(std::move(endpoints), 0, asio::error::host_not_found);
            });
    }

    // Tries the addresses in turn; the last error fails the connection.
    void connect(std::vector<Endpoint> endpoints, std::size_t index, asio::error_code last) {
        if (isFinished())
            return;
        if (index >= endpoints.size())
            return fail(platformError(last));
        Endpoint target = endpoints[index];
        asio::error_code error;
        socket_->open(target.protocol(), error);
        if (!error)
            setCloseOnExec(socket_->native_handle());
        // Non-blocking before the first operation, which would otherwise make it so itself and
        // leave the first plain read to ask again.
        if (!error)
            socket_->non_blocking(true, error);
        if (!error)
            applyOutgoingSocketMark(socket_->native_handle(), error);
        if (!error)
            configure(*socket_, error);
        if (error) {
            socket_->close(error);
            return connect(std::move(endpoints), index + 1, error);
        }
        startConnect(target, [self = shared(), endpoints = std::move(endpoints), index,
                              target](const asio::error_code& error) mutable {
            if (self->isFinished())
                return;
            if (error) {
                asio::error_code ignored;
                self->socket_->close(ignored);
                return self->connect(std::move(endpoints), index + 1, error);
            }
            // A connected socket's peer is the address it connected to: no need to ask.
            {
                std::lock_guard lock(self->mutex_);
                self->remote_ = NetworkEndpoint{target.address().to_string(), target.port()};
            }
            self->ready_ = true;
            self->setState(ConnectionState{ConnectionState::Kind::ready, {}});
            if (!self->isFinished())
                self->didBecomeReady();
        });
    }

    // Asio's own connect asks poll() whether the connection is made before it reads the outcome;
    // the kernel reports a connecting TCP socket writable only once it is, so the wait's end and
    // the socket's error say it all. `handler` runs on the socket's executor, never inside this.
    template <class Handler> void startConnect(const Endpoint& target, Handler handler) {
        auto failed = [](int code) {
            return code ? asio::error_code(code, asio::error::get_system_category())
                        : asio::error_code();
        };
        int outcome = ::connect(socket_->native_handle(), target.data(),
                                static_cast<socklen_t>(target.size())) == 0
                          ? 0
                          : errno;
        // Interrupted, the connection goes on being made, as when it is in progress.
        if (outcome != EINPROGRESS && outcome != EINTR) {
            return asio::post(socket_->get_executor(),
                              [handler = std::move(handler), error = failed(outcome)]() mutable {
                                  handler(error);
                              });
        }
        socket_->async_wait(Socket::wait_write, [self = shared(), handler = std::move(handler),
                                                 failed](const asio::error_code& waited) mutable {
            if (waited)
                return handler(waited);
            int outcome = 0;
            socklen_t length = sizeof outcome;
            if (getsockopt(self->socket_->native_handle(), SOL_SOCKET, SO_ERROR, &outcome,
                           &length) != 0)
                outcome = errno;
            handler(failed(outcome));
        });
    }

    void finish(const ConnectionState& state, const PlatformError& error) {
        if (isFinished())
            return;
        finished_ = error;
        ready_ = false;
        asio::error_code ignored;
        if (resolver_)
            resolver_->cancel();
        if (socket_)
            socket_->close(ignored);
        setState(state);
        didFinish(error);
    }

    void setState(const ConnectionState& state) {
        StateHandler handler;
        {
            std::lock_guard lock(mutex_);
            state_ = state;
            handler = handler_;
        }
        if (handler)
            deliver([handler = std::move(handler), state] { handler(state); });
    }

    const NetworkEndpoint endpoint_;

    mutable std::mutex mutex_; // guards the fields up to beforeStart_
    StateHandler handler_;
    ConnectionState state_;
    std::optional<NetworkEndpoint> remote_;
    std::optional<SerialQueue> queue_;
    std::optional<Socket> socket_;
    std::vector<std::function<void()>> beforeStart_;
    bool cancelledBeforeStart_ = false;
    bool callsRunInline_ = false; // set before the first call
    bool startingInline_ = false; // on the queue's thread only

    // Touched only on the queue.
    std::optional<typename Protocol::resolver> resolver_;
    bool ready_ = false;
    std::optional<PlatformError> finished_;
    int issuing_ = 0; // calls running inline
};

} // namespace tardigon
