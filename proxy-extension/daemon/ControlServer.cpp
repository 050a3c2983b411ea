#include "daemon/ControlServer.h"
#include "platform/AcceptCloseOnExec.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "daemon/ControlRequest.h"

namespace tardigon {

namespace {
using asio::local::stream_protocol;

std::string errorText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

std::string line(const Json& message) {
    return encodeJSONText(message) + "\n";
}

Json errorAnswer(const Json& id, std::string text) {
    Json answer = Json::object();
    answer["id"] = id;
    answer["error"] = std::move(text);
    return answer;
}

// The answer as written: the request's "id" first, then the handler's keys.
std::string answerLine(const Json& requestID, const Json& reply) {
    try {
        return controlAnswerLine(requestID, reply);
    } catch (const std::exception& e) {
        return line(errorAnswer(requestID, e.what()));
    }
}

// True when a server listens on the socket at `address`. Never waits: a blocking connect to a
// listener whose backlog is full would wait until it accepts, for ever if it never does.
bool someoneAnswers(const sockaddr_un& address) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return false;
    bool answers =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN || errno == EINPROGRESS; // a full backlog is still a live server
    close(probe);
    return answers;
}
} // namespace

// Everything below runs on `strand` unless it says otherwise; the pending operations and the
// replies keep the Impl alive (or, for replies, find it gone), never the ControlServer.
struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
    struct Client {
        Client(ClientID id, stream_protocol::socket socket) : id(id), socket(std::move(socket)) {}
        ClientID id;
        stream_protocol::socket socket;
        std::array<char, 16384> buffer{};
        std::string input;
        std::deque<std::string> output;
        std::size_t queued = 0;   // bytes in `output`
        std::size_t awaiting = 0; // requests handed to the handler and not yet answered
        bool writing = false;
        bool readClosed = false;
        bool closed = false;
    };
    using ClientPointer = std::shared_ptr<Client>;

    Impl(ThreadPool& pool, std::optional<uid_t> allowedUid, Handler handler)
        : strand(asio::make_strand(pool.context())), acceptor(strand), retry(strand),
          allowedUid(allowedUid), handler(std::move(handler)) {}

    asio::strand<asio::io_context::executor_type> strand;
    stream_protocol::acceptor acceptor;
    asio::steady_timer retry;
    std::optional<uid_t> allowedUid;
    Handler handler;
    bool stopped = false;
    std::unordered_map<ClientID, ClientPointer> clients;
    ClientID nextID = 1;

    std::mutex liveMutex; // guards live: the clients push() may queue for, read from any thread
    std::unordered_set<ClientID> live;

    // Any thread. The acceptor owns `listener` from here on, even when this fails.
    std::optional<std::string> serve(int listener) {
        asio::error_code error;
        acceptor.assign(stream_protocol(), listener, error);
        if (error) {
            close(listener);
            return "listen: " + error.message();
        }
        asio::post(strand, [self = shared_from_this()] { self->accept(); });
        return std::nullopt;
    }

    void accept() {
        if (stopped)
            return;
        acceptor.async_wait(stream_protocol::acceptor::wait_read,
                            [self = shared_from_this()](asio::error_code error) {
                                if (self->stopped || error == asio::error::operation_aborted)
                                    return;
                                stream_protocol::socket socket(self->acceptor.get_executor());
                                if (!error)
                                    error = acceptCloseOnExec(self->acceptor, socket);
                                if (nothingToAccept(error))
                                    return self->accept();
                                if (error) {
                                    // Out of descriptors: wait for some to be freed rather than
                                    // spin.
                                    self->retry.expires_after(std::chrono::milliseconds(100));
                                    self->retry.async_wait([self](const asio::error_code& e) {
                                        if (!e)
                                            self->accept();
                                    });
                                    return;
                                }
                                self->admit(std::move(socket));
                                self->accept();
                            });
    }

    static void refuse(stream_protocol::socket& socket, const std::string& text) {
        std::string refusal = line(errorAnswer(nullptr, text));
        (void)!send(socket.native_handle(), refusal.data(), refusal.size(),
                    MSG_NOSIGNAL | MSG_DONTWAIT);
        asio::error_code ignored;
        socket.close(ignored);
    }

    void admit(stream_protocol::socket socket) {
        ucred peer{};
        socklen_t length = sizeof peer;
        bool allowed =
            getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
            (peer.uid == 0 || (allowedUid && peer.uid == *allowedUid));
        if (!allowed)
            return refuse(socket, "Not allowed to control Tardigon.");
        if (clients.size() >= maximumClients)
            return refuse(socket, "Too many control clients.");
        auto client = std::make_shared<Client>(nextID++, std::move(socket));
        clients.emplace(client->id, client);
        {
            std::lock_guard lock(liveMutex);
            live.insert(client->id);
        }
        read(client);
    }

    void read(const ClientPointer& client) {
        client->socket.async_read_some(
            asio::buffer(client->buffer),
            [self = shared_from_this(), client](const asio::error_code& error, std::size_t n) {
                if (client->closed)
                    return;
                if (error) {
                    client->readClosed = true;
                    return self->finishIfDone(client);
                }
                client->input.append(client->buffer.data(), n);
                self->takeLines(client);
                if (!client->readClosed)
                    self->read(client);
            });
    }

    void takeLines(const ClientPointer& client) {
        std::size_t start = 0;
        for (std::size_t end;
             !client->closed && (end = client->input.find('\n', start)) != std::string::npos;
             start = end + 1)
            request(client, std::string_view(client->input).substr(start, end - start));
        if (client->closed)
            return;
        client->input.erase(0, start);
        if (client->input.size() > maximumLineLength) {
            client->input.clear();
            client->input.shrink_to_fit();
            client->readClosed = true;
            queue(client, line(errorAnswer(nullptr, "Request line is too long.")));
            finishIfDone(client);
        }
    }

    void request(const ClientPointer& client, std::string_view text) {
        Json requestID = nullptr;
        Json request;
        try {
            auto parsed = parseControlRequest(text);
            if (!parsed)
                return;
            request = std::move(*parsed);
            if (auto it = request.find("id"); it != request.end())
                requestID = *it;
        } catch (const std::exception& e) {
            // Through the strand like every answer, so that answers ready at once keep their order.
            ++client->awaiting;
            asio::post(strand, [self = shared_from_this(), id = client->id,
                                text = line(errorAnswer(requestID, e.what()))]() mutable {
                self->answered(id, std::move(text));
            });
            return;
        }
        ++client->awaiting;
        Reply reply = [weak = weak_from_this(), id = client->id, requestID,
                       answered = std::make_shared<std::once_flag>()](Json answer) {
            std::call_once(*answered, [&] {
                auto self = weak.lock();
                if (!self)
                    return;
                // Encoded on the replying thread, so a large answer does not hold the strand.
                asio::post(self->strand,
                           [self, id, text = answerLine(requestID, answer)]() mutable {
                               self->answered(id, std::move(text));
                           });
            });
        };
        try {
            if (!handler)
                throw Error("The daemon is stopping.");
            handler(client->id, request, reply);
        } catch (const std::exception& e) {
            reply(errorAnswer(requestID, e.what()));
        }
    }

    void answered(ClientID id, std::string text) {
        auto it = clients.find(id);
        if (it == clients.end())
            return;
        auto client = it->second;
        --client->awaiting;
        queue(client, std::move(text));
        finishIfDone(client);
    }

    void queue(const ClientPointer& client, std::string text) {
        if (client->closed)
            return;
        client->queued += text.size();
        client->output.push_back(std::move(text));
        // A client that does not read its answers is dropped before it costs the daemon memory.
        if (client->queued > maximumQueuedOutput)
            return drop(client);
        write(client);
    }

    void write(const ClientPointer& client) {
        if (client->writing || client->output.empty() || client->closed)
            return;
        client->writing = true;
        asio::async_write(
            client->socket, asio::buffer(client->output.front()),
            [self = shared_from_this(), client](const asio::error_code& error, std::size_t) {
                client->writing = false;
                if (client->closed)
                    return;
                if (error)
                    return self->drop(client);
                client->queued -= client->output.front().size();
                client->output.pop_front();
                self->write(client);
                self->finishIfDone(client);
            });
    }

    // A client that finished sending is closed once every request it made is answered.
    void finishIfDone(const ClientPointer& client) {
        if (client->readClosed && client->awaiting == 0 && client->output.empty() &&
            !client->writing)
            drop(client);
    }

    void drop(const ClientPointer& reference) {
        // The caller's pointer may be the map's own entry, which the erase below destroys.
        ClientPointer client = reference;
        if (client->closed)
            return;
        client->closed = true;
        asio::error_code ignored;
        client->socket.close(ignored);
        client->output.clear();
        clients.erase(client->id);
        std::lock_guard lock(liveMutex);
        live.erase(client->id);
    }

    void stop() {
        stopped = true;
        handler = nullptr;
        asio::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        auto all = clients;
        for (auto& [id, client] : all)
            drop(client);
    }
};

ControlServer::ControlServer(std::string path, std::optional<uid_t> allowedUid, Handler handler,
                             ThreadPool& pool)
    : path_(std::move(path)), allowedUid_(allowedUid),
      impl_(std::make_shared<Impl>(pool, allowedUid, std::move(handler))) {}

ControlServer::~ControlServer() {
    stop();
}

std::optional<std::string> ControlServer::start() {
    int listener = -1;
    auto failed = [this, &listener](std::string reason) -> std::optional<std::string> {
        if (listener >= 0)
            close(listener);
        if (bound_)
            unlink(path_.c_str());
        bound_ = false;
        releaseLock();
        return reason;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path)
        return "Control socket path is too long: " + path_;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    // Held for the server's life: two daemons starting at once cannot both take the socket.
    const std::string lockPath = path_ + ".lock";
    lockFd_ = takeLockFile(lockPath);
    if (lockFd_ < 0) {
        if (errno == EWOULDBLOCK)
            return failed(alreadyServed());
        if (errno == ESTALE)
            return failed("Cannot lock " + lockPath + ": it keeps being replaced.");
        return failed(errorText(("lock " + lockPath).c_str()));
    }

    struct stat existing {};
    if (lstat(path_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return failed("Refusing to replace " + path_ + ": not a socket");
        // Only a socket file with nobody behind it is replaced.
        if (someoneAnswers(address))
            return failed(alreadyServed());
        unlink(path_.c_str());
    }
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return failed(errorText("socket"));
    // Nobody but the owner may connect at the file level; SO_PEERCRED is the real check.
    mode_t old = umask(0177);
    int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (bound != 0)
        return failed(errorText(("bind " + path_).c_str()));
    bound_ = true;
    if (allowedUid_ && chown(path_.c_str(), *allowedUid_, static_cast<gid_t>(-1)) != 0)
        return failed(errorText(("chown " + path_).c_str()));
    if (listen(listener, 64) != 0)
        return failed(errorText("listen"));
    if (auto error = impl_->serve(listener)) {
        listener = -1; // the acceptor closed it
        return failed(*error);
    }
    return std::nullopt;
}

int ControlServer::takeLockFile(const std::string& path, const std::function<void()>& locked) {
    // The server that stops removes the file while it still holds the lock, so a server that
    // locked a file no longer at the path (opened before that removal) tries the path again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd); // another server's file, not this one's to remove
            errno = error;
            return -1;
        }
        if (locked)
            locked();
        struct stat held {
        }, named{};
        if (fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            return fd;
        // A server that stopped meanwhile removed the file this one locked.
        close(fd);
    }
    errno = ESTALE;
    return -1;
}

std::string ControlServer::alreadyServed() const {
    return "Another Tardigon daemon is already running and answering on " + path_ +
           "; stop it first (one daemon per machine serves its allowed user).";
}

void ControlServer::stop() {
    std::promise<void> stopped;
    asio::post(impl_->strand, [this, &stopped] {
        impl_->stop();
        stopped.set_value();
    });
    stopped.get_future().wait();
    // Only the server that bound the socket removes it, never one that was refused.
    if (bound_)
        unlink(path_.c_str());
    bound_ = false;
    releaseLock();
}

void ControlServer::releaseLock() {
    if (lockFd_ < 0)
        return;
    // Removed before the lock is let go: a server waiting to start finds no file, or one whose
    // lock it can take, never the removed one.
    unlink((path_ + ".lock").c_str());
    close(lockFd_);
    lockFd_ = -1;
}

bool ControlServer::push(ClientID client, const Json& message) {
    {
        std::lock_guard lock(impl_->liveMutex);
        if (!impl_->live.count(client))
            return false;
    }
    asio::post(impl_->strand, [impl = impl_, client, text = line(message)]() mutable {
        auto it = impl->clients.find(client);
        if (it != impl->clients.end()) {
            auto pointer = it->second;
            impl->queue(pointer, std::move(text));
        }
    });
    return true;
}

} // namespace tardigon
