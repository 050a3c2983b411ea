#include "daemon/ControlServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon/ControlRequest.h"

namespace tardigon {

namespace {
std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string line(const Json& message) { return encodeJSONText(message) + "\n"; }

Json errorAnswer(const Json& id, std::string text) {
    Json answer = Json::object();
    answer["id"] = id;
    answer["error"] = std::move(text);
    return answer;
}
} // namespace

ControlServer::ControlServer(std::string path, std::optional<uid_t> allowedUid, Handler handler)
    : path_(std::move(path)), allowedUid_(allowedUid), handler_(std::move(handler)) {}

ControlServer::~ControlServer() { stop(); }

namespace {
// True when a server accepts connections on the socket at `address`.
bool someoneAnswers(const sockaddr_un& address) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool answers = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                   errno == EAGAIN; // a full backlog is still a live server
    close(probe);
    return answers;
}
} // namespace

std::optional<std::string> ControlServer::start() {
    auto failed = [this](std::string reason) -> std::optional<std::string> {
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
        if (lockFd_ >= 0) close(lockFd_);
        lockFd_ = -1;
        return reason;
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return "Control socket path is too long: " + path_;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    // Held for the server's life: two daemons starting at once cannot both take the socket.
    std::string lockPath = path_ + ".lock";
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return failed(errorText(("open " + lockPath).c_str()));
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0)
        return failed(errno == EWOULDBLOCK ? alreadyServed() : errorText(("lock " + lockPath).c_str()));

    struct stat existing{};
    if (lstat(path_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return failed("Refusing to replace " + path_ + ": not a socket");
        // Only a socket file with nobody behind it is replaced.
        if (someoneAnswers(address)) return failed(alreadyServed());
        unlink(path_.c_str());
    }
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return failed(errorText("socket"));
    // Nobody but the owner may connect at the file level; SO_PEERCRED is the real check.
    mode_t old = umask(0177);
    int bound = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (bound != 0) return failed(errorText(("bind " + path_).c_str()));
    bound_ = true;
    if (allowedUid_ && chown(path_.c_str(), *allowedUid_, static_cast<gid_t>(-1)) != 0)
        return failed(errorText(("chown " + path_).c_str()));
    if (listen(listener_, 64) != 0) return failed(errorText("listen"));
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return failed(errorText("eventfd"));
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

std::string ControlServer::alreadyServed() const {
    return "Another Tardigon daemon is already running and answering on " + path_ +
           "; stop it first (one daemon per machine serves its allowed user).";
}

void ControlServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) {
        wake();
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, client] : clients_) close(client.fd);
    clients_.clear();
    if (listener_ >= 0) {
        close(listener_);
        listener_ = -1;
    }
    // Only the server that bound the socket removes it, never one that was refused.
    if (bound_) unlink(path_.c_str());
    bound_ = false;
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
    if (lockFd_ >= 0) close(lockFd_);
    lockFd_ = -1;
}

void ControlServer::wake() {
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

bool ControlServer::push(ClientID client, const Json& message) {
    {
        std::lock_guard lock(mutex_);
        auto it = clients_.find(client);
        if (it == clients_.end()) return false;
        it->second.output += line(message);
    }
    wake();
    return true;
}

void ControlServer::run() {
    std::vector<pollfd> fds;
    std::vector<ClientID> ids;
    for (;;) {
        fds.clear();
        ids.clear();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            fds.push_back({listener_, POLLIN, 0});
            fds.push_back({wakeFd_, POLLIN, 0});
            for (auto& [id, client] : clients_) {
                short events = POLLIN;
                if (!client.output.empty()) events |= POLLOUT;
                fds.push_back({client.fd, events, 0});
                ids.push_back(id);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)!read(wakeFd_, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) accept();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            short revents = fds[i + 2].revents;
            if (!revents) continue;
            ClientID id = ids[i];
            std::unique_lock lock(mutex_);
            auto it = clients_.find(id);
            if (it == clients_.end()) continue;
            Client& client = it->second;
            if (revents & POLLOUT) {
                ssize_t n = send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
                if (n > 0) client.output.erase(0, static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR) revents |= POLLHUP;
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                lock.unlock();
                readFrom(id, client);
            }
        }
    }
}

void ControlServer::accept() {
    for (;;) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred peer{};
        socklen_t length = sizeof peer;
        bool allowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                       (peer.uid == 0 || (allowedUid_ && peer.uid == *allowedUid_));
        if (!allowed) {
            std::string refusal = line(errorAnswer(nullptr, "Not allowed to control Tardigon."));
            (void)!send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        std::lock_guard lock(mutex_);
        clients_.emplace(nextID_++, Client{fd, {}, {}});
    }
}

// Runs on the server thread only; the client entry stays valid because only this thread
// removes entries.
void ControlServer::readFrom(ClientID id, Client& client) {
    char buffer[65536];
    bool closed = false;
    for (;;) {
        ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            client.input.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = client.input.find('\n', start)) != std::string::npos; start = end + 1)
        answer(id, client, std::string_view(client.input).substr(start, end - start));
    client.input.erase(0, start);
    if (client.input.size() > maximumLineLength) {
        std::lock_guard lock(mutex_);
        client.output += line(errorAnswer(nullptr, "Request line is too long."));
        client.input.clear();
        closed = true;
    }
    if (closed) {
        std::lock_guard lock(mutex_);
        // What is still queued is written best-effort before the descriptor goes.
        if (!client.output.empty())
            (void)!send(client.fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
        close(client.fd);
        clients_.erase(id);
    }
}

void ControlServer::answer(ClientID id, Client& client, std::string_view text) {
    Json requestID = nullptr;
    std::string answerLine;
    try {
        auto request = parseControlRequest(text);
        if (!request) return;
        if (auto it = request->find("id"); it != request->end()) requestID = *it;
        answerLine = controlAnswerLine(requestID, handler_(id, *request));
    } catch (const std::exception& e) {
        answerLine = line(errorAnswer(requestID, e.what()));
    }
    std::lock_guard lock(mutex_);
    client.output += answerLine;
}

} // namespace tardigon
