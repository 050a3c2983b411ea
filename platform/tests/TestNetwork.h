#pragma once

// Loopback peers for the connection tests, written on plain blocking sockets so that they do
// not share code with what they test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/Bytes.h"
#include "platform/PlatformError.h"
#include "shaping/MonotonicClock.h"

namespace testnet {

// What one receive of a connection completed with.
struct Received {
    std::optional<tardigon::Bytes> content;
    bool isComplete;
    std::optional<tardigon::PlatformError> error;
};

// Listens on `host` (an IPv4 address of the loopback interface, 127.0.0.1 unless given).
inline int listenOnLoopback(int type, int backlog, std::uint16_t& port,
                            const char* host = "127.0.0.1") {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
        std::abort();
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    if (type == SOCK_STREAM && listen(fd, backlog) != 0)
        std::abort();
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Polls `predicate` every 2 ms until it holds (true) or `seconds` have passed (false).
template <class Predicate> bool eventually(Predicate predicate, double seconds = 10) {
    const double until = tardigon::MonotonicClock::now() + seconds;
    while (!predicate()) {
        if (tardigon::MonotonicClock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Both ends of a TCP connection over 127.0.0.1: the accepted one first, then the connecting one.
inline std::pair<int, int> connectedLoopbackPair() {
    std::uint16_t port = 0;
    int listener = listenOnLoopback(SOCK_STREAM, 1, port);
    int connecting = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    int accepted = accept(listener, nullptr, nullptr);
    close(listener);
    return {accepted, connecting};
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline std::uint16_t closedPort() {
    std::uint16_t port = 0;
    close(listenOnLoopback(SOCK_STREAM, 1, port));
    return port;
}

// Accepts one TCP connection on 127.0.0.1 (or `host`) and runs `serve` with it on its own thread.
class TcpServer {
public:
    explicit TcpServer(std::function<void(int)> serve, int backlog = 4,
                       const char* host = "127.0.0.1") {
        listener_ = listenOnLoopback(SOCK_STREAM, backlog, port_, host);
        if (serve)
            thread_ = std::thread([this, serve = std::move(serve)] {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd < 0)
                    return;
                serve(fd);
                close(fd);
            });
    }
    ~TcpServer() {
        shutdown(listener_, SHUT_RDWR); // wakes a pending accept
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    std::uint16_t port() const { return port_; }
    int listener() const { return listener_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

inline std::string readAll(int fd) {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    return all;
}

inline void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Collects values from callbacks and lets the test wait for them, with a limit.
template <class T> class Inbox {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }
    // Waits until at least `count` values arrived; returns all of them so far.
    std::vector<T> waitFor(size_t count, double seconds = 10) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                          [&] { return values_.size() >= count; });
        return values_;
    }
    std::vector<T> now() {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> values_;
};

// A UDP server on its own thread: notes each datagram with the sender's port and time
// (MonotonicClock seconds) and, when echoing, answers with the same bytes.
class UdpServer {
public:
    struct Arrival {
        tardigon::Bytes content;
        std::uint16_t senderPort;
        double at;
    };

    // Port 0: any free port. Without `records`, for long runs that only need the echo.
    explicit UdpServer(bool echoes = true, std::uint16_t port = 0,
                       in_addr_t address = INADDR_LOOPBACK, bool records = true)
        : echoes_(echoes), records_(records) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(address);
        local.sin_port = htons(port);
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            std::abort();
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        timeval tick{0, 20000}; // how often the thread looks at the stop flag
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        thread_ = std::thread([this] { serve(); });
    }
    ~UdpServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }

    std::uint16_t port() const { return port_; }
    std::vector<Arrival> waitFor(std::size_t count, double seconds = 10) {
        return arrivals_.waitFor(count, seconds);
    }
    std::vector<Arrival> arrivals() { return arrivals_.now(); }
    // Sends from the server's own address and port, as its answers come.
    void reply(const tardigon::Bytes& content, std::uint16_t toPort) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(toPort);
        sendto(fd_, content.data(), content.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    void serve() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
            if (n < 0)
                continue;
            if (echoes_)
                sendto(fd_, buffer.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&peer), length);
            if (records_)
                arrivals_.put({tardigon::Bytes(buffer.begin(), buffer.begin() + n),
                               ntohs(peer.sin_port), tardigon::MonotonicClock::now()});
        }
    }

    bool echoes_;
    bool records_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    Inbox<Arrival> arrivals_;
    std::thread thread_;
};

// Runs the tests matching `filter` of this very program in a new, empty network namespace
// (only a loopback interface, down): nothing there can reach any other network. Returns the
// exit status, or -1 when a namespace cannot be made here. The tests find the variable
// TARDIGON_IN_TEST_NAMESPACE set.
inline int runInNewNetworkNamespace(const std::string& filter, std::string& output) {
    if (geteuid() != 0 || std::system("unshare --net true >/dev/null 2>&1") != 0)
        return -1;
    std::string command = "TARDIGON_IN_TEST_NAMESPACE=1 unshare --net /proc/" +
                          std::to_string(getpid()) + "/exe --gtest_filter='" + filter + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline bool inTestNamespace() {
    return std::getenv("TARDIGON_IN_TEST_NAMESPACE") != nullptr;
}

} // namespace testnet
