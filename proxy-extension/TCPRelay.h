#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DelayLine.h"
#include "FlowRelay.h"
#include "RelayClock.h"
#include "RelayRule.h"
#include "connections/ConnectionLog.h"
#include "inspection/StreamInspector.h"
#include "model/Bytes.h"
#include "model/ConnectionDetails.h"
#include "model/NetworkConditions.h"
#include "platform/AppProxyFlow.h"
#include "platform/ConnectionState.h"
#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"
#include "platform/SocketSplice.h"
#include "platform/TcpConnection.h"

namespace tardigon {

class LinkShaper;

// Carries one outgoing TCP flow of a targeted app to its remote host: opens its own connection,
// opens the app's flow once that is ready, and moves the bytes both ways, slice by slice, at the
// times the rule's LinkShaper chooses, and reads the server name from the app's first bytes when
// the rule or the record needs it. While the rule leaves a direction's bytes alone and nothing is
// left to read from them, and the flow and connection have sockets for it, that direction moves
// socket to socket in the kernel (SocketSplice), its bytes still counted as they arrive. The
// flow's life under its rule (record, refusal, cuts, detaching) is its RelayRule's.
//
// Everything after start() runs on the relay's own serial queue; the flow's completions come
// onto it inside the completion when the queue is idle on that thread (SerialQueue::dispatch),
// which saves a turn of the thread's loop per read and write. Callbacks handed to the
// platform hold the relay weakly; the delayed refusal and the pump's own next steps hold it
// until they run.
class TCPRelay final : public RuledRelay, public std::enable_shared_from_this<TCPRelay> {
    struct Private {};

public:
    // Most bytes asked of the connection per receive.
    static constexpr std::size_t maximumReceiveLength = 65536;
    // The pump waits while more than this many bytes of a direction wait to be written.
    static constexpr std::int64_t maximumPendingBytes = 524288;
    static constexpr double pendingRecheckInterval = 0.01;
    static constexpr double dropRetryInterval = 0.1;
    // The server-name wait gives up once more than this many bytes are buffered.
    static constexpr std::size_t maximumNameWaitBytes = 16388;
    static constexpr double watchdogInterval = RelayRule::watchdogInterval;
    // A slice booked this soon after the link was freed again books at that moment: the gap is
    // the lateness of timers and hops, which must not add up into a slower link. One slice's
    // worth (50 ms of the rate), so that a flow that went quiet starts afresh.
    static constexpr double pacingSlack = 0.05;
    static constexpr const char* noLongerCoveredOutcome = RelayRule::noLongerCoveredOutcome;
    // After no pipe could be had for moving a direction in the kernel, it goes the plain way
    // this long before trying again.
    static constexpr double spliceRetryInterval = 1.0;

    // None when the flow's remote endpoint cannot be connected to (no endpoint, or a port text
    // that is not a 16-bit number); the provider then leaves the flow to the system. The relay
    // opens its own record in `log` once it has a rule.
    static std::shared_ptr<TCPRelay>
    make(std::shared_ptr<AppProxyTcpFlow> flow, RuleChoice rule, std::optional<std::string> process,
         std::shared_ptr<ConnectionLog> log, RelayCloseCallback onClose,
         std::shared_ptr<RelayClock> clock = RelayClock::monotonic());

    TCPRelay(Private, std::shared_ptr<AppProxyTcpFlow> flow, std::shared_ptr<ConnectionLog> log,
             NetworkEndpoint endpoint, std::string endpointHost, std::string port, std::string host,
             RelayCloseCallback onClose, std::shared_ptr<RelayClock> clock);
    TCPRelay(const TCPRelay&) = delete;
    TCPRelay& operator=(const TCPRelay&) = delete;

    void start() override;
    void releaseFlow(const std::optional<PlatformError>& error) override;

    const SerialQueue& queue() const { return queue_; }
    // The host shown in the record: the flow's host, or the server name read from the stream.
    const std::string& host() const { return *rule_.host(); }
    bool isLocal() const { return rule_.isLocal(); }
    bool isReadingName() const { return isReadingName_; }
    // Whether a direction's bytes are being moved in the kernel at the moment. On the queue.
    bool isSplicing(TrafficDirection direction) const {
        const auto& splice = splices_[index(direction)];
        return splice && splice->isRunning();
    }

private:
    using Continuation = std::function<void()>;
    using Buffer = std::shared_ptr<Bytes>;

    static std::size_t index(TrafficDirection direction) {
        return direction == TrafficDirection::upload ? 0 : 1;
    }
    DelayLine& line(TrafficDirection direction) { return rule_.line(direction); }
    LinkShaper* shaper() const { return rule_.shaper().get(); }

    // Set-up and closing.
    bool begin(std::shared_ptr<LinkShaper> shaper);
    void connectionStateChanged(const ConnectionState& state);
    void flowDidOpen(const std::optional<PlatformError>& error);
    void close(std::optional<PlatformError> error, std::optional<std::string> reason, bool failed) {
        rule_.close(std::move(error), std::move(reason), failed);
    }
    void pushDetails();

    // Data paths.
    void readNextFromApp();
    void didReadFromApp(std::optional<Bytes> data, std::optional<PlatformError> error);
    void receiveNext();
    void didReceiveFromServer(std::optional<Bytes> content, bool isComplete,
                              std::optional<PlatformError> error);
    void receiveNextOrFinish(bool isComplete);
    void pump(Buffer buffer, std::size_t from, TrafficDirection direction, Continuation then);
    // The rest of the buffer from `from`, moved out when it is all of it and the pump's alone.
    static Bytes takeRest(const Buffer& buffer, std::size_t from);
    // Counts a slice as pending and hands it to the direction's delay line for `at`.
    void placeWrite(Bytes slice, TrafficDirection direction, double at, double now);
    void resumeWaitingPump(TrafficDirection direction);
    void write(Bytes slice, TrafficDirection direction);
    void didWrite(std::int64_t bytes, TrafficDirection direction,
                  std::optional<PlatformError> error);
    // Moving a direction in the kernel while nothing needs to see or hold back its bytes: the
    // inspector is done with the direction and the rule, at the moment, leaves it alone.
    bool maySplice(TrafficDirection direction) const;
    // Takes over the direction's next read when it may; false when the plain read goes on.
    bool splice(TrafficDirection direction);
    void didSplice(TrafficDirection direction, SocketSplice::End end,
                   std::optional<PlatformError> error);
    // Runs `then` behind what the direction's delay line still holds; at once when it is empty.
    // The caller holds the relay and has finished with its own step.
    void behindLine(TrafficDirection direction, void (TCPRelay::*then)());
    void finishUpload();
    void sendFinalMessage();
    void finishDownload();
    void closeIfFinished();

    // Inspection and the server-name wait.
    void inspect(const Bytes& bytes, TrafficDirection direction);
    void readServerName(Bytes bytes);
    // Ends the wait: chooses a deferred rule (with `name` or without), then sends what was
    // buffered and goes on with `next`. False when the chosen rule refused the connection.
    bool endNameWait(const std::optional<std::string>& name);
    void sendBuffered(Continuation next);

    const std::shared_ptr<AppProxyTcpFlow> flow_;
    const std::unique_ptr<TcpConnection> connection_;
    const SerialQueue queue_;
    const std::string port_;
    RelayRule rule_;
    std::array<std::int64_t, 2> pendingBytes_{0, 0};
    std::array<double, 2> linkFreeAt_{0, 0}; // the last resume time the shaper gave, per direction
    // A pump step held back by the pending limit, per direction; it goes on when a write brings
    // the count back to the limit, or at the latest when its recheck comes.
    struct WaitingPump {
        Buffer buffer;
        std::size_t from = 0;
        Continuation then;
    };
    std::array<std::optional<WaitingPump>, 2> waitingPumps_;
    bool didOpen_ = false;
    bool uploadFinished_ = false;
    bool downloadFinished_ = false;
    std::shared_ptr<LinkShaper> chosen_; // a rule known at creation, attached by start()
    RuleChooser chooseRule_;
    bool isReadingName_ = false;
    Bytes firstMessage_;
    ConnectionDetails details_;
    StreamInspector inspector_;
    bool sawFirstByte_ = false;
    std::array<std::shared_ptr<SocketSplice>, 2> splices_;
    // The kernel path takes over once the direction's plain writes have all completed, so that
    // nothing it moves overtakes them.
    std::array<bool, 2> spliceAfterWrites_{false, false};
    // Never, for a direction whose sockets cannot be spliced.
    std::array<double, 2> spliceRetryAt_{0, 0};
};

} // namespace tardigon
