#pragma once

// A loopback HTTP server in the application's place: it records every request it receives and
// answers each with the reply set for its path. One connection at a time, closed after the reply.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tardigon::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

struct StandInReply {
    int status = 200;
    std::string body = R"({"ok":true})";
    bool silent = false; // accept the request and never answer
};

// A loopback port that refuses connections while this lives: bound, never listening, so that no
// other program can take it and answer meanwhile.
class RefusingLoopbackPort {
public:
    RefusingLoopbackPort() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a port on 127.0.0.1");
        port_ = ntohs(address.sin_port);
    }
    ~RefusingLoopbackPort() { ::close(socket_); }
    RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
    RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = 0;
};

class StandInAutomationServer {
public:
    StandInAutomationServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("stand-in server: cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~StandInAutomationServer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }

    void setReply(const std::string& path, StandInReply reply) {
        std::lock_guard lock(mutex_);
        replies_[path] = std::move(reply);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            answer(connection);
            ::close(connection);
        }
    }

    // Reads until `have` holds `wanted` bytes or the peer stops; false on time-out or close.
    bool readMore(int connection, std::string& have) {
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        have.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    void answer(int connection) {
        std::string data;
        std::size_t headerEnd;
        while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(connection, data))
                return;
        RecordedRequest request;
        std::string head = data.substr(0, headerEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        std::size_t space1 = requestLine.find(' '), space2 = requestLine.rfind(' ');
        request.method = requestLine.substr(0, space1);
        request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
        for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
            std::size_t next = head.find("\r\n", at + 2);
            std::string line =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
                request.headers[name] =
                    valueStart == std::string::npos ? "" : line.substr(valueStart);
            }
            at = next;
        }
        std::size_t length = 0;
        if (auto found = request.headers.find("content-length"); found != request.headers.end())
            length = std::stoul(found->second);
        request.body = data.substr(headerEnd + 4);
        while (request.body.size() < length)
            if (!readMore(connection, request.body))
                return;

        StandInReply reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (auto found = replies_.find(request.path); found != replies_.end())
                reply = found->second;
        }
        if (reply.silent) {
            std::string ignored;
            while (!stopping_ && readMore(connection, ignored)) {
            }
            return;
        }
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) +
                               " Reply\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                               reply.body;
        ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_; // guards replies_ and requests_
    std::map<std::string, StandInReply> replies_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

} // namespace tardigon::testing
