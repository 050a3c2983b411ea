#include "platform/linux/UdpHub.h"
#include "platform/CloseOnExec.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <asio/post.hpp>

#include "platform/linux/InterceptionHost.h"

namespace tardigon::detail {

UdpHub::UdpHub(asio::io_context& context, std::weak_ptr<ProxyProvider> provider,
               std::shared_ptr<SocketOwners> owners)
    : context_(context), provider_(std::move(provider)), owners_(std::move(owners)),
      timer_(context) {}

std::optional<std::string> UdpHub::open(std::uint16_t& port) {
    for (auto [address, v6] : {std::pair{asio::ip::make_address("127.0.0.1"), false},
                               std::pair{asio::ip::make_address("::1"), true}}) {
        auto socket = std::make_unique<udp::socket>(context_);
        asio::error_code error;
        socket->open(v6 ? udp::v6() : udp::v4(), error);
        if (!error)
            setCloseOnExec(socket->native_handle());
        if (error) {
            if (v6)
                continue; // no IPv6 here
            return "UDP socket: " + error.message();
        }
        int on = 1;
        int fd = socket->native_handle();
        bool ok = v6 ? setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on) == 0 &&
                           setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof on) == 0
                     : setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on) == 0 &&
                           setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) == 0;
        if (!ok)
            return std::string("transparent UDP socket: ") + std::strerror(errno);
        markSocket(fd);
        socket->bind(udp::endpoint(address, port), error);
        if (error) {
            if (v6)
                continue;
            return "UDP bind: " + error.message();
        }
        port = socket->local_endpoint().port();
        socket->non_blocking(true, error);
        sockets_.push_back(std::move(socket));
    }
    for (auto& socket : sockets_)
        receive(*socket);
    sweep();
    return std::nullopt;
}

void UdpHub::close() {
    std::lock_guard lock(mutex_);
    asio::error_code ignored;
    for (auto& socket : sockets_)
        socket->close(ignored);
    closed_ = true;
    owners_.reset();
    if (flows_.empty() && passthroughs_.empty())
        timer_.cancel();
}

void UdpHub::sendToApp(const udp::endpoint& app, const HostEndpoint& from, const Bytes& data) {
    asio::error_code error;
    auto address = asio::ip::make_address(from.hostname, error);
    int port = 0;
    try {
        port = std::stoi(from.port);
    } catch (...) {
        return;
    }
    if (error || port <= 0 || port > 65535)
        return;
    auto socket = replySocket(udp::endpoint(address, static_cast<std::uint16_t>(port)), app);
    if (socket)
        socket->send_to(asio::buffer(data), app, 0, error);
}

void UdpHub::remove(const udp::endpoint& app, const LinuxUdpFlow* flow) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(app);
    if (it != flows_.end() && it->second.get() == flow)
        flows_.erase(it);
}

void UdpHub::receive(udp::socket& socket) {
    socket.async_wait(udp::socket::wait_read,
                      [self = shared_from_this(), &socket](const asio::error_code& error) {
                          if (error)
                              return;
                          self->drain(socket);
                          self->receive(socket);
                      });
}

void UdpHub::drain(udp::socket& socket) {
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
        if (n < 0)
            return;
        std::optional<sockaddr_storage> destination;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
                (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
                sockaddr_storage d{};
                std::memcpy(&d, CMSG_DATA(c),
                            std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), sizeof d));
                destination = d;
            }
        }
        if (!destination)
            continue;
        auto app = endpointOf<udp::endpoint>(source);
        auto to = endpointOf<udp::endpoint>(*destination);
        dispatch(app, to, source, Bytes(buffer.begin(), buffer.begin() + n));
    }
}

void UdpHub::dispatch(const udp::endpoint& app, const udp::endpoint& to,
                      const sockaddr_storage& source, Bytes data) {
    std::shared_ptr<LinuxUdpFlow> flow;
    std::shared_ptr<UdpPassthroughSession> passthrough;
    std::shared_ptr<SocketOwners> owners;
    {
        std::lock_guard lock(mutex_);
        if (auto it = flows_.find(app); it != flows_.end())
            flow = it->second;
        else if (auto p = passthroughs_.find(app); p != passthroughs_.end())
            passthrough = p->second;
        owners = owners_;
    }
    if (!flow && !passthrough) {
        // Read before the provider decides, so that a declination never outlives a rule change.
        std::uint64_t epoch = owners ? owners->epoch() : 0;
        std::optional<SocketOwners::Owner> owner;
        auto destination = storageOf(to.address(), to.port());
        auto identity =
            ProcessIdentity::forSocket(IPPROTO_UDP, source, &destination, owners.get(), &owner);
        if (owner)
            owners->learnCgroup(*owner);
        auto fresh = std::make_shared<LinuxUdpFlow>(
            weak_from_this(), Strand(asio::any_io_executor(context_.get_executor())), app,
            metadataOf(identity));
        auto provider = provider_.lock();
        bool taken = provider && provider->handleNewFlow(fresh);
        if (!taken && provider && owners && owner &&
            !provider->mightClaimFlowsOf(fresh->metadata()))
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

UdpHub::UdpPassthroughSession::UdpPassthroughSession(asio::io_context& context,
                                                     std::weak_ptr<UdpHub> hub, udp::endpoint app)
    : socket_(context), hub_(std::move(hub)), app_(app) {}

void UdpHub::UdpPassthroughSession::send(Bytes data, const udp::endpoint& to) {
    lastActivity_ = MonotonicClock::now();
    asio::error_code error;
    if (!socket_.is_open()) {
        socket_.open(to.protocol(), error);
        if (error)
            return;
        setCloseOnExec(socket_.native_handle());
        markSocket(socket_.native_handle());
        receive();
    }
    socket_.send_to(asio::buffer(data), to, 0, error);
}

bool UdpHub::UdpPassthroughSession::idle(double now) const {
    return now - lastActivity_ >= InterceptionHost::udpIdleSeconds;
}

void UdpHub::UdpPassthroughSession::close() {
    asio::error_code ignored;
    socket_.close(ignored);
}

void UdpHub::UdpPassthroughSession::receive() {
    socket_.async_receive_from(
        asio::buffer(buffer_), from_,
        [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
            if (error)
                return;
            self->lastActivity_ = MonotonicClock::now();
            if (auto hub = self->hub_.lock())
                hub->sendToApp(self->app_,
                               hostEndpointOf(self->from_.address(), self->from_.port()),
                               Bytes(self->buffer_.begin(), self->buffer_.begin() + n));
            self->receive();
        });
}

std::shared_ptr<udp::socket> UdpHub::replySocket(const udp::endpoint& from,
                                                 const udp::endpoint& app) {
    std::lock_guard lock(mutex_);
    auto& entry = replies_[from];
    entry.lastUsed = MonotonicClock::now();
    if (entry.socket)
        return entry.socket;
    auto socket = std::make_shared<udp::socket>(context_);
    asio::error_code error;
    socket->open(app.protocol(), error);
    if (error)
        return nullptr;
    setCloseOnExec(socket->native_handle());
    int on = 1;
    int fd = socket->native_handle();
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (app.protocol() == udp::v6())
        setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on);
    else
        setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
    markSocket(fd);
    auto bindTo = from;
    if (app.protocol() == udp::v6() && from.address().is_v4())
        bindTo = udp::endpoint(
            asio::ip::make_address_v6(asio::ip::v4_mapped, from.address().to_v4()), from.port());
    socket->bind(bindTo, error);
    if (error) {
        hostLog().error("Couldn't answer from " + from.address().to_string() + ": " +
                        error.message());
        replies_.erase(from);
        return nullptr;
    }
    entry.socket = socket;
    return socket;
}

void UdpHub::sweep() {
    timer_.expires_after(std::chrono::seconds(30));
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error)
            return;
        double now = MonotonicClock::now();
        std::lock_guard lock(self->mutex_);
        for (auto& [app, flow] : self->flows_)
            asio::post(flow->strand(), [flow, now, hub = std::weak_ptr<UdpHub>(self), app = app] {
                if (flow->expireIfIdle(now))
                    if (auto h = hub.lock())
                        h->remove(app, flow.get());
            });
        std::erase_if(self->passthroughs_, [now](auto& entry) {
            if (!entry.second->idle(now))
                return false;
            entry.second->close();
            return true;
        });
        std::erase_if(self->replies_, [now](auto& entry) {
            return now - entry.second.lastUsed >= InterceptionHost::udpIdleSeconds;
        });
        if (self->closed_ && self->flows_.empty() && self->passthroughs_.empty())
            return;
        self->sweep();
    });
}

} // namespace tardigon::detail
