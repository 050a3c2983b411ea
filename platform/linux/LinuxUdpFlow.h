#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/AppProxyFlow.h"
#include "platform/linux/InterceptionSupport.h"
#include "shaping/MonotonicClock.h"

namespace tardigon::detail {

class UdpHub;

// One UDP source address of an app as the provider sees it: the hub feeds it what the app sends,
// and what the provider writes goes back to the app through the hub.
class LinuxUdpFlow : public AppProxyUdpFlow, public std::enable_shared_from_this<LinuxUdpFlow> {
public:
    LinuxUdpFlow(std::weak_ptr<UdpHub> hub, Strand strand, udp::endpoint app,
                 FlowMetadata metadata);

    const FlowMetadata& metadata() const override { return metadata_; }
    std::optional<std::string> remoteHostname() const override { return std::nullopt; }
    std::optional<HostEndpoint> localEndpoint() const override;

    void open(std::optional<HostEndpoint>, OpenCompletion completion) override;
    void readDatagrams(ReadDatagramsCompletion completion) override;
    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> endpoints,
                        WriteCompletion completion) override;
    void closeRead(std::optional<PlatformError>) override;
    void closeWrite(std::optional<PlatformError>) override;

    // From the hub, on the flow's strand: one datagram the app sent to `destination`.
    void fromApp(Bytes data, HostEndpoint destination);

    // On the strand: ends the app side after a long silence.
    bool expireIfIdle(double now);

    const Strand& strand() const { return strand_; }

private:
    void flush();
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

} // namespace tardigon::detail
