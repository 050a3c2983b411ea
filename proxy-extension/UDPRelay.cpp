#include "UDPRelay.h"

#include <algorithm>
#include <string_view>

#include "FlowEndpoints.h"
#include "model/LocalNetwork.h"
#include "shaping/LinkShaper.h"

namespace tardigon {

namespace {

constexpr std::string_view dnsPort = "53";
constexpr std::string_view quicPort = "443";

std::string destinationKey(const HostEndpoint& endpoint) {
    std::string key;
    key.reserve(endpoint.hostname.size() + 1 + endpoint.port.size());
    key.append(endpoint.hostname).append(":").append(endpoint.port);
    return key;
}

} // namespace

std::shared_ptr<UDPRelay> UDPRelay::make(std::shared_ptr<AppProxyUdpFlow> flow,
                                         std::shared_ptr<LinkShaper> shaper,
                                         std::optional<std::string> process,
                                         std::shared_ptr<ConnectionLog> log, bool blocksQUIC,
                                         RelayCloseCallback onClose, UDPDestinationLimits limits,
                                         std::shared_ptr<RelayClock> clock) {
    const auto hostname = flow->remoteHostname();
    auto relay = std::make_shared<UDPRelay>(Private{}, std::move(flow), std::move(log), blocksQUIC,
                                            std::move(onClose), limits, std::move(clock));
    relay->rule_.bind(relay);
    if (shaper) {
        // Recorded from the start: the first datagram names the destination later.
        ConnectionDetails details;
        details.process = std::move(process);
        relay->rule_.adopt(std::move(shaper),
                           hostname && !hostname->empty() ? *hostname : "UDP socket", "", details);
    }
    return relay;
}

UDPRelay::UDPRelay(Private, std::shared_ptr<AppProxyUdpFlow> flow,
                   std::shared_ptr<ConnectionLog> log, bool blocksQUIC, RelayCloseCallback onClose,
                   UDPDestinationLimits limits, std::shared_ptr<RelayClock> clock)
    : flow_(std::move(flow)), blocksQUIC_(blocksQUIC), queue_("com.orvendal.Tardigon.udp"),
      rule_(Transport::udp, queue_, std::move(clock), std::move(log), std::move(onClose)),
      limits_(limits) {
    // A flow without a host name is judged as not local until its first datagram names one.
    rule_.setHost(remoteHost(flow_->remoteHostname(), std::nullopt));
    rule_.setLocal(LocalNetwork::contains(rule_.host()));
}

// Runs on the provider's thread, before any work of the relay exists on its queue.
void UDPRelay::start() {
    auto self = shared_from_this();
    if (shaper() && !rule_.admit())
        return; // refused: the flow is never opened
    std::weak_ptr<UDPRelay> weak = self;
    flow_->open(flow_->localEndpoint(), [weak](std::optional<PlatformError> error) {
        if (auto relay = weak.lock())
            relay->queue_.async([relay, error] { relay->didOpen(error); });
    });
}

void UDPRelay::didOpen(const std::optional<PlatformError>& error) {
    if (rule_.isClosed())
        return;
    if (error)
        return close(error, std::nullopt, false);
    readNext();
}

void UDPRelay::readNext() {
    if (rule_.isClosed())
        return;
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    flow_->readDatagrams([weak](std::optional<std::vector<Bytes>> datagrams,
                                std::optional<std::vector<HostEndpoint>> endpoints,
                                std::optional<PlatformError> error) {
        auto relay = weak.lock();
        if (!relay)
            return;
        relay->queue_.async([relay, datagrams = std::move(datagrams),
                             endpoints = std::move(endpoints), error = std::move(error)]() mutable {
            relay->didReadDatagrams(std::move(datagrams), std::move(endpoints), std::move(error));
        });
    });
}

void UDPRelay::didReadDatagrams(std::optional<std::vector<Bytes>> datagrams,
                                std::optional<std::vector<HostEndpoint>> endpoints,
                                std::optional<PlatformError> error) {
    if (rule_.isClosed())
        return;
    if (error)
        return close(std::move(error), std::nullopt, false);
    if (!datagrams || !endpoints || datagrams->empty())
        return close(std::nullopt, std::nullopt, false); // the app is done with the flow

    const double now = rule_.now();
    double nextRead = now;
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    const std::size_t count = std::min(datagrams->size(), endpoints->size());
    for (std::size_t i = 0; i < count; ++i) {
        Bytes& datagram = (*datagrams)[i];
        const HostEndpoint& endpoint = (*endpoints)[i];
        if (!hasDestination_) {
            hasDestination_ = true;
            const std::string host = rule_.host().value_or(endpoint.hostname);
            rule_.setLocal(LocalNetwork::contains(host));
            rule_.setDestination(host, endpoint.port);
            rule_.setHostKnown(true);
            rule_.updateDetails([&](ConnectionDetails& details) {
                details.remoteAddress = endpoint.hostname + ":" + endpoint.port;
            });
        }
        if (endpoint.port == dnsPort && rule_.hasRecord())
            inspectDNS(datagram, now, &DNSInspector::sawQuery);
        if (blocksQUIC_ && endpoint.port == quicPort)
            continue;
        Destination* destination = makeDestination(endpoint, now);
        if (!destination)
            continue;

        auto sendAt = [&](double at) {
            uploadLine().schedule(at, [weak, datagram = std::move(datagram),
                                       connection = destination->connection]() mutable {
                if (auto relay = weak.lock())
                    relay->send(std::move(datagram), connection);
            });
        };
        if (!shaper()) {
            sendAt(now);
            continue;
        }
        const auto size = static_cast<std::int64_t>(datagram.size());
        const ShapingDecision decision =
            shaper()->schedule(size, TrafficDirection::upload, true, now);
        if (const auto* deliver = decision.asDeliver()) {
            nextRead = std::max(nextRead, deliver->resumeAt);
            sendAt(deliver->deliverAt);
        } else if (const auto* drop = decision.asDrop()) {
            nextRead = std::max(nextRead, drop->resumeAt);
        }
    }
    // A paced flow waits in the platform's flow rather than piling up in the upload line.
    rule_.schedule(nextRead, [relay = shared_from_this()] { relay->readNext(); });
}

UDPRelay::Destination* UDPRelay::makeDestination(const HostEndpoint& endpoint, double now) {
    std::string key = destinationKey(endpoint);
    if (auto found = destinations_.find(key); found != destinations_.end()) {
        touch(found->second, now);
        return &found->second;
    }
    auto target = networkEndpoint(endpoint);
    if (!target)
        return nullptr;

    while (!recency_.empty() && destinations_.size() >= limits_.maximumCount)
        forget(recency_.front());

    auto connection = std::make_shared<UdpConnection>(std::move(*target));
    recency_.push_back(key);
    auto [entry, inserted] = destinations_.emplace(
        key, Destination{connection, endpoint, now, std::prev(recency_.end())});

    std::weak_ptr<UDPRelay> weak = weak_from_this();
    const UdpConnection* identity = connection.get();
    connection->setStateHandler([weak, key, identity](const ConnectionState& state) {
        if (auto relay = weak.lock())
            relay->destinationStateChanged(state, key, identity);
    });
    connection->start(queue_);
    receiveNext(connection, key);
    armIdleSweep();
    return &entry->second;
}

void UDPRelay::receiveNext(const std::shared_ptr<UdpConnection>& connection,
                           const std::string& key) {
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    std::weak_ptr<UdpConnection> weakConnection = connection;
    connection->receiveMessage([weak, weakConnection, key](std::optional<Bytes> content, bool,
                                                           std::optional<PlatformError> error) {
        if (auto relay = weak.lock())
            relay->didReceive(std::move(content), std::move(error), weakConnection, key);
    });
}

void UDPRelay::destinationStateChanged(const ConnectionState& state, const std::string& key,
                                       const UdpConnection* connection) {
    if (state.kind != ConnectionState::Kind::failed &&
        state.kind != ConnectionState::Kind::cancelled)
        return;
    // Only the connection that failed: a newer one under the same key stays.
    auto found = destinations_.find(key);
    if (found == destinations_.end() || found->second.connection.get() != connection)
        return;
    recency_.erase(found->second.recency);
    destinations_.erase(found);
}

void UDPRelay::send(Bytes datagram, const std::shared_ptr<UdpConnection>& connection) {
    if (rule_.isClosed())
        return;
    const auto size = static_cast<std::int64_t>(datagram.size());
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    // A failed send loses the datagram, as the network would; nothing is booked.
    connection->send(std::move(datagram), [weak, size](std::optional<PlatformError> error) {
        if (error)
            return;
        if (auto relay = weak.lock())
            relay->rule_.book(size, TrafficDirection::upload);
    });
}

void UDPRelay::didReceive(std::optional<Bytes> content, std::optional<PlatformError> error,
                          const std::weak_ptr<UdpConnection>& weakConnection,
                          const std::string& key) {
    if (rule_.isClosed())
        return;
    auto connection = weakConnection.lock();
    auto found = connection ? destinations_.find(key) : destinations_.end();
    Destination* destination =
        found != destinations_.end() && found->second.connection == connection ? &found->second
                                                                               : nullptr;
    // A reply that arrived as its destination was closed is still the app's, but only a live
    // destination knows the endpoint the app addressed.
    if (content && !content->empty() && destination) {
        const double now = rule_.now();
        touch(*destination, now);
        const HostEndpoint& from = destination->endpoint;
        if (from.port == dnsPort && rule_.hasRecord())
            inspectDNS(*content, now, &DNSInspector::sawResponse);
        std::weak_ptr<UDPRelay> weak = weak_from_this();
        auto writeAt = [&](double at) {
            downloadLine().schedule(at, [weak, reply = std::move(*content), from]() mutable {
                if (auto relay = weak.lock())
                    relay->writeBack(std::move(reply), from);
            });
        };
        if (!shaper()) {
            writeAt(now);
        } else {
            const ShapingDecision decision = shaper()->schedule(
                static_cast<std::int64_t>(content->size()), TrafficDirection::download, true, now);
            if (const auto* deliver = decision.asDeliver())
                writeAt(deliver->deliverAt);
        }
    }
    if (!error && destination)
        receiveNext(connection, key);
}

void UDPRelay::inspectDNS(const Bytes& datagram, double now, Inspection inspection) {
    rule_.updateDetails(
        [&](ConnectionDetails& details) { (dns_.*inspection)(datagram, now, details); });
}

void UDPRelay::writeBack(Bytes datagram, const HostEndpoint& from) {
    if (rule_.isClosed())
        return;
    const auto size = static_cast<std::int64_t>(datagram.size());
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    flow_->writeDatagrams({std::move(datagram)}, {from},
                          [weak, size](std::optional<PlatformError> error) {
                              auto relay = weak.lock();
                              if (!relay)
                                  return;
                              relay->queue_.async([relay, size, error] {
                                  if (error)
                                      return relay->close(error, std::nullopt, false);
                                  relay->rule_.book(size, TrafficDirection::download);
                              });
                          });
}

void UDPRelay::releaseFlow(const std::optional<PlatformError>& error) {
    for (auto& [key, destination] : destinations_) {
        destination.connection->setStateHandler({});
        destination.connection->cancel();
    }
    destinations_.clear();
    recency_.clear();
    flow_->closeRead(error);
    flow_->closeWrite(error);
}

void UDPRelay::touch(Destination& destination, double now) {
    destination.lastActive = now;
    recency_.splice(recency_.end(), recency_, destination.recency);
}

void UDPRelay::forget(std::string key) {
    auto found = destinations_.find(key);
    if (found == destinations_.end())
        return;
    found->second.connection->setStateHandler({});
    found->second.connection->cancel();
    recency_.erase(found->second.recency);
    destinations_.erase(found);
}

void UDPRelay::armIdleSweep() {
    if (isSweepArmed_ || recency_.empty())
        return;
    isSweepArmed_ = true;
    const double at = destinations_.at(recency_.front()).lastActive + limits_.idleTimeout;
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    rule_.schedule(at, [weak] {
        if (auto relay = weak.lock())
            relay->sweepIdle();
    });
}

void UDPRelay::sweepIdle() {
    isSweepArmed_ = false;
    if (rule_.isClosed())
        return;
    const double now = rule_.now();
    while (!recency_.empty() &&
           now - destinations_.at(recency_.front()).lastActive >= limits_.idleTimeout)
        forget(recency_.front());
    armIdleSweep();
}

} // namespace tardigon
