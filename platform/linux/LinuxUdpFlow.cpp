#include "platform/linux/LinuxUdpFlow.h"

#include <asio/post.hpp>

#include "platform/linux/InterceptionHost.h"
#include "platform/linux/UdpHub.h"

namespace tardigon::detail {

LinuxUdpFlow::LinuxUdpFlow(std::weak_ptr<UdpHub> hub, Strand strand, udp::endpoint app,
                           FlowMetadata metadata)
    : hub_(std::move(hub)), strand_(std::move(strand)), app_(app), metadata_(std::move(metadata)) {}

std::optional<HostEndpoint> LinuxUdpFlow::localEndpoint() const {
    return hostEndpointOf(app_.address(), app_.port());
}

void LinuxUdpFlow::open(std::optional<HostEndpoint>, OpenCompletion completion) {
    asio::post(strand_, [completion = std::move(completion)] {
        if (completion)
            completion(std::nullopt);
    });
}

void LinuxUdpFlow::readDatagrams(ReadDatagramsCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (self->readClosed_) {
            completion(std::nullopt, std::nullopt,
                       PlatformError::appProxy(AppProxyErrorCode::notConnected));
            return;
        }
        self->waiting_ = std::move(completion);
        self->flush();
    });
}

void LinuxUdpFlow::closeRead(std::optional<PlatformError>) {
    asio::post(strand_, [self = shared_from_this()] {
        self->readClosed_ = true;
        self->pending_.clear();
        self->finishIfDone();
    });
}

void LinuxUdpFlow::closeWrite(std::optional<PlatformError>) {
    asio::post(strand_, [self = shared_from_this()] {
        self->writeClosed_ = true;
        self->finishIfDone();
    });
}

void LinuxUdpFlow::fromApp(Bytes data, HostEndpoint destination) {
    lastActivity_ = MonotonicClock::now();
    if (readClosed_ || ended_)
        return;
    // An app that sends faster than the provider reads loses its oldest datagrams, as a
    // full socket buffer would drop them.
    if (pending_.size() >= 4096)
        pending_.pop_front();
    pending_.emplace_back(std::move(data), std::move(destination));
    flush();
}

bool LinuxUdpFlow::expireIfIdle(double now) {
    if (now - lastActivity_ < InterceptionHost::udpIdleSeconds)
        return false;
    ended_ = true;
    flush();
    return true;
}

void LinuxUdpFlow::flush() {
    if (!waiting_)
        return;
    if (pending_.empty() && !ended_)
        return;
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

void LinuxUdpFlow::writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> endpoints,
                                  WriteCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), datagrams = std::move(datagrams),
                         endpoints = std::move(endpoints), completion = std::move(completion)] {
        if (self->writeClosed_) {
            if (completion)
                completion(PlatformError::appProxy(AppProxyErrorCode::notConnected));
            return;
        }
        if (datagrams.size() != endpoints.size()) {
            if (completion)
                completion(PlatformError::appProxy(AppProxyErrorCode::invalidArgument));
            return;
        }
        self->lastActivity_ = MonotonicClock::now();
        if (auto hub = self->hub_.lock())
            for (std::size_t i = 0; i < datagrams.size(); ++i)
                hub->sendToApp(self->app_, endpoints[i], datagrams[i]);
        if (completion)
            completion(std::nullopt);
    });
}

void LinuxUdpFlow::finishIfDone() {
    if (!readClosed_ || !writeClosed_)
        return;
    if (auto hub = hub_.lock())
        hub->remove(app_, this);
}

} // namespace tardigon::detail
