#include "UDPRelay.h"

#include <algorithm>
#include <string_view>

#include "ExtensionLog.h"
#include "FlowEndpoints.h"
#include "RelayErrors.h"
#include "model/LocalNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

namespace {

constexpr std::string_view dnsPort = "53";
constexpr std::string_view quicPort = "443";

std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::string destinationKey(const HostEndpoint& endpoint) {
    std::string key;
    key.reserve(endpoint.hostname.size() + 1 + endpoint.port.size());
    key.append(endpoint.hostname).append(":").append(endpoint.port);
    return key;
}

} // namespace

std::shared_ptr<UDPRelay> UDPRelay::make(std::shared_ptr<AppProxyUdpFlow> flow,
                                         std::shared_ptr<LinkShaper> shaper,
                                         std::shared_ptr<ConnectionRecord> record, bool blocksQUIC,
                                         RelayCloseCallback onClose, UDPDestinationLimits limits) {
    return std::make_shared<UDPRelay>(Private{}, std::move(flow), std::move(shaper),
                                      std::move(record), blocksQUIC, std::move(onClose), limits);
}

UDPRelay::UDPRelay(Private, std::shared_ptr<AppProxyUdpFlow> flow,
                   std::shared_ptr<LinkShaper> shaper, std::shared_ptr<ConnectionRecord> record,
                   bool blocksQUIC, RelayCloseCallback onClose, UDPDestinationLimits limits)
    : flow_(std::move(flow)), shaper_(std::move(shaper)), record_(std::move(record)),
      host_(remoteHost(flow_->remoteHostname(), std::nullopt)), blocksQUIC_(blocksQUIC),
      openedAt_(MonotonicClock::now()), queue_("com.orvendal.Tardigon.udp"),
      onClose_(std::move(onClose)), limits_(limits) {}

DelayLine& UDPRelay::uploadLine() {
    if (!uploadLine_)
        uploadLine_.emplace(queue_);
    return *uploadLine_;
}

DelayLine& UDPRelay::downloadLine() {
    if (!downloadLine_)
        downloadLine_.emplace(queue_);
    return *downloadLine_;
}

// Runs on the provider's thread, before any work of the relay exists on its queue.
void UDPRelay::start() {
    auto self = shared_from_this();
    if (shaper_) {
        shaper_->flowStarted();
        const double now = MonotonicClock::now();
        if (!LocalNetwork::contains(view(host_)) && shaper_->shouldRefuseNewFlow(now)) {
            isRefused_ = true;
            const bool unreachable = shaper_->refusesAsUnreachable();
            PlatformError error = unreachable ? unreachableError() : refusedError();
            std::string reason =
                unreachable ? "No network (failure mode)" : "Refused (failure mode)";
            const double delay = shaper_->refusalDelay(now);
            if (delay <= 0)
                close(std::move(error), std::move(reason), true);
            else
                queue_.asyncAfter(delay,
                                  [self, error, reason] { self->close(error, reason, true); });
            return;
        }
        scheduleWatchdog(now + watchdogInterval);
    }
    std::weak_ptr<UDPRelay> weak = self;
    flow_->open(flow_->localEndpoint(), [weak](std::optional<PlatformError> error) {
        if (auto relay = weak.lock())
            relay->queue_.async([relay, error] { relay->didOpen(error); });
    });
}

void UDPRelay::didOpen(const std::optional<PlatformError>& error) {
    if (isClosed_)
        return;
    if (error)
        return close(error, std::nullopt, false);
    readNext();
}

void UDPRelay::readNext() {
    if (isClosed_)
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
    if (isClosed_)
        return;
    if (error)
        return close(std::move(error), std::nullopt, false);
    if (!datagrams || !endpoints || datagrams->empty())
        return close(std::nullopt, std::nullopt, false); // the app is done with the flow

    const double now = MonotonicClock::now();
    double nextRead = now;
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    const std::size_t count = std::min(datagrams->size(), endpoints->size());
    for (std::size_t i = 0; i < count; ++i) {
        Bytes& datagram = (*datagrams)[i];
        const HostEndpoint& endpoint = (*endpoints)[i];
        if (!hasDestination_) {
            hasDestination_ = true;
            if (!host_)
                host_ = endpoint.hostname;
            if (record_) {
                record_->setDestination(*host_, endpoint.port);
                record_->updateDetails([&](ConnectionDetails& details) {
                    details.remoteAddress = endpoint.hostname + ":" + endpoint.port;
                });
            }
        }
        if (endpoint.port == dnsPort && record_)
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
        if (!shaper_) {
            sendAt(now);
            continue;
        }
        const auto size = static_cast<std::int64_t>(datagram.size());
        const ShapingDecision decision =
            shaper_->schedule(size, TrafficDirection::upload, true, now);
        if (const auto* deliver = decision.asDeliver()) {
            nextRead = std::max(nextRead, deliver->resumeAt);
            sendAt(deliver->deliverAt);
        } else if (const auto* drop = decision.asDrop()) {
            nextRead = std::max(nextRead, drop->resumeAt);
        }
    }
    // A paced flow waits in the platform's flow rather than piling up in the upload line.
    queue_.schedule(nextRead, [relay = shared_from_this()] { relay->readNext(); });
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
    if (isClosed_)
        return;
    const auto size = static_cast<std::int64_t>(datagram.size());
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    // A failed send loses the datagram, as the network would; nothing is booked.
    connection->send(std::move(datagram), [weak, size](std::optional<PlatformError> error) {
        if (error)
            return;
        if (auto relay = weak.lock())
            relay->book(size, TrafficDirection::upload);
    });
}

void UDPRelay::didReceive(std::optional<Bytes> content, std::optional<PlatformError> error,
                          const std::weak_ptr<UdpConnection>& weakConnection,
                          const std::string& key) {
    if (isClosed_)
        return;
    auto connection = weakConnection.lock();
    auto found = connection ? destinations_.find(key) : destinations_.end();
    Destination* destination =
        found != destinations_.end() && found->second.connection == connection ? &found->second
                                                                               : nullptr;
    // A reply that arrived as its destination was closed is still the app's, but only a live
    // destination knows the endpoint the app addressed.
    if (content && !content->empty() && destination) {
        const double now = MonotonicClock::now();
        touch(*destination, now);
        const HostEndpoint& from = destination->endpoint;
        if (from.port == dnsPort && record_)
            inspectDNS(*content, now, &DNSInspector::sawResponse);
        std::weak_ptr<UDPRelay> weak = weak_from_this();
        auto writeAt = [&](double at) {
            downloadLine().schedule(at, [weak, reply = std::move(*content), from]() mutable {
                if (auto relay = weak.lock())
                    relay->writeBack(std::move(reply), from);
            });
        };
        if (!shaper_) {
            writeAt(now);
        } else {
            const ShapingDecision decision = shaper_->schedule(
                static_cast<std::int64_t>(content->size()), TrafficDirection::download, true, now);
            if (const auto* deliver = decision.asDeliver())
                writeAt(deliver->deliverAt);
        }
    }
    if (!error && destination)
        receiveNext(connection, key);
}

void UDPRelay::inspectDNS(const Bytes& datagram, double now, Inspection inspection) {
    record_->updateDetails(
        [&](ConnectionDetails& details) { (dns_.*inspection)(datagram, now, details); });
}

void UDPRelay::writeBack(Bytes datagram, const HostEndpoint& from) {
    if (isClosed_)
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
                                  relay->book(size, TrafficDirection::download);
                              });
                          });
}

void UDPRelay::book(std::int64_t bytes, TrafficDirection direction) {
    if (shaper_)
        shaper_->recordDelivered(bytes, direction);
    if (record_)
        record_->add(bytes, direction);
}

void UDPRelay::scheduleWatchdog(double at) {
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    queue_.schedule(at, [weak] {
        if (auto relay = weak.lock())
            relay->watchdog();
    });
}

void UDPRelay::watchdog() {
    if (isClosed_ || !shaper_)
        return;
    const double now = MonotonicClock::now();
    if (!LocalNetwork::contains(view(host_))) {
        if (hasDestination_ && !shaper_->covers(view(host_))) {
            // The rule no longer covers this host: the flow goes on unshaped and unrecorded.
            if (record_)
                record_->close(noLongerCoveredOutcome, false, now);
            record_.reset();
            shaper_->flowEnded();
            shaper_.reset();
            isRefused_ = false;
            return;
        }
        // During an outage the shaper drops the datagrams; the flow itself is not cut.
        if (!shaper_->isOffline(now)) {
            if (auto reason = shaper_->cutReason(openedAt_, now)) {
                shaper_->recordFailedConnection();
                return close(resetError(), std::move(*reason), true);
            }
        }
    }
    scheduleWatchdog(now + watchdogInterval);
}

void UDPRelay::close(std::optional<PlatformError> error, std::optional<std::string> reason,
                     bool failed) {
    if (isClosed_)
        return;
    isClosed_ = true;
    auto self = shared_from_this(); // onClose may drop the provider's reference
    if (record_)
        record_->close(reason ? std::move(*reason) : closeReason(error), failed,
                       MonotonicClock::now());
    if (error)
        extensionLogger().debug("UDP flow closed: " + error->localizedDescription());
    uploadLine().removeAll();
    downloadLine().removeAll();
    for (auto& [key, destination] : destinations_) {
        destination.connection->setStateHandler({});
        destination.connection->cancel();
    }
    destinations_.clear();
    recency_.clear();
    flow_->closeRead(error);
    flow_->closeWrite(error);
    if (shaper_)
        shaper_->flowEnded();
    if (onClose_)
        onClose_(*this);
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
    queue_.schedule(at, [weak] {
        if (auto relay = weak.lock())
            relay->sweepIdle();
    });
}

void UDPRelay::sweepIdle() {
    isSweepArmed_ = false;
    if (isClosed_)
        return;
    const double now = MonotonicClock::now();
    while (!recency_.empty() &&
           now - destinations_.at(recency_.front()).lastActive >= limits_.idleTimeout)
        forget(recency_.front());
    armIdleSweep();
}

} // namespace tardigon
