#include "platform/ControlClient.h"
#include "platform/CloseOnExec.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <asio/connect.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "platform/ExtensionActivator.h"
#include "platform/SerialQueue.h"

namespace tardigon {

PlatformError extensionControlError(ExtensionControlErrorCode code, std::string text) {
    return PlatformError{std::string(extensionControlErrorDomain), static_cast<std::int64_t>(code),
                         std::move(text)};
}

const char* vpnStatusName(VPNStatus status) {
    switch (status) {
    case VPNStatus::invalid:
        return "invalid";
    case VPNStatus::disconnected:
        return "disconnected";
    case VPNStatus::connecting:
        return "connecting";
    case VPNStatus::connected:
        return "connected";
    case VPNStatus::reasserting:
        return "reasserting";
    case VPNStatus::disconnecting:
        return "disconnecting";
    }
    return "invalid";
}

namespace {
using Socket = asio::local::stream_protocol::socket;

VPNStatus statusNamed(const Json& name) {
    if (!name.is_string())
        return VPNStatus::invalid;
    for (auto status : {VPNStatus::disconnected, VPNStatus::connecting, VPNStatus::connected,
                        VPNStatus::reasserting, VPNStatus::disconnecting})
        if (name.get<std::string>() == vpnStatusName(status))
            return status;
    return VPNStatus::invalid;
}

// Whether a status answer or event comes from a daemon that serves `uid`. One that does not say
// is older than the key, and serves whoever its socket lets in.
bool servesUid(const Json& message, uid_t uid) {
    auto it = message.find("servedUid");
    if (it == message.end())
        return true;
    return it->is_number_unsigned() && it->get<std::uint64_t>() == uid;
}

std::optional<double> dateIn(const Json& message) {
    auto it = message.find("connectedDate");
    if (it == message.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}
} // namespace

uid_t ControlClient::getuidOfProcess() {
    return getuid();
}

struct ControlClient::Impl : std::enable_shared_from_this<Impl> {
    // `verifying`: connected, and waiting for the first status to tell whom the daemon serves;
    // nothing but that request is sent meanwhile.
    enum class State { idle, connecting, verifying, connected };
    struct Pending {
        std::string line; // empty once written
        Reply reply;
        std::shared_ptr<asio::steady_timer> timer;
    };

    Impl(Options o)
        : options(std::move(o)), queue("com.orvendal.Tardigon.control"), socket(queue.executor()),
          input(options.maximumLineLength + 1), retryTimer(queue.executor()),
          retryDelay(options.firstRetryDelay) {}

    // Everything below is touched on `queue` only.
    const Options options;
    SerialQueue queue;
    Socket socket;
    asio::streambuf input;
    asio::steady_timer retryTimer;
    std::chrono::milliseconds retryDelay;
    State state = State::idle;
    bool closed = false;
    bool reconnects = false; // set by the first connection: from then on, drops are mended
    bool retryPending = false;
    std::uint64_t generation = 0;
    std::uint64_t nextID = 1;
    std::map<std::uint64_t, Pending> pending;
    std::vector<std::uint64_t> unsent; // in request order, written once connected
    std::deque<std::string> output;
    bool writing = false;
    std::optional<std::string> refusal; // an id-less error the daemon sent before closing
    StatusHandler statusHandler;
    ManagerHandler managerHandler;
    LinkHandler linkHandler;

    void tellLink(ControlLink link, const std::optional<PlatformError>& error) {
        if (linkHandler)
            linkHandler(link, error);
    }

    void request(Json message, Reply reply) {
        auto id = enqueue(std::move(message), std::move(reply));
        if (!id)
            return;
        unsent.push_back(*id);
        if (state == State::connected) {
            flushUnsent();
        } else if (state == State::idle) {
            connect();
        }
    }

    // Makes a pending request with its id and deadline; none when it fails at once.
    std::optional<std::uint64_t> enqueue(Json message, Reply reply) {
        if (closed) {
            reply(std::nullopt,
                  extensionControlError(ExtensionControlErrorCode::connectionLost,
                                        "The connection to the extension was closed."));
            return std::nullopt;
        }
        std::uint64_t id = nextID++;
        Json ordered = Json::object();
        ordered["id"] = id;
        for (auto& [key, value] : message.items())
            if (key != "id")
                ordered[key] = value;
        std::string line;
        try {
            line = ordered.dump() + "\n";
        } catch (const std::exception& e) {
            reply(std::nullopt,
                  extensionControlError(ExtensionControlErrorCode::invalidConfiguration,
                                        std::string("The request cannot be sent: ") + e.what()));
            return std::nullopt;
        }
        auto timer =
            std::make_shared<asio::steady_timer>(queue.executor(), options.requestDeadline);
        timer->async_wait([weak = weak_from_this(), id](const std::error_code& error) {
            if (error)
                return;
            if (auto self = weak.lock())
                self->finish(id, std::nullopt,
                             extensionControlError(ExtensionControlErrorCode::timedOut,
                                                   "The extension did not answer in time."));
        });
        pending.emplace(id, Pending{std::move(line), std::move(reply), std::move(timer)});
        return id;
    }

    void finish(std::uint64_t id, std::optional<Json> answer, std::optional<PlatformError> error) {
        auto it = pending.find(id);
        if (it == pending.end())
            return;
        Pending done = std::move(it->second);
        pending.erase(it);
        std::erase(unsent, id);
        done.timer->cancel();
        done.reply(std::move(answer), std::move(error));
    }

    void failAll(std::vector<std::uint64_t> ids, const PlatformError& error) {
        for (auto id : ids)
            finish(id, std::nullopt, error);
    }

    std::vector<std::uint64_t> pendingIDs() const {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, entry] : pending)
            ids.push_back(id);
        return ids;
    }

    void connect() {
        if (closed || state != State::idle)
            return;
        retryTimer.cancel();
        retryPending = false;
        state = State::connecting;
        std::uint64_t attempt = ++generation;
        std::error_code ignored;
        socket.close(ignored);
        // Opened here rather than by the connect, so that it is close-on-exec from the start.
        socket.open(asio::local::stream_protocol(), ignored);
        if (socket.is_open())
            setCloseOnExec(socket.native_handle());
        socket.async_connect(asio::local::stream_protocol::endpoint(options.socketPath),
                             [self = shared_from_this(), attempt](const std::error_code& error) {
                                 self->connected(attempt, error);
                             });
    }

    void connected(std::uint64_t attempt, const std::error_code& error) {
        if (attempt != generation || closed)
            return;
        if (error.value() == EACCES) {
            // The daemon opens its socket file to the user it serves alone.
            connectFailed(notAllowedError());
            return;
        }
        if (error) {
            connectFailed(PlatformError::posix(error.value()));
            return;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != 0 && peer.uid != options.ownUid)) {
            connectFailed(extensionControlError(ExtensionControlErrorCode::untrustedPeer,
                                                "The control socket " + options.socketPath +
                                                    " is not served by root or by you."));
            return;
        }
        state = State::verifying;
        reconnects = true;
        refusal.reset();
        input.consume(input.size());
        output.clear();
        writing = false;
        read(attempt);
        // Whom the daemon serves comes first: requests already waiting (a save, a start) go
        // only to a daemon of this user, so that none of them changes another user's.
        auto id = enqueue(Json{{"op", "subscribe"}},
                          [weak = weak_from_this(), attempt](auto answer, auto error) {
                              auto self = weak.lock();
                              if (!self)
                                  return;
                              if (answer)
                                  self->verified(attempt, *answer);
                              else if (error)
                                  self->dropped(attempt, *error); // made again, with back-off
                          });
        if (!id)
            return;
        output.push_back(std::move(pending.at(*id).line));
        pending.at(*id).line.clear();
        writeNext(attempt);
    }

    // The first status of a connection: a daemon of this user is taken, one of another user's is
    // refused as its closed socket would be.
    void verified(std::uint64_t attempt, const Json& status) {
        if (attempt != generation || state != State::verifying)
            return;
        if (!servesUid(status, options.ownUid)) {
            refuse(attempt);
            return;
        }
        state = State::connected;
        // The back-off starts again only here: a socket that accepts and closes at once, or a
        // daemon of another user, must not be dialled at the first delay forever.
        retryDelay = options.firstRetryDelay;
        tellLink(ControlLink::connected, std::nullopt);
        // Requests already waiting go first, in their order; then the state of this (possibly
        // new) daemon is read again.
        flushUnsent();
        request(Json{{"op", "load"}}, [weak = weak_from_this()](auto answer, auto) {
            auto self = weak.lock();
            if (self && answer && self->managerHandler) {
                auto it = answer->find("manager");
                self->managerHandler(it == answer->end() ? Json(nullptr) : *it);
            }
        });
        if (statusHandler)
            statusHandler(statusNamed(status["status"]), dateIn(status));
    }

    PlatformError notAllowedError() const {
        return extensionControlError(ExtensionControlErrorCode::notAllowed,
                                     std::string(ExtensionActivator::refusalText));
    }

    // The daemon serves another user: nothing more goes to it.
    void refuse(std::uint64_t attempt) {
        if (state == State::connected) {
            dropped(attempt, notAllowedError());
            return;
        }
        ++generation;
        std::error_code ignored;
        socket.close(ignored);
        state = State::idle;
        output.clear();
        writing = false;
        failAll(pendingIDs(), notAllowedError()); // nothing of them was sent but the status
        tellLink(ControlLink::unreachable, notAllowedError());
        scheduleRetry();
    }

    void connectFailed(const PlatformError& error) {
        std::error_code ignored;
        socket.close(ignored);
        state = State::idle;
        failAll(unsent, error); // by value: finish() edits unsent
        tellLink(ControlLink::unreachable, error);
        scheduleRetry();
    }

    void scheduleRetry() {
        if (closed || !reconnects || retryPending)
            return;
        retryPending = true;
        retryTimer.expires_after(retryDelay);
        retryDelay = std::min(retryDelay * 2, options.longestRetryDelay);
        retryTimer.async_wait([weak = weak_from_this()](const std::error_code& error) {
            auto self = weak.lock();
            if (error || !self)
                return;
            self->retryPending = false;
            self->connect();
        });
    }

    void dropped(std::uint64_t attempt, PlatformError error) {
        if (attempt != generation || (state != State::connected && state != State::verifying))
            return;
        const bool wasConnected = state == State::connected;
        ++generation;
        std::error_code ignored;
        socket.close(ignored);
        state = State::idle;
        output.clear();
        writing = false;
        if (refusal == ExtensionActivator::refusalText)
            error = extensionControlError(ExtensionControlErrorCode::notAllowed, *refusal);
        else if (refusal)
            error.text = *refusal;
        failAll(pendingIDs(), error);
        if (statusHandler && wasConnected)
            statusHandler(VPNStatus::disconnected, std::nullopt);
        // A connection that ends before the daemon said whom it serves was never made.
        tellLink(wasConnected ? ControlLink::dropped : ControlLink::unreachable, error);
        scheduleRetry();
    }

    void flushUnsent() {
        for (auto id : unsent) {
            auto it = pending.find(id);
            if (it == pending.end())
                continue;
            output.push_back(std::move(it->second.line));
            it->second.line.clear();
        }
        unsent.clear();
        writeNext(generation);
    }

    void writeNext(std::uint64_t attempt) {
        if (writing || output.empty() || state == State::idle || state == State::connecting)
            return;
        writing = true;
        asio::async_write(
            socket, asio::buffer(output.front()),
            [self = shared_from_this(), attempt](const std::error_code& error, std::size_t) {
                if (attempt != self->generation)
                    return;
                self->writing = false;
                // A daemon that refuses this user writes why and closes: the write may fail
                // before that line is read. The read, which meets the end of the stream behind
                // it, drops the connection with those words.
                if (error.value() == EPIPE || error.value() == ECONNRESET)
                    return;
                if (error) {
                    self->dropped(attempt, PlatformError::posix(error.value()));
                    return;
                }
                self->output.pop_front();
                self->writeNext(attempt);
            });
    }

    void read(std::uint64_t attempt) {
        asio::async_read_until(
            socket, input, '\n',
            [self = shared_from_this(), attempt](const std::error_code& error, std::size_t length) {
                if (attempt != self->generation)
                    return;
                if (error == asio::error::not_found) {
                    self->dropped(attempt, extensionControlError(
                                               ExtensionControlErrorCode::lineTooLong,
                                               "The extension sent a line longer than " +
                                                   std::to_string(self->options.maximumLineLength) +
                                                   " bytes."));
                    return;
                }
                if (error) {
                    self->dropped(attempt, extensionControlError(
                                               ExtensionControlErrorCode::connectionLost,
                                               "The connection to the extension was lost."));
                    return;
                }
                std::string line(asio::buffers_begin(self->input.data()),
                                 asio::buffers_begin(self->input.data()) +
                                     static_cast<std::ptrdiff_t>(length) - 1);
                self->input.consume(length);
                self->handleLine(line);
                if (attempt == self->generation)
                    self->read(attempt);
            });
    }

    void handleLine(const std::string& line) {
        Json message;
        try {
            message = Json::parse(line);
        } catch (const std::exception&) {
            return; // a line that is not JSON answers nothing; its request runs into its deadline
        }
        if (!message.is_object())
            return;
        if (auto event = message.find("event"); event != message.end()) {
            if (*event != "status" || state != State::connected)
                return;
            if (!servesUid(message, options.ownUid)) {
                refuse(generation);
                return;
            }
            if (statusHandler)
                statusHandler(statusNamed(message["status"]), dateIn(message));
            return;
        }
        auto idField = message.find("id");
        auto errorField = message.find("error");
        if (idField == message.end() || !idField->is_number_unsigned()) {
            if (errorField != message.end() && errorField->is_string())
                refusal = errorField->get<std::string>();
            return;
        }
        std::uint64_t id = idField->get<std::uint64_t>();
        if (errorField != message.end() && !errorField->is_null()) {
            std::string text =
                errorField->is_string() ? errorField->get<std::string>() : errorField->dump();
            finish(id, std::nullopt,
                   extensionControlError(ExtensionControlErrorCode::daemonError, text));
            return;
        }
        finish(id, std::move(message), std::nullopt);
    }

    void close() {
        closed = true;
        ++generation;
        retryTimer.cancel();
        std::error_code ignored;
        socket.close(ignored);
        state = State::idle;
        failAll(pendingIDs(), extensionControlError(ExtensionControlErrorCode::connectionLost,
                                                    "The connection to the extension was closed."));
    }
};

ControlClient::ControlClient(Options options, int)
    : options_(options), impl_(std::make_shared<Impl>(std::move(options))) {}

std::shared_ptr<ControlClient> ControlClient::make(Options options) {
    return std::make_shared<ControlClient>(std::move(options), 0);
}

std::shared_ptr<ControlClient> ControlClient::shared() {
    static const std::shared_ptr<ControlClient> client = make();
    return client;
}

ControlClient::~ControlClient() {
    impl_->queue.async([impl = impl_] { impl->close(); });
}

void ControlClient::request(Json request, Reply reply) {
    impl_->queue.async(
        [impl = impl_, request = std::move(request), reply = std::move(reply)]() mutable {
            impl->request(std::move(request), std::move(reply));
        });
}

void ControlClient::setStatusHandler(StatusHandler handler) {
    impl_->queue.async([impl = impl_, handler = std::move(handler)]() mutable {
        impl->statusHandler = std::move(handler);
    });
}

void ControlClient::setManagerHandler(ManagerHandler handler) {
    impl_->queue.async([impl = impl_, handler = std::move(handler)]() mutable {
        impl->managerHandler = std::move(handler);
    });
}

void ControlClient::setLinkHandler(LinkHandler handler) {
    impl_->queue.async([impl = impl_, handler = std::move(handler)]() mutable {
        impl->linkHandler = std::move(handler);
    });
}

void ControlClient::close() {
    impl_->queue.async([impl = impl_] { impl->close(); });
}

} // namespace tardigon
