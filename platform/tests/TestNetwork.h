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
#include <string>
#include <thread>
#include <vector>

#include "model/Base64.h"
#include "platform/PlatformError.h"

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
