#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "DelayLine.h"
#include "FlowRelay.h"
#include "connections/ConnectionLog.h"
#include "inspection/DNSInspector.h"
#include "model/Bytes.h"
#include "platform/AppProxyFlow.h"
#include "platform/ConnectionState.h"
#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"
#include "platform/UdpConnection.h"

namespace tardigon {

class LinkShaper;

// How many destination sockets one UDP flow may hold. A resolver, a game or a peer-to-peer app
// talks to many peers over one socket; without these bounds each peer would keep a descriptor
// for the flow's whole life.
struct UDPDestinationLimits {
    // A destination with no datagram either way for this long is closed; a later datagram to
    // it opens a new socket (as a NAT mapping would expire).
    double idleTimeout = 60;
    // Opening one more destination than this closes the one idle the longest.
    std::size_t maximumCount = 256;
};

// Carries one UDP flow of a targeted app: each datagram goes out over a connected UDP socket of
// the relay's own, one per destination host and port, and replies are written back into the
// flow as coming from the destination the app addressed. Paces both directions through the
// rule's LinkShaper, applies its refusal and cut-off failure modes, records DNS questions and
// answers, and drops QUIC (port 443) when asked to.
//
// Everything after start() runs on the relay's serial queue. Callbacks handed to the platform
// hold the relay weakly; the delayed refusal and the next read hold it until they run.
class UDPRelay final : public FlowRelay, public std::enable_shared_from_this<UDPRelay> {
    struct Private {};

public:
    static constexpr double watchdogInterval = 0.25;
    static constexpr const char* noLongerCoveredOutcome = "No longer covered by this rule";

    // `shaper` and `record` are both null for a host-limited app that no rule covers: the flow
    // then passes unshaped and unrecorded.
    static std::shared_ptr<UDPRelay> make(std::shared_ptr<AppProxyUdpFlow> flow,
                                          std::shared_ptr<LinkShaper> shaper,
                                          std::shared_ptr<ConnectionRecord> record, bool blocksQUIC,
                                          RelayCloseCallback onClose,
                                          UDPDestinationLimits limits = {});

    UDPRelay(Private, std::shared_ptr<AppProxyUdpFlow> flow, std::shared_ptr<LinkShaper> shaper,
             std::shared_ptr<ConnectionRecord> record, bool blocksQUIC, RelayCloseCallback onClose,
             UDPDestinationLimits limits);
    UDPRelay(const UDPRelay&) = delete;
    UDPRelay& operator=(const UDPRelay&) = delete;

    void start() override;
    // Closes once: the record gets `reason` (or the error's close reason), the flow both
    // directions closed with `error`, every destination cancelled.
    void close(std::optional<PlatformError> error, std::optional<std::string> reason, bool failed);

    const SerialQueue& queue() const { return queue_; }

    // Read on the queue only.
    const std::optional<std::string>& host() const { return host_; }
    bool isRefused() const { return isRefused_; }
    bool isClosed() const { return isClosed_; }
    bool hasShaper() const { return shaper_ != nullptr; }
    std::size_t destinationCount() const { return destinations_.size(); }

private:
    struct Destination {
        std::shared_ptr<UdpConnection> connection;
        HostEndpoint endpoint; // as the app addressed it
        double lastActive;
        std::list<std::string>::iterator recency;
    };
    using Inspection = void (DNSInspector::*)(std::span<const std::uint8_t>, double,
                                              ConnectionDetails&);

    DelayLine& uploadLine();
    DelayLine& downloadLine();

    void didOpen(const std::optional<PlatformError>& error);
    void readNext();
    void didReadDatagrams(std::optional<std::vector<Bytes>> datagrams,
                          std::optional<std::vector<HostEndpoint>> endpoints,
                          std::optional<PlatformError> error);
    Destination* makeDestination(const HostEndpoint& endpoint, double now);
    void receiveNext(const std::shared_ptr<UdpConnection>& connection, const std::string& key);
    void destinationStateChanged(const ConnectionState& state, const std::string& key,
                                 const UdpConnection* connection);
    void send(Bytes datagram, const std::shared_ptr<UdpConnection>& connection);
    void didReceive(std::optional<Bytes> content, std::optional<PlatformError> error,
                    const std::weak_ptr<UdpConnection>& connection, const std::string& key);
    void inspectDNS(const Bytes& datagram, double now, Inspection inspection);
    void writeBack(Bytes datagram, const HostEndpoint& from);
    void book(std::int64_t bytes, TrafficDirection direction);
    void watchdog();
    void scheduleWatchdog(double at);

    // Idle and surplus destinations.
    void touch(Destination& destination, double now);
    void forget(std::string key);
    void armIdleSweep();
    void sweepIdle();

    const std::shared_ptr<AppProxyUdpFlow> flow_;
    std::shared_ptr<LinkShaper> shaper_;
    std::shared_ptr<ConnectionRecord> record_;
    std::optional<std::string> host_;
    const bool blocksQUIC_;
    const double openedAt_;
    bool isRefused_ = false;
    bool hasDestination_ = false;
    const SerialQueue queue_;
    const RelayCloseCallback onClose_;
    std::optional<DelayLine> uploadLine_;
    std::optional<DelayLine> downloadLine_;
    std::unordered_map<std::string, Destination> destinations_;
    bool isClosed_ = false;
    DNSInspector dns_;

    const UDPDestinationLimits limits_;
    std::list<std::string> recency_; // destination keys, the longest idle first
    bool isSweepArmed_ = false;
};

} // namespace tardigon
