#include "StandInResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "ForkSafeMutex.h"
#include "PeerCheck.h"
#include "QuietThread.h"

namespace tardigon {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t headLimit = 64 * 1024;
constexpr long long bodyLimit = 64LL * 1024 * 1024; // a larger upload is cut off
constexpr std::size_t connectionLimit = 64;
constexpr auto idleLimit = std::chrono::seconds(10);  // a request that stops coming
constexpr auto lingerLimit = std::chrono::seconds(2); // reading what follows our reply
constexpr auto silenceLimit = std::chrono::hours(1);  // a "never answers" nobody ended

struct Script {
    std::uint64_t id;
    std::string target;
    std::optional<std::string> reply;
};

struct Connection {
    enum class State { head, body, linger, silent } state = State::head;
    int fd = -1;
    std::string in;
    std::string out;
    long long bodyLeft = 0;
    std::uint64_t script = 0;
    Clock::time_point deadline;
};

ForkSafeMutex stateMutex; // guards the scripts and the ids to close
std::deque<Script> scripts;
std::set<std::uint64_t> closing;
std::uint64_t nextId = 1;

std::atomic<StandInResponder*> current{nullptr};
ForkSafeMutex creation;
bool creationTried = false;

int listenOnLoopback(bool listens, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listens && listen(fd, 64) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// The request target and how much body follows, read from a complete head.
struct Head {
    std::string target;
    long long contentLength = 0;
    bool chunked = false;
    bool expectsContinue = false;
};

Head readHead(std::string_view head) {
    Head result;
    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto first = line.find(' ');
    auto second = line.find(' ', first == std::string_view::npos ? first : first + 1);
    if (first != std::string_view::npos)
        result.target = std::string(line.substr(first + 1, second - first - 1));
    while (lineEnd != std::string_view::npos) {
        auto start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view field = head.substr(start, lineEnd - start);
        auto colon = field.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = field.substr(0, colon);
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (equalsIgnoringCase(name, "Content-Length")) {
            long long n = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || n > bodyLimit)
                    break;
                n = n * 10 + (c - '0');
            }
            result.contentLength = n;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            result.chunked = true;
        } else if (equalsIgnoringCase(name, "Expect")) {
            result.expectsContinue = true;
        }
    }
    return result;
}

// The oldest script for the target, else the oldest of all; null when there is none.
std::optional<Script> takeScript(const std::string& target) {
    std::lock_guard lock(stateMutex);
    auto it = std::find_if(scripts.begin(), scripts.end(),
                           [&](const Script& s) { return s.target == target; });
    if (it == scripts.end())
        it = scripts.begin();
    if (it == scripts.end())
        return std::nullopt;
    Script script = std::move(*it);
    scripts.erase(it);
    return script;
}

// Whether the connecting socket belongs to this process's user.
bool fromOwnUser(int fd) {
    sockaddr_in peer{}, local{};
    socklen_t peerLength = sizeof peer, localLength = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return false;
    char peerText[INET_ADDRSTRLEN], localText[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText) ||
        !inet_ntop(AF_INET, &local.sin_addr, localText, sizeof localText))
        return false;
    return loopbackPeerBelongsTo(geteuid(), peerText, ntohs(peer.sin_port), localText,
                                 ntohs(local.sin_port));
}

} // namespace

StandInResponder* StandInResponder::shared() {
    if (auto* responder = current.load(std::memory_order_acquire))
        return responder;
    std::lock_guard lock(creation);
    if (auto* responder = current.load())
        return responder;
    if (creationTried)
        return nullptr;
    creationTried = true;
    int port = 0, refusingPort = 0;
    int listener = listenOnLoopback(true, port);
    int refusing = listenOnLoopback(false, refusingPort); // bound, never listening
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listener < 0 || refusing < 0 || wake < 0) {
        for (int fd : {listener, refusing, wake})
            if (fd >= 0)
                close(fd);
        return nullptr;
    }
    auto* responder = new StandInResponder(listener, port, refusing, refusingPort, wake);
    try {
        startQuietThread([responder] { responder->run(); });
    } catch (...) {
        return nullptr; // kept: its sockets are still the process's
    }
    current.store(responder, std::memory_order_release);
    return responder;
}

void StandInResponder::forgetAfterFork() {
    // The child shares the parent's listening socket; it makes its own on first use.
    if (auto* old = current.exchange(nullptr)) {
        close(old->listener_);
        close(old->refusing_);
        close(old->wake_);
    }
    stateMutex.reinitialiseAfterFork();
    creation.reinitialiseAfterFork();
    scripts.clear();
    closing.clear();
    creationTried = false;
}

StandInResponder::StandInResponder(int listener, int port, int refusing, int refusingPort, int wake)
    : listener_(listener), port_(port), refusing_(refusing), refusingPort_(refusingPort),
      wake_(wake) {}

std::uint64_t StandInResponder::expect(std::string target, std::optional<std::string> reply) {
    std::lock_guard lock(stateMutex);
    std::uint64_t id = nextId++;
    scripts.push_back(Script{id, std::move(target), std::move(reply)});
    return id;
}

void StandInResponder::forget(std::uint64_t id) {
    {
        std::lock_guard lock(stateMutex);
        auto it = std::find_if(scripts.begin(), scripts.end(),
                               [&](const Script& s) { return s.id == id; });
        if (it != scripts.end()) {
            scripts.erase(it);
            return;
        }
        closing.insert(id);
    }
    wake();
}

void StandInResponder::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
}

void StandInResponder::run() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    char buffer[16384];
    for (;;) {
        auto now = Clock::now();
        {
            std::lock_guard lock(stateMutex);
            for (auto& c : connections)
                if (c.script && closing.count(c.script))
                    c.deadline = now;
            // A taken script always has its connection here by now; the rest closed already.
            closing.clear();
        }
        // Close what is overdue; a connection reaches here only between its reads.
        std::erase_if(connections, [&](Connection& c) {
            if (c.deadline > now)
                return false;
            close(c.fd);
            return true;
        });
        fds.clear();
        fds.push_back({wake_, POLLIN, 0});
        fds.push_back(
            {listener_, static_cast<short>(connections.size() < connectionLimit ? POLLIN : 0), 0});
        auto next = now + silenceLimit;
        for (auto& c : connections) {
            short events = POLLIN;
            if (c.state == Connection::State::linger && !c.out.empty())
                events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            next = std::min(next, c.deadline);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        int ready = poll(fds.data(), fds.size(),
                         static_cast<int>(std::clamp<long long>(wait + 1, 1, 60000)));
        if (ready < 0 && errno != EINTR)
            return;
        now = Clock::now();
        if (fds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] auto got = read(wake_, &count, sizeof count);
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            Connection& c = connections[i - 2];
            if (fds[i].revents & POLLOUT && c.state == Connection::State::linger) {
                ssize_t sent = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (sent > 0)
                    c.out.erase(0, static_cast<std::size_t>(sent));
                else if (sent < 0 && errno != EAGAIN)
                    c.deadline = now;
                if (c.out.empty() && c.state == Connection::State::linger)
                    shutdown(c.fd, SHUT_WR);
            }
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                if (got == 0 || errno != EAGAIN)
                    c.deadline = now; // the peer is done (libcurl gave up, or it ended)
                continue;
            }
            std::string_view data(buffer, static_cast<std::size_t>(got));
            if (c.state == Connection::State::head) {
                c.in.append(data);
                auto end = c.in.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (c.in.size() > headLimit)
                        c.deadline = now;
                    else
                        c.deadline = now + idleLimit;
                    continue;
                }
                Head head = readHead(std::string_view(c.in).substr(0, end));
                std::size_t extra = c.in.size() - end - 4;
                c.in.clear();
                auto script = takeScript(head.target);
                if (!script) {
                    c.deadline = now; // no transfer expects this: end it with no reply
                    continue;
                }
                c.script = script->id;
                if (!script->reply) {
                    c.state = Connection::State::silent;
                    c.deadline = now + silenceLimit;
                    continue;
                }
                c.out = std::move(*script->reply);
                c.bodyLeft =
                    head.chunked || head.expectsContinue
                        ? 0 // answer before the body; the rest is read while lingering
                        : std::max(0LL, head.contentLength - static_cast<long long>(extra));
                if (c.bodyLeft > 0) {
                    c.state = Connection::State::body;
                    c.deadline = now + idleLimit;
                    continue;
                }
                c.state = Connection::State::linger;
                c.deadline = now + lingerLimit;
            } else if (c.state == Connection::State::body) {
                c.bodyLeft -= got;
                c.deadline = now + idleLimit;
                if (c.bodyLeft <= 0) {
                    c.state = Connection::State::linger;
                    c.deadline = now + lingerLimit;
                }
            }
            // While lingering or silent, what comes is read and dropped.
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0 && !fromOwnUser(fd)) {
                close(fd); // another local user must not take this app's answers
                fd = -1;
            }
            if (fd >= 0) {
                Connection c;
                c.fd = fd;
                c.deadline = now + idleLimit;
                connections.push_back(std::move(c));
            }
        }
    }
}

} // namespace tardigon
