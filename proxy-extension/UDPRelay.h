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
#include "RelayClock.h"
#include "RelayRule.h"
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
// rule's LinkShaper, records DNS questions and answers, and drops QUIC (port 443) when asked to.
// The flow's life under its rule (record, refusal, cuts, detaching) is its RelayRule's.
//
// Everything after start() runs on the relay's serial queue. Callbacks handed to the platform
// hold the relay weakly; the delayed refusal and the next read hold it until they run.
class UDPRelay final : public RuledRelay, public std::enable_shared_from_this<UDPRelay> {
    struct Private {};

public:
    static constexpr double watchdogInterval = RelayRule::watchdogInterval;
    static constexpr const char* noLongerCoveredOutcome = RelayRule::noLongerCoveredOutcome;

    // With a shaper the relay opens the flow's record in `log` at once (the flow's host name,
    // or "UDP socket" until a datagram names it, with `process`); without one, for a
    // host-limited app that no rule covers, the flow passes unshaped and unrecorded.
    static std::shared_ptr<UDPRelay>
    make(std::shared_ptr<AppProxyUdpFlow> flow, std::shared_ptr<LinkShaper> shaper,
         std::optional<std::string> process, std::shared_ptr<ConnectionLog> log, bool blocksQUIC,
         RelayCloseCallback onClose, UDPDestinationLimits limits = {},
         std::shared_ptr<RelayClock> clock = RelayClock::monotonic());

    UDPRelay(Private, std::shared_ptr<AppProxyUdpFlow> flow, std::shared_ptr<ConnectionLog> log,
             bool blocksQUIC, RelayCloseCallback onClose, UDPDestinationLimits limits,
             std::shared_ptr<RelayClock> clock);
    UDPRelay(const UDPRelay&) = delete;
    UDPRelay& operator=(const UDPRelay&) = delete;

    void start() override;
    void releaseFlow(const std::optional<PlatformError>& error) override;
    // Closes once: the record gets `reason` (or the error's close reason), the flow both
    // directions closed with `error`, every destination cancelled.
    void close(std::optional<PlatformError> error, std::optional<std::string> reason, bool failed) {
        rule_.close(std::move(error), std::move(reason), failed);
    }

    const SerialQueue& queue() const { return queue_; }

    // Read on the queue only.
    const std::optional<std::string>& host() const { return rule_.host(); }
    bool isRefused() const { return rule_.isRefused(); }
    bool isClosed() const { return rule_.isClosed(); }
    bool hasShaper() const { return rule_.shaper() != nullptr; }
    std::size_t destinationCount() const { return destinations_.size(); }
    // Datagrams on a delay line, waiting for their time.
    std::size_t waitingCount(TrafficDirection direction) const {
        return rule_.waitingCount(direction);
    }

private:
    struct Destination {
        std::shared_ptr<UdpConnection> connection;
        HostEndpoint endpoint; // as the app addressed it
        double lastActive;
        std::list<std::string>::iterator recency;
    };
    using Inspection = void (DNSInspector::*)(std::span<const std::uint8_t>, double,
                                              ConnectionDetails&);

    DelayLine& uploadLine() { return rule_.line(TrafficDirection::upload); }
    DelayLine& downloadLine() { return rule_.line(TrafficDirection::download); }
    LinkShaper* shaper() const { return rule_.shaper().get(); }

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

    // Idle and surplus destinations.
    void touch(Destination& destination, double now);
    void forget(std::string key);
    void armIdleSweep();
    void sweepIdle();

    const std::shared_ptr<AppProxyUdpFlow> flow_;
    const bool blocksQUIC_;
    bool hasDestination_ = false;
    const SerialQueue queue_;
    RelayRule rule_;
    std::unordered_map<std::string, Destination> destinations_;
    DNSInspector dns_;

    const UDPDestinationLimits limits_;
    std::list<std::string> recency_; // destination keys, the longest idle first
    bool isSweepArmed_ = false;
};

} // namespace tardigon
