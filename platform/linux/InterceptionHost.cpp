#include "platform/linux/InterceptionHost.h"

#include <algorithm>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/BufferPool.h"
#include "platform/ConnectionCore.h"
#include "platform/Logger.h"
#include "platform/linux/ConnectionTracking.h"
#include "platform/linux/Interception.h"
#include "platform/linux/ProcessIdentity.h"
#include "platform/linux/SocketOwners.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr int originalDestinationIPv6 = 80; // IP6T_SO_ORIGINAL_DST
constexpr std::size_t readSize = 65536;

Logger& hostLog() {
    static Logger logger("com.orvendal.Tardigon.ProxyExtension", "interception");
    return logger;
}

void markSocket(int fd) {
    std::uint32_t mark = Interception::ownSocketMark;
    setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

// Ends a TCP connection with a reset, which is how a refused or cut connection reaches the
// app: the kernel already completed its handshake.
template <class Socket> void resetSocket(Socket& socket) {
    asio::error_code ignored;
    if (!socket.is_open()) return;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

sockaddr_storage storageOf(const asio::ip::address& address, std::uint16_t port) {
    sockaddr_storage storage{};
    if (address.is_v4()) {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&a.sin_addr, bytes.data(), 4);
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(&a.sin6_addr, bytes.data(), 16);
    }
    return storage;
}

template <class Endpoint> Endpoint endpointOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &a.sin_addr, 4);
        return Endpoint(asio::ip::address_v4(bytes), ntohs(a.sin_port));
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &a.sin6_addr, 16);
    return Endpoint(asio::ip::address_v6(bytes), ntohs(a.sin6_port));
}

HostEndpoint hostEndpointOf(const asio::ip::address& address, std::uint16_t port) {
    auto plain = address;
    if (plain.is_v6() && plain.to_v6().is_v4_mapped())
        plain = asio::ip::make_address_v4(asio::ip::v4_mapped, plain.to_v6());
    return HostEndpoint{plain.to_string(), std::to_string(port)};
}

FlowMetadata metadataOf(const std::optional<ProcessIdentity>& identity) {
    FlowMetadata metadata;
    if (identity) {
        metadata.sourceAppSigningIdentifier = identity->signingIdentifier;
        metadata.sourceAppAuditToken.assign(identity->auditToken.begin(), identity->auditToken.end());
    }
    return metadata;
}

// ---- TCP ---------------------------------------------------------------------------------------

class LinuxTcpFlow : public AppProxyTcpFlow, public std::enable_shared_from_this<LinuxTcpFlow> {
public:
    LinuxTcpFlow(tcp::socket socket, FlowMetadata metadata, HostEndpoint remote)
        : strand_(socket.get_executor()), socket_(std::move(socket)),
          metadata_(std::move(metadata)), remote_(std::move(remote)) {}

    const FlowMetadata& metadata() const override { return metadata_; }
    std::optional<std::string> remoteHostname() const override { return std::nullopt; }
    std::optional<HostEndpoint> remoteEndpoint() const override { return remote_; }

    // For a flow the provider declined, before anything was done with it.
    tcp::socket releaseSocket() { return std::move(socket_); }

    void open(std::optional<HostEndpoint>, OpenCompletion completion) override {
        asio::post(strand_, [completion = std::move(completion)] {
            if (completion) completion(std::nullopt);
        });
    }

    void read(ReadCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
            if (self->readClosed_ || !self->socket_.is_open()) {
                completion(std::nullopt, PlatformError::appProxy(AppProxyErrorCode::notConnected));
                return;
            }
            self->readWhenReady(std::move(completion));
        });
    }

    void write(Bytes data, WriteCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), data = std::move(data),
                             completion = std::move(completion)]() mutable {
            if (self->writeClosed_ || !self->socket_.is_open()) {
                if (completion) completion(PlatformError::appProxy(AppProxyErrorCode::notConnected));
                return;
            }
            self->writes_.emplace_back(std::move(data), std::move(completion));
            if (!self->writing_) self->writeNext();
        });
    }

    void closeRead(std::optional<PlatformError> error) override {
        asio::post(strand_, [self = shared_from_this(), error] {
            self->readClosed_ = true;
            if (error) return self->abort();
            asio::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_receive, ignored);
            self->finishIfDone();
        });
    }

    void closeWrite(std::optional<PlatformError> error) override {
        asio::post(strand_, [self = shared_from_this(), error] {
            self->writeClosed_ = true;
            if (error) return self->abort();
            if (!self->writing_) self->shutdownSending();
            self->finishIfDone();
        });
    }

private:
    // An idle flow holds no buffer: the read waits until bytes are there and then takes what
    // the kernel has queued, up to readSize.
    void readWhenReady(ReadCompletion completion) {
        socket_.async_wait(
            tcp::socket::wait_read,
            asio::bind_executor(strand_, [self = shared_from_this(), completion = std::move(completion)](
                                             const asio::error_code& waited) mutable {
                if (waited) return completion(std::nullopt, platformError(waited));
                asio::error_code error;
                std::size_t available = self->socket_.available(error);
                Bytes buffer = BufferPool::take(std::clamp<std::size_t>(available, 1, readSize));
                if (!self->socket_.non_blocking()) self->socket_.non_blocking(true, error);
                std::size_t n = self->socket_.read_some(asio::buffer(buffer), error);
                if (error) BufferPool::give(std::move(buffer));
                if (error == asio::error::would_block || error == asio::error::try_again)
                    return self->readWhenReady(std::move(completion));
                if (error == asio::error::eof) return completion(Bytes{}, std::nullopt);
                if (error) return completion(std::nullopt, platformError(error));
                buffer.resize(n);
                completion(std::move(buffer), std::nullopt);
            }));
    }

    void writeNext() {
        if (writes_.empty()) {
            writing_ = false;
            if (writeClosed_) shutdownSending();
            finishIfDone();
            return;
        }
        writing_ = true;
        auto& front = writes_.front();
        asio::async_write(socket_, asio::buffer(front.first),
                          asio::bind_executor(strand_, [self = shared_from_this()](
                                                           const asio::error_code& error, std::size_t) {
                              auto completion = std::move(self->writes_.front().second);
                              BufferPool::give(std::move(self->writes_.front().first));
                              self->writes_.pop_front();
                              if (completion) completion(error ? std::optional(platformError(error)) : std::nullopt);
                              if (error) {
                                  for (auto& pending : self->writes_)
                                      if (pending.second) pending.second(platformError(error));
                                  self->writes_.clear();
                              }
                              self->writeNext();
                          }));
    }

    void shutdownSending() {
        asio::error_code ignored;
        if (socket_.is_open()) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    void abort() {
        resetSocket(socket_);
        // The write in flight completes (cancelled) through its own handler, which owns the
        // front of the queue; only the ones behind it are failed here.
        std::size_t keep = writing_ ? 1 : 0;
        std::deque<std::pair<Bytes, WriteCompletion>> failed(writes_.begin() + keep, writes_.end());
        writes_.resize(keep);
        for (auto& pending : failed)
            if (pending.second) pending.second(PlatformError::appProxy(AppProxyErrorCode::notConnected));
    }

    void finishIfDone() {
        if (readClosed_ && writeClosed_ && !writing_) {
            asio::error_code ignored;
            socket_.close(ignored);
        }
    }

    Strand strand_;
    tcp::socket socket_;
    FlowMetadata metadata_;
    HostEndpoint remote_;
    std::deque<std::pair<Bytes, WriteCompletion>> writes_;
    bool writing_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
};

// A connection the provider declined goes out as it came: one marked socket to the original
// destination and a copy in each direction, with half-closes passed on and failures as resets.
class TcpPassthrough : public std::enable_shared_from_this<TcpPassthrough> {
public:
    TcpPassthrough(tcp::socket app, tcp::endpoint destination)
        : strand_(app.get_executor()), app_(std::move(app)),
          remote_(strand_), destination_(destination) {}

    void start() {
        asio::error_code error;
        remote_.open(destination_.protocol(), error);
        if (error) return resetSocket(app_);
        markSocket(remote_.native_handle());
        remote_.async_connect(destination_, asio::bind_executor(strand_, [self = shared_from_this()](
                                                                              const asio::error_code& error) {
            if (error) return self->fail();
            self->pump(self->app_, self->remote_, self->upload_);
            self->pump(self->remote_, self->app_, self->download_);
        }));
    }

private:
    struct Direction {
        std::array<std::uint8_t, readSize> buffer{};
        bool done = false;
    };

    void pump(tcp::socket& from, tcp::socket& to, Direction& direction) {
        from.async_read_some(
            asio::buffer(direction.buffer),
            asio::bind_executor(strand_, [self = shared_from_this(), &from, &to, &direction](
                                             const asio::error_code& error, std::size_t n) {
                if (error == asio::error::eof) {
                    asio::error_code ignored;
                    to.shutdown(tcp::socket::shutdown_send, ignored);
                    direction.done = true;
                    if (self->upload_.done && self->download_.done) self->closeBoth();
                    return;
                }
                if (error) return self->fail();
                asio::async_write(to, asio::buffer(direction.buffer.data(), n),
                                  asio::bind_executor(self->strand_, [self, &from, &to, &direction](
                                                                         const asio::error_code& error, std::size_t) {
                                      if (error) return self->fail();
                                      self->pump(from, to, direction);
                                  }));
            }));
    }

    void fail() {
        resetSocket(app_);
        resetSocket(remote_);
    }

    void closeBoth() {
        asio::error_code ignored;
        app_.close(ignored);
        remote_.close(ignored);
    }

    Strand strand_;
    tcp::socket app_;
    tcp::socket remote_;
    tcp::endpoint destination_;
    Direction upload_, download_;
};

// ---- UDP ---------------------------------------------------------------------------------------

class UdpHub;

class LinuxUdpFlow : public AppProxyUdpFlow, public std::enable_shared_from_this<LinuxUdpFlow> {
public:
    LinuxUdpFlow(std::weak_ptr<UdpHub> hub, Strand strand, udp::endpoint app, FlowMetadata metadata)
        : hub_(std::move(hub)), strand_(std::move(strand)), app_(app), metadata_(std::move(metadata)) {}

    const FlowMetadata& metadata() const override { return metadata_; }
    std::optional<std::string> remoteHostname() const override { return std::nullopt; }
    std::optional<HostEndpoint> localEndpoint() const override {
        return hostEndpointOf(app_.address(), app_.port());
    }

    void open(std::optional<HostEndpoint>, OpenCompletion completion) override {
        asio::post(strand_, [completion = std::move(completion)] {
            if (completion) completion(std::nullopt);
        });
    }

    void readDatagrams(ReadDatagramsCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
            if (self->readClosed_) {
                completion(std::nullopt, std::nullopt, PlatformError::appProxy(AppProxyErrorCode::notConnected));
                return;
            }
            self->waiting_ = std::move(completion);
            self->flush();
        });
    }

    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> endpoints,
                        WriteCompletion completion) override;

    void closeRead(std::optional<PlatformError>) override {
        asio::post(strand_, [self = shared_from_this()] {
            self->readClosed_ = true;
            self->pending_.clear();
            self->finishIfDone();
        });
    }
    void closeWrite(std::optional<PlatformError>) override {
        asio::post(strand_, [self = shared_from_this()] {
            self->writeClosed_ = true;
            self->finishIfDone();
        });
    }

    // From the hub, on the flow's strand: one datagram the app sent to `destination`.
    void fromApp(Bytes data, HostEndpoint destination) {
        lastActivity_ = MonotonicClock::now();
        if (readClosed_ || ended_) return;
        // An app that sends faster than the provider reads loses its oldest datagrams, as a
        // full socket buffer would drop them.
        if (pending_.size() >= 4096) pending_.pop_front();
        pending_.emplace_back(std::move(data), std::move(destination));
        flush();
    }

    // On the strand: ends the app side after a long silence.
    bool expireIfIdle(double now) {
        if (now - lastActivity_ < InterceptionHost::udpIdleSeconds) return false;
        ended_ = true;
        flush();
        return true;
    }

    const Strand& strand() const { return strand_; }

private:
    void flush() {
        if (!waiting_) return;
        if (pending_.empty() && !ended_) return;
        std::vector<Bytes> datagrams;
        std::vector<HostEndpoint> endpoints;
        for (auto& [data, endpoint] : pending_) {
            datagrams.push_back(std::move(data));
            endpoints.push_back(std::move(endpoint));
        }
        pending_.clear();
        auto completion = std::move(*waiting_);
        waiting_.reset();
        completion(std::move(datagrams), std::move(endpoints), std::nullopt);
    }

    void finishIfDone();

    std::weak_ptr<UdpHub> hub_;
    Strand strand_;
    udp::endpoint app_;
    FlowMetadata metadata_;
    std::deque<std::pair<Bytes, HostEndpoint>> pending_;
    std::optional<ReadDatagramsCompletion> waiting_;
    double lastActivity_ = MonotonicClock::now();
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool ended_ = false;
};

// The transparent UDP side: one socket per address family receives what the kernel diverts,
// flows are found by the app's source address, and answers leave from a transparent socket
// bound to the address the app expects them from.
class UdpHub : public std::enable_shared_from_this<UdpHub> {
public:
    UdpHub(asio::io_context& context, std::weak_ptr<ProxyProvider> provider, std::shared_ptr<SocketOwners> owners)
        : context_(context), provider_(std::move(provider)), owners_(std::move(owners)), timer_(context) {}

    std::optional<std::string> open(std::uint16_t& port) {
        for (auto [address, v6] : {std::pair{asio::ip::make_address("127.0.0.1"), false},
                                   std::pair{asio::ip::make_address("::1"), true}}) {
            auto socket = std::make_unique<udp::socket>(context_);
            asio::error_code error;
            socket->open(v6 ? udp::v6() : udp::v4(), error);
            if (error) {
                if (v6) continue; // no IPv6 here
                return "UDP socket: " + error.message();
            }
            int on = 1;
            int fd = socket->native_handle();
            bool ok = v6 ? setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on) == 0 &&
                               setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof on) == 0
                         : setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) == 0 &&
                               setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) == 0;
            if (!ok) return std::string("transparent UDP socket: ") + std::strerror(errno);
            markSocket(fd);
            socket->bind(udp::endpoint(address, port), error);
            if (error) {
                if (v6) continue;
                return "UDP bind: " + error.message();
            }
            port = socket->local_endpoint().port();
            socket->non_blocking(true, error);
            sockets_.push_back(std::move(socket));
        }
        for (auto& socket : sockets_) receive(*socket);
        sweep();
        return std::nullopt;
    }

    // Stops catching new datagrams. Flows already handed over, and declined sources already
    // passed through, go on: their replies still reach the app, and the hub lives (its sweep
    // holds it) until the last of them has gone idle.
    void close() {
        std::lock_guard lock(mutex_);
        asio::error_code ignored;
        for (auto& socket : sockets_) socket->close(ignored);
        closed_ = true;
        owners_.reset();
        if (flows_.empty() && passthroughs_.empty()) timer_.cancel();
    }

    void sendToApp(const udp::endpoint& app, const HostEndpoint& from, const Bytes& data) {
        asio::error_code error;
        auto address = asio::ip::make_address(from.hostname, error);
        int port = 0;
        try {
            port = std::stoi(from.port);
        } catch (...) {
            return;
        }
        if (error || port <= 0 || port > 65535) return;
        auto socket = replySocket(udp::endpoint(address, static_cast<std::uint16_t>(port)), app);
        if (socket) socket->send_to(asio::buffer(data), app, 0, error);
    }

    void remove(const udp::endpoint& app, const LinuxUdpFlow* flow) {
        std::lock_guard lock(mutex_);
        auto it = flows_.find(app);
        if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
    }

private:
    void receive(udp::socket& socket) {
        socket.async_wait(udp::socket::wait_read, [self = shared_from_this(), &socket](const asio::error_code& error) {
            if (error) return;
            self->drain(socket);
            self->receive(socket);
        });
    }

    void drain(udp::socket& socket) {
        std::array<std::uint8_t, 65536> buffer;
        for (int i = 0; i < 256; ++i) {
            sockaddr_storage source{};
            char control[256];
            iovec io{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_name = &source;
            message.msg_namelen = sizeof source;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
            if (n < 0) return;
            std::optional<sockaddr_storage> destination;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
                    (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
                    sockaddr_storage d{};
                    std::memcpy(&d, CMSG_DATA(c), std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof d));
                    destination = d;
                }
            }
            if (!destination) continue;
            auto app = endpointOf<udp::endpoint>(source);
            auto to = endpointOf<udp::endpoint>(*destination);
            dispatch(app, to, source, Bytes(buffer.begin(), buffer.begin() + n));
        }
    }

    void dispatch(const udp::endpoint& app, const udp::endpoint& to, const sockaddr_storage& source, Bytes data) {
        std::shared_ptr<LinuxUdpFlow> flow;
        std::shared_ptr<UdpPassthroughSession> passthrough;
        std::shared_ptr<SocketOwners> owners;
        {
            std::lock_guard lock(mutex_);
            if (auto it = flows_.find(app); it != flows_.end()) flow = it->second;
            else if (auto p = passthroughs_.find(app); p != passthroughs_.end()) passthrough = p->second;
            owners = owners_;
        }
        if (!flow && !passthrough) {
            // Read before the provider decides, so that a declination never outlives a rule change.
            std::uint64_t epoch = owners ? owners->epoch() : 0;
            std::optional<SocketOwners::Owner> owner;
            auto destination = storageOf(to.address(), to.port());
            auto identity = ProcessIdentity::forSocket(IPPROTO_UDP, source, &destination, owners.get(), &owner);
            auto fresh = std::make_shared<LinuxUdpFlow>(weak_from_this(), Strand(asio::any_io_executor(context_.get_executor())), app,
                                                        metadataOf(identity));
            auto provider = provider_.lock();
            bool taken = provider && provider->handleNewFlow(fresh);
            if (!taken && provider && owners && owner && !provider->mightClaimFlowsOf(fresh->metadata()))
                owners->decline(*owner, epoch);
            std::lock_guard lock(mutex_);
            if (taken) {
                flows_[app] = fresh;
                flow = fresh;
            } else {
                passthrough = std::make_shared<UdpPassthroughSession>(context_, weak_from_this(), app);
                passthroughs_[app] = passthrough;
            }
        }
        if (flow) {
            asio::post(flow->strand(), [flow, data = std::move(data), to]() mutable {
                flow->fromApp(std::move(data), hostEndpointOf(to.address(), to.port()));
            });
        } else {
            passthrough->send(std::move(data), to);
        }
    }

public:
    // A declined UDP source: its datagrams leave from one marked socket of ours, and what comes
    // back is handed to the app from the address it came from.
    class UdpPassthroughSession : public std::enable_shared_from_this<UdpPassthroughSession> {
    public:
        UdpPassthroughSession(asio::io_context& context, std::weak_ptr<UdpHub> hub, udp::endpoint app)
            : socket_(context), hub_(std::move(hub)), app_(app) {}

        void send(Bytes data, const udp::endpoint& to) {
            lastActivity_ = MonotonicClock::now();
            asio::error_code error;
            if (!socket_.is_open()) {
                socket_.open(to.protocol(), error);
                if (error) return;
                markSocket(socket_.native_handle());
                receive();
            }
            socket_.send_to(asio::buffer(data), to, 0, error);
        }

        bool idle(double now) const { return now - lastActivity_ >= InterceptionHost::udpIdleSeconds; }
        void close() {
            asio::error_code ignored;
            socket_.close(ignored);
        }

    private:
        void receive() {
            socket_.async_receive_from(asio::buffer(buffer_), from_, [self = shared_from_this()](
                                                                         const asio::error_code& error, std::size_t n) {
                if (error) return;
                self->lastActivity_ = MonotonicClock::now();
                if (auto hub = self->hub_.lock())
                    hub->sendToApp(self->app_, hostEndpointOf(self->from_.address(), self->from_.port()),
                                   Bytes(self->buffer_.begin(), self->buffer_.begin() + n));
                self->receive();
            });
        }

        udp::socket socket_;
        std::weak_ptr<UdpHub> hub_;
        udp::endpoint app_;
        udp::endpoint from_;
        std::array<std::uint8_t, 65536> buffer_{};
        double lastActivity_ = MonotonicClock::now();
    };

private:
    std::shared_ptr<udp::socket> replySocket(const udp::endpoint& from, const udp::endpoint& app) {
        std::lock_guard lock(mutex_);
        auto& entry = replies_[from];
        entry.lastUsed = MonotonicClock::now();
        if (entry.socket) return entry.socket;
        auto socket = std::make_shared<udp::socket>(context_);
        asio::error_code error;
        socket->open(app.protocol(), error);
        if (error) return nullptr;
        int on = 1;
        int fd = socket->native_handle();
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (app.protocol() == udp::v6()) setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on);
        else setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
        markSocket(fd);
        auto bindTo = from;
        if (app.protocol() == udp::v6() && from.address().is_v4())
            bindTo = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, from.address().to_v4()), from.port());
        socket->bind(bindTo, error);
        if (error) {
            hostLog().error("Couldn't answer from " + from.address().to_string() + ": " + error.message());
            replies_.erase(from);
            return nullptr;
        }
        entry.socket = socket;
        return socket;
    }

    // Every 30 s: ends silent flows, forgets silent pass-through sessions and reply sockets.
    void sweep() {
        timer_.expires_after(std::chrono::seconds(30));
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error) return;
            double now = MonotonicClock::now();
            std::lock_guard lock(self->mutex_);
            for (auto& [app, flow] : self->flows_)
                asio::post(flow->strand(), [flow, now, hub = std::weak_ptr<UdpHub>(self), app = app] {
                    if (flow->expireIfIdle(now))
                        if (auto h = hub.lock()) h->remove(app, flow.get());
                });
            std::erase_if(self->passthroughs_, [now](auto& entry) {
                if (!entry.second->idle(now)) return false;
                entry.second->close();
                return true;
            });
            std::erase_if(self->replies_, [now](auto& entry) {
                return now - entry.second.lastUsed >= InterceptionHost::udpIdleSeconds;
            });
            if (self->closed_ && self->flows_.empty() && self->passthroughs_.empty()) return;
            self->sweep();
        });
    }

    struct Reply {
        std::shared_ptr<udp::socket> socket;
        double lastUsed = 0;
    };

    asio::io_context& context_;
    std::weak_ptr<ProxyProvider> provider_;
    std::shared_ptr<SocketOwners> owners_; // none once closed, or where the kernel has no hooks
    asio::steady_timer timer_;
    std::vector<std::unique_ptr<udp::socket>> sockets_;
    std::mutex mutex_; // guards flows_, passthroughs_, replies_, closed_ and the timer
    bool closed_ = false;
    std::map<udp::endpoint, std::shared_ptr<LinuxUdpFlow>> flows_;
    std::map<udp::endpoint, std::shared_ptr<UdpPassthroughSession>> passthroughs_;
    std::map<udp::endpoint, Reply> replies_;
};

void LinuxUdpFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> endpoints,
                                  WriteCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), datagrams = std::move(datagrams),
                         endpoints = std::move(endpoints), completion = std::move(completion)] {
        if (self->writeClosed_) {
            if (completion) completion(PlatformError::appProxy(AppProxyErrorCode::notConnected));
            return;
        }
        if (datagrams.size() != endpoints.size()) {
            if (completion) completion(PlatformError::appProxy(AppProxyErrorCode::invalidArgument));
            return;
        }
        self->lastActivity_ = MonotonicClock::now();
        if (auto hub = self->hub_.lock())
            for (std::size_t i = 0; i < datagrams.size(); ++i) hub->sendToApp(self->app_, endpoints[i], datagrams[i]);
        if (completion) completion(std::nullopt);
    });
}

void LinuxUdpFlow::finishIfDone() {
    if (!readClosed_ || !writeClosed_) return;
    if (auto hub = hub_.lock()) hub->remove(app_, this);
}

} // namespace

// ---- the host ----------------------------------------------------------------------------------

struct InterceptionHost::Impl : std::enable_shared_from_this<InterceptionHost::Impl> {
    Impl(std::weak_ptr<ProxyProvider> provider, ConfigurationSource configuration, ThreadPool& pool)
        : provider(std::move(provider)), configuration(std::move(configuration)), pool(pool) {}

    std::weak_ptr<ProxyProvider> provider;
    ConfigurationSource configuration;
    ThreadPool& pool;

    std::mutex mutex; // guards what follows
    // A listener's acceptor is used on its strand only: the accept chain and the close at a
    // stop run on different threads, and each pending accept keeps its listener alive.
    struct Listener {
        explicit Listener(asio::io_context& context) : strand(context.get_executor()), acceptor(strand) {}
        Strand strand;
        tcp::acceptor acceptor;
    };
    std::vector<std::shared_ptr<Listener>> acceptors;
    std::shared_ptr<UdpHub> udp;
    std::uint16_t tcpPort = 0;
    std::uint16_t udpPort = 0;
    bool installed = false;
    bool ownersTried = false;

    std::mutex ownersMutex; // guards owners; taken alone or inside `mutex`, never around it
    std::shared_ptr<SocketOwners> owners;

    std::shared_ptr<SocketOwners> currentOwners() {
        std::lock_guard lock(ownersMutex);
        return owners;
    }

    // The kernel's record of socket owners, in force while the interception is.
    std::shared_ptr<SocketOwners> installOwners() {
        if (auto existing = currentOwners()) return existing;
        std::string error;
        auto fresh = SocketOwners::install(error);
        if (!fresh && !ownersTried)
            hostLog().error("Finding the process behind each flow falls back to scanning every process (" +
                            error + "), and apps no rule names still pass through the daemon");
        if (fresh && !fresh->marksDeclined() && !ownersTried)
            hostLog().error("Apps no rule names still pass through the daemon (" + fresh->marksError() + ")");
        ownersTried = true;
        std::lock_guard lock(ownersMutex);
        owners = fresh;
        return fresh;
    }

    std::optional<std::string> openTcp() {
        for (auto [address, v6] : {std::pair{asio::ip::make_address("127.0.0.1"), false},
                                   std::pair{asio::ip::make_address("::1"), true}}) {
            auto listener = std::make_shared<Listener>(pool.context());
            auto* acceptor = &listener->acceptor;
            asio::error_code error;
            acceptor->open(v6 ? tcp::v6() : tcp::v4(), error);
            if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
            if (!error) acceptor->bind(tcp::endpoint(address, tcpPort), error);
            if (!error) acceptor->listen(1024, error);
            if (error) {
                if (v6) continue; // no IPv6 here
                return "TCP listener: " + error.message();
            }
            tcpPort = acceptor->local_endpoint().port();
            asio::post(listener->strand, [self = shared_from_this(), listener] { self->accept(listener); });
            acceptors.push_back(std::move(listener));
        }
        return std::nullopt;
    }

    // Runs on the listener's strand.
    void accept(const std::shared_ptr<Listener>& listener) {
        if (!listener->acceptor.is_open()) return;
        // Each flow goes to the next thread of the pool, where its relay is then made too: the
        // relay's queue, the app's socket and the server connection share one thread, so moving
        // a buffer never wakes another thread.
        listener->acceptor.async_accept(pool.nextContext(), asio::bind_executor(listener->strand, [self = shared_from_this(), listener](
                                                            const asio::error_code& error, tcp::socket socket) {
            if (error == asio::error::operation_aborted || !listener->acceptor.is_open()) return;
            if (!error) {
                // The next connection is accepted while this one's owner is looked up and the
                // provider decides, on another thread of the pool: arrivals do not queue behind
                // each other.
                self->accept(listener);
                auto executor = socket.get_executor();
                asio::post(executor, [self, socket = std::move(socket)]() mutable {
                    self->arrived(std::move(socket));
                });
                return;
            }
            if (error == asio::error::no_descriptors) {
                // Out of descriptors: waiting lets closing flows free some instead of spinning.
                auto timer = std::make_shared<asio::steady_timer>(listener->strand, std::chrono::milliseconds(50));
                timer->async_wait([self, listener, timer](const asio::error_code& waited) {
                    if (!waited) self->accept(listener);
                });
                return;
            }
            self->accept(listener);
        }));
    }

    void arrived(tcp::socket socket) {
        sockaddr_storage original{};
        socklen_t length = sizeof original;
        int fd = socket.native_handle();
        asio::error_code error;
        auto localEndpoint = socket.local_endpoint(error);
        if (error) return;
        bool v6 = localEndpoint.address().is_v6();
        int rc = v6 ? getsockopt(fd, SOL_IPV6, originalDestinationIPv6, &original, &length)
                    : getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &original, &length);
        if (rc != 0) {
            // Someone connected to the listener itself; nothing to relay.
            resetSocket(socket);
            return;
        }
        auto peer = socket.remote_endpoint(error);
        if (error) return;
        auto destination = endpointOf<tcp::endpoint>(original);
        auto local = storageOf(peer.address(), peer.port());
        // The redirect may have moved the app's source port; connection tracking knows its own.
        if (auto tracked = ConnectionTracking::original(
                IPPROTO_TCP, storageOf(localEndpoint.address(), localEndpoint.port()), local))
            local = tracked->source;
        auto owners = currentOwners();
        // Read before the provider decides, so that a declination never outlives a rule change.
        std::uint64_t epoch = owners ? owners->epoch() : 0;
        std::optional<SocketOwners::Owner> owner;
        auto identity = ProcessIdentity::forSocket(IPPROTO_TCP, local, &original, owners.get(), &owner);
        auto flow = std::make_shared<LinuxTcpFlow>(std::move(socket), metadataOf(identity),
                                                   hostEndpointOf(destination.address(), destination.port()));
        auto target = provider.lock();
        if (target && target->handleNewFlow(flow)) return;
        // No rule can name this process: its later connections go out without the daemon.
        if (target && owners && owner && !target->mightClaimFlowsOf(flow->metadata()))
            owners->decline(*owner, epoch);
        // Declined: the flow object never started, so its socket is still ours to pass on.
        flowDeclined(std::move(flow), destination);
    }

    void flowDeclined(std::shared_ptr<LinuxTcpFlow> flow, tcp::endpoint destination);

    void closeSockets() {
        for (auto& listener : acceptors)
            asio::post(listener->strand, [listener] {
                asio::error_code ignored;
                listener->acceptor.close(ignored);
            });
        acceptors.clear();
        if (udp) udp->close();
        udp.reset();
        tcpPort = udpPort = 0;
        std::lock_guard lock(ownersMutex);
        owners.reset();
    }
};

void InterceptionHost::Impl::flowDeclined(std::shared_ptr<LinuxTcpFlow> flow, tcp::endpoint destination) {
    std::make_shared<TcpPassthrough>(flow->releaseSocket(), destination)->start();
}

std::shared_ptr<InterceptionHost> InterceptionHost::make(std::weak_ptr<ProxyProvider> provider,
                                                         ConfigurationSource configuration, ThreadPool& pool) {
    auto host = std::shared_ptr<InterceptionHost>(new InterceptionHost());
    host->impl_ = std::make_shared<Impl>(std::move(provider), std::move(configuration), pool);
    return host;
}

InterceptionHost::~InterceptionHost() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->installed) Interception::remove();
    impl_->closeSockets();
}

void InterceptionHost::rulesChanged() {
    if (auto owners = impl_->currentOwners()) owners->rulesChanged();
}

std::optional<TunnelProviderProtocol> InterceptionHost::protocolConfiguration() const {
    return impl_->configuration ? impl_->configuration() : std::nullopt;
}

void InterceptionHost::applyNetworkSettings(std::optional<NetworkSettings> settings,
                                            SettingsCompletion completion) {
    std::optional<PlatformError> failure;
    {
        std::lock_guard lock(impl_->mutex);
        if (!settings) {
            if (impl_->installed) Interception::remove();
            impl_->installed = false;
            impl_->closeSockets();
        } else {
            Interception::Plan plan;
            for (const auto& rule : settings->includedNetworkRules) {
                if (rule.direction == NetworkRuleDirection::inbound) continue;
                plan.tcp |= rule.protocol != NetworkRuleProtocol::udp;
                plan.udp |= rule.protocol != NetworkRuleProtocol::tcp;
            }
            for (const auto& rule : settings->excludedNetworkRules) {
                if (!rule.remoteNetwork || rule.direction == NetworkRuleDirection::inbound) continue;
                plan.excluded.push_back({rule.remoteNetwork->hostname, rule.remotePrefix,
                                         rule.protocol == NetworkRuleProtocol::tcp   ? Interception::Protocol::tcp
                                         : rule.protocol == NetworkRuleProtocol::udp ? Interception::Protocol::udp
                                                                                     : Interception::Protocol::any});
            }
            std::optional<std::string> error;
            auto owners = impl_->installOwners();
            if (plan.tcp && impl_->acceptors.empty()) error = impl_->openTcp();
            if (!error && plan.udp && !impl_->udp) {
                auto hub = std::make_shared<UdpHub>(impl_->pool.context(), impl_->provider, owners);
                std::uint16_t port = 0;
                error = hub->open(port);
                if (!error) {
                    impl_->udp = hub;
                    impl_->udpPort = port;
                }
            }
            plan.tcpPort = impl_->tcpPort;
            plan.udpPort = impl_->udpPort;
            if (!error) error = Interception::install(plan);
            if (error) {
                hostLog().error("Couldn't intercept traffic: " + *error);
                Interception::remove();
                impl_->installed = false;
                impl_->closeSockets();
                failure = PlatformError{std::string(appProxyErrorDomain),
                                        static_cast<std::int64_t>(AppProxyErrorCode::invalidArgument), *error};
            } else {
                impl_->installed = true;
            }
        }
    }
    asio::post(impl_->pool.context(), [completion = std::move(completion), failure] {
        if (completion) completion(failure);
    });
}

} // namespace tardigon
