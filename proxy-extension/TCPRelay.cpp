#include "TCPRelay.h"

#include <algorithm>
#include <utility>

#include "ExtensionLog.h"
#include "FlowEndpoints.h"
#include "RelayErrors.h"
#include "inspection/ServerNameSniffer.h"
#include "model/LocalNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

std::shared_ptr<TCPRelay> TCPRelay::make(std::shared_ptr<AppProxyTcpFlow> flow, RuleChoice rule,
                                         std::optional<std::string> process,
                                         std::shared_ptr<ConnectionLog> log,
                                         RelayCloseCallback onClose) {
    auto endpoint = flow->remoteEndpoint();
    if (!endpoint)
        return nullptr;
    auto target = networkEndpoint(*endpoint);
    if (!target)
        return nullptr;
    std::string host = remoteHost(flow->remoteHostname(), endpoint).value_or(endpoint->hostname);
    auto relay = std::make_shared<TCPRelay>(Private{}, std::move(flow), std::move(log),
                                            std::move(*target), endpoint->hostname, endpoint->port,
                                            std::move(host), std::move(onClose));
    if (auto* deferred = std::get_if<RuleChoice::Deferred>(&rule.value)) {
        relay->chooseRule_ = std::move(deferred->chooser);
        relay->isReadingName_ = true;
    } else {
        relay->shaper_ = std::get<RuleChoice::Chosen>(rule.value).shaper;
    }
    relay->details_.process = std::move(process);
    return relay;
}

TCPRelay::TCPRelay(Private, std::shared_ptr<AppProxyTcpFlow> flow,
                   std::shared_ptr<ConnectionLog> log, NetworkEndpoint endpoint,
                   std::string endpointHost, std::string port, std::string host,
                   RelayCloseCallback onClose)
    : flow_(std::move(flow)), log_(std::move(log)),
      connection_(std::make_unique<TcpConnection>(std::move(endpoint))),
      queue_("com.orvendal.Tardigon.tcp"), onClose_(std::move(onClose)), port_(std::move(port)),
      openedAt_(MonotonicClock::now()), host_(std::move(host)) {
    isLocal_ = LocalNetwork::contains(host_) || LocalNetwork::contains(endpointHost);
    // A flow that only knows an address reads the name from its first bytes, for the record.
    isReadingName_ = ServerNameSniffer::isIPAddress(host_);
    details_.remoteAddress = endpointHost + ":" + port_;
}

DelayLine& TCPRelay::line(TrafficDirection direction) {
    auto& line = direction == TrafficDirection::upload ? uploadLine_ : downloadLine_;
    if (!line)
        line.emplace(queue_);
    return *line;
}

// MARK: Set-up, refusal and closing

void TCPRelay::start() {
    if (shaper_ && !begin(shaper_))
        return; // refused: the connection never starts
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    connection_->setStateHandler([weak](const ConnectionState& state) {
        if (auto self = weak.lock())
            self->connectionStateChanged(state);
    });
    connection_->start(queue_);
}

bool TCPRelay::begin(std::shared_ptr<LinkShaper> shaper) {
    shaper_ = std::move(shaper);
    shaper_->flowStarted();
    record_ = log_->open(shaper_->ruleID(), host_, port_, Transport::tcp, MonotonicClock::now());
    // What was learnt before the rule was chosen carries over into the new record.
    pushDetails();
    if (!isLocal_ && shaper_->shouldRefuseNewFlow(MonotonicClock::now())) {
        const bool unreachable = shaper_->refusesAsUnreachable();
        PlatformError error = unreachable ? unreachableError() : refusedError();
        std::string reason = unreachable ? "No network (failure mode)" : "Refused (failure mode)";
        const double delay = shaper_->refusalDelay(MonotonicClock::now());
        if (delay > 0) {
            queue_.asyncAfter(delay, [self = shared_from_this(), error, reason] {
                self->close(error, reason, true);
            });
        } else {
            close(std::move(error), std::move(reason), true);
        }
        return false;
    }
    scheduleWatchdog();
    return true;
}

void TCPRelay::pushDetails() {
    if (record_)
        record_->updateDetails([&](ConnectionDetails& details) { details = details_; });
}

void TCPRelay::connectionStateChanged(const ConnectionState& state) {
    switch (state.kind) {
    case ConnectionState::Kind::waiting:
    case ConnectionState::Kind::failed:
        close(state.error, std::nullopt, false);
        return;
    case ConnectionState::Kind::cancelled:
        close(std::nullopt, std::nullopt, false);
        return;
    case ConnectionState::Kind::ready:
        break;
    default:
        return;
    }
    details_.connectTime = MonotonicClock::now() - openedAt_;
    if (auto reached = connection_->remoteEndpoint())
        details_.remoteAddress = reached->host + ":" + std::to_string(reached->port);
    pushDetails();
    if (didOpen_)
        return;
    didOpen_ = true;
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    SerialQueue queue = queue_;
    flow_->open(std::nullopt, [weak, queue](std::optional<PlatformError> error) {
        queue.async([weak, error = std::move(error)] {
            if (auto self = weak.lock())
                self->flowDidOpen(error);
        });
    });
}

void TCPRelay::flowDidOpen(const std::optional<PlatformError>& error) {
    if (isClosed_)
        return;
    if (error) {
        close(error, std::nullopt, false);
        return;
    }
    readNextFromApp();
    receiveNext();
}

void TCPRelay::close(std::optional<PlatformError> error, std::optional<std::string> reason,
                     bool failed) {
    if (isClosed_)
        return;
    isClosed_ = true;
    // onClose may drop the provider's reference; the relay must outlive this call.
    auto self = shared_from_this();
    if (record_)
        record_->close(reason ? *reason : closeReason(error), failed, MonotonicClock::now());
    if (error)
        extensionLogger().debug("TCP flow closed: " + error->localizedDescription());
    line(TrafficDirection::upload).removeAll();
    line(TrafficDirection::download).removeAll();
    waitingPumps_ = {};
    flow_->closeRead(error);
    flow_->closeWrite(error);
    connection_->setStateHandler(nullptr);
    connection_->cancel();
    if (shaper_)
        shaper_->flowEnded();
    if (onClose_)
        onClose_(*this);
}

// MARK: Data paths

void TCPRelay::readNextFromApp() {
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    SerialQueue queue = queue_;
    flow_->read([weak, queue](std::optional<Bytes> data, std::optional<PlatformError> error) {
        queue.async([weak, data = std::move(data), error = std::move(error)]() mutable {
            if (auto self = weak.lock())
                self->didReadFromApp(std::move(data), std::move(error));
        });
    });
}

void TCPRelay::didReadFromApp(std::optional<Bytes> data, std::optional<PlatformError> error) {
    if (isClosed_)
        return;
    if (error) {
        close(std::move(error), std::nullopt, false);
        return;
    }
    if (data && !data->empty()) {
        inspect(*data, TrafficDirection::upload);
        if (isReadingName_) {
            readServerName(std::move(*data));
            return;
        }
        pump(std::make_shared<Bytes>(std::move(*data)), 0, TrafficDirection::upload,
             [this] { readNextFromApp(); });
        return;
    }
    // The app has finished sending.
    if (isReadingName_) {
        if (endNameWait(std::nullopt))
            sendBuffered([this] { finishUpload(); });
        return;
    }
    finishUpload();
}

void TCPRelay::receiveNext() {
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    connection_->receive(
        1, maximumReceiveLength,
        [weak](std::optional<Bytes> content, bool isComplete, std::optional<PlatformError> error) {
            if (auto self = weak.lock())
                self->didReceiveFromServer(std::move(content), isComplete, std::move(error));
        });
}

void TCPRelay::didReceiveFromServer(std::optional<Bytes> content, bool isComplete,
                                    std::optional<PlatformError> error) {
    if (isClosed_)
        return;
    if (content && !content->empty()) {
        if (!sawFirstByte_) {
            sawFirstByte_ = true;
            details_.firstByteTime = MonotonicClock::now() - openedAt_;
            pushDetails();
        }
        inspect(*content, TrafficDirection::download);
        // An error that came with bytes is not looked at: the next receive reports it.
        pump(std::make_shared<Bytes>(std::move(*content)), 0, TrafficDirection::download,
             [this, isComplete] { receiveNextOrFinish(isComplete); });
        return;
    }
    if (isComplete) {
        receiveNextOrFinish(true);
    } else if (error) {
        close(std::move(error), std::nullopt, false);
    } else {
        receiveNext();
    }
}

void TCPRelay::receiveNextOrFinish(bool isComplete) {
    if (!isComplete) {
        receiveNext();
        return;
    }
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    line(TrafficDirection::download).schedule(MonotonicClock::now(), [weak] {
        if (auto self = weak.lock())
            self->finishDownload();
    });
}

// Continuations capture `this` only: the pump runs them on the queue while it holds the relay.
void TCPRelay::pump(Buffer buffer, std::size_t from, TrafficDirection direction,
                    Continuation then) {
    // Slices that the shaper lets go at once are placed in this one call: a rule that sets no
    // limits at the moment costs no timer and no hop per buffer.
    for (;;) {
        if (isClosed_)
            return;
        if (from >= buffer->size()) {
            then();
            return;
        }
        const double now = MonotonicClock::now();
        // The pump's own next steps hold the relay until they run.
        auto pumpAt = [&](double at, std::size_t offset) {
            queue_.schedule(at, [self = shared_from_this(), buffer, offset, direction, then] {
                self->pump(buffer, offset, direction, then);
            });
        };
        if (pendingBytes_[index(direction)] > maximumPendingBytes) {
            waitingPumps_[index(direction)] = WaitingPump{buffer, from, then};
            queue_.schedule(now + pendingRecheckInterval, [self = shared_from_this(), direction] {
                self->resumeWaitingPump(direction);
            });
            return;
        }
        if (!shaper_) {
            // Unshaped: the rest of the buffer goes whole, at once.
            placeWrite(takeRest(buffer, from), direction, now, now);
            then();
            return;
        }
        const double freeAt = linkFreeAt_[index(direction)];
        const double bookAt = now - freeAt <= pacingSlack ? std::min(now, freeAt) : now;
        const std::int64_t left = static_cast<std::int64_t>(buffer->size() - from);
        const std::int64_t n = std::min(shaper_->sliceSize(direction, bookAt), left);
        const ShapingDecision decision = shaper_->schedule(n, direction, false, bookAt);
        if (const auto* deliver = decision.asDeliver()) {
            linkFreeAt_[index(direction)] = deliver->resumeAt;
            // Booking from when the link was freed keeps the rate exact, but the bytes only
            // arrived now: their latency (and jitter and retransmission) counts from now at the
            // earliest.
            const double delay = deliver->deliverAt - deliver->resumeAt;
            const double at = std::max(deliver->resumeAt, now) + delay;
            const std::size_t next = from + static_cast<std::size_t>(n);
            if (next >= buffer->size())
                placeWrite(takeRest(buffer, from), direction, at, now);
            else {
                auto first = buffer->begin() + static_cast<std::ptrdiff_t>(from);
                placeWrite(Bytes(first, first + n), direction, at, now);
            }
            if (deliver->resumeAt > now) {
                pumpAt(deliver->resumeAt, next);
                return;
            }
            from = next; // the link is free again already: the next slice books now
        } else if (decision.asDrop()) {
            pumpAt(now + dropRetryInterval, from);
            return;
        } else if (const auto* blocked = decision.asBlocked()) {
            pumpAt(blocked->retryAt, from);
            return;
        } else {
            return;
        }
    }
}

Bytes TCPRelay::takeRest(const Buffer& buffer, std::size_t from) {
    // The buffer is the pump's alone: the whole of it moves on without a copy.
    if (from == 0 && buffer.use_count() == 1)
        return std::move(*buffer);
    return Bytes(buffer->begin() + static_cast<std::ptrdiff_t>(from), buffer->end());
}

void TCPRelay::placeWrite(Bytes slice, TrafficDirection direction, double at, double now) {
    pendingBytes_[index(direction)] += static_cast<std::int64_t>(slice.size());
    DelayLine& delayLine = line(direction);
    // Due now with nothing waiting ahead of it: handed on at once, as the line would do at its
    // next turn, without a timer and a hop for every buffer. Order is kept: whatever is placed
    // later goes out behind this write.
    if (at <= now && delayLine.count() == 0) {
        write(std::move(slice), direction);
        return;
    }
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    delayLine.schedule(at, [weak, slice = std::move(slice), direction]() mutable {
        if (auto self = weak.lock())
            self->write(std::move(slice), direction);
    });
}

void TCPRelay::resumeWaitingPump(TrafficDirection direction) {
    auto& waiting = waitingPumps_[index(direction)];
    if (!waiting)
        return; // already resumed by a write completion, or by an earlier recheck
    WaitingPump step = std::move(*waiting);
    waiting.reset();
    pump(std::move(step.buffer), step.from, direction, std::move(step.then));
}

void TCPRelay::write(Bytes slice, TrafficDirection direction) {
    if (isClosed_)
        return;
    const auto length = static_cast<std::int64_t>(slice.size());
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    if (direction == TrafficDirection::download) {
        SerialQueue queue = queue_;
        flow_->write(std::move(slice), [weak, queue, length](std::optional<PlatformError> error) {
            queue.async([weak, length, error = std::move(error)] {
                if (auto self = weak.lock())
                    self->didWrite(length, TrafficDirection::download, error);
            });
        });
    } else {
        // Send completions already run on the relay's queue.
        connection_->send(std::move(slice), [weak, length](std::optional<PlatformError> error) {
            if (auto self = weak.lock())
                self->didWrite(length, TrafficDirection::upload, std::move(error));
        });
    }
}

void TCPRelay::didWrite(std::int64_t bytes, TrafficDirection direction,
                        std::optional<PlatformError> error) {
    pendingBytes_[index(direction)] -= bytes;
    if (error) {
        close(std::move(error), std::nullopt, false);
        return;
    }
    if (shaper_)
        shaper_->recordDelivered(bytes, direction);
    if (record_)
        record_->add(bytes, direction);
    closeIfFinished();
    // Waiting only for the recheck would cap a fast relay at the limit per recheck interval.
    if (waitingPumps_[index(direction)] && pendingBytes_[index(direction)] <= maximumPendingBytes)
        resumeWaitingPump(direction);
}

void TCPRelay::finishUpload() {
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    line(TrafficDirection::upload).schedule(MonotonicClock::now(), [weak] {
        if (auto self = weak.lock())
            self->sendFinalMessage();
    });
}

void TCPRelay::sendFinalMessage() {
    if (isClosed_)
        return;
    connection_->sendFinal();
    uploadFinished_ = true;
    closeIfFinished();
}

void TCPRelay::finishDownload() {
    if (isClosed_)
        return;
    flow_->closeWrite(std::nullopt);
    downloadFinished_ = true;
    closeIfFinished();
}

void TCPRelay::closeIfFinished() {
    // The last slices' writes may still be completing: the record closes once they are counted.
    if (uploadFinished_ && downloadFinished_ && pendingBytes_[0] == 0 && pendingBytes_[1] == 0)
        close(std::nullopt, std::nullopt, false);
}

// MARK: Inspection, server-name wait and watchdog

void TCPRelay::inspect(const Bytes& bytes, TrafficDirection direction) {
    if (inspector_.isDone())
        return;
    const ConnectionDetails before = details_;
    if (direction == TrafficDirection::download)
        inspector_.sawDownload(bytes, details_);
    else
        inspector_.sawUpload(bytes, details_);
    if (details_ != before)
        pushDetails();
}

void TCPRelay::readServerName(Bytes bytes) {
    firstMessage_.insert(firstMessage_.end(), bytes.begin(), bytes.end());
    const auto result = ServerNameSniffer::serverName(firstMessage_);
    std::optional<std::string> name;
    switch (result.kind) {
    case ServerNameSniffer::Result::Kind::needMoreData:
        if (firstMessage_.size() <= maximumNameWaitBytes) {
            readNextFromApp();
            return;
        }
        break; // give up without a name
    case ServerNameSniffer::Result::Kind::none:
        break;
    case ServerNameSniffer::Result::Kind::name:
        name = result.name;
        host_ = result.name;
        if (record_)
            record_->setDestination(host_, port_);
        break;
    }
    if (endNameWait(name))
        sendBuffered([this] { readNextFromApp(); });
}

bool TCPRelay::endNameWait(const std::optional<std::string>& name) {
    isReadingName_ = false;
    if (!chooseRule_)
        return true;
    // Taken out before the call: the chooser is used once.
    RuleChooser choose = std::exchange(chooseRule_, nullptr);
    if (auto shaper = choose(name))
        return begin(std::move(shaper));
    return true;
}

void TCPRelay::sendBuffered(Continuation next) {
    if (firstMessage_.empty()) {
        next();
        return;
    }
    auto buffered = std::make_shared<Bytes>(std::exchange(firstMessage_, Bytes{}));
    pump(std::move(buffered), 0, TrafficDirection::upload, std::move(next));
}

void TCPRelay::scheduleWatchdog() {
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    queue_.schedule(MonotonicClock::now() + watchdogInterval, [weak] {
        if (auto self = weak.lock())
            self->watchdog();
    });
}

void TCPRelay::watchdog() {
    if (isClosed_ || !shaper_)
        return;
    if (isLocal_) {
        scheduleWatchdog();
        return;
    }
    if (!isReadingName_ && !shaper_->covers(host_)) {
        detachFromRule();
        return;
    }
    if (auto reason = shaper_->cutReason(openedAt_, MonotonicClock::now())) {
        shaper_->recordFailedConnection();
        close(resetError(), std::move(*reason), true);
        return;
    }
    scheduleWatchdog();
}

void TCPRelay::detachFromRule() {
    if (record_) {
        record_->close(noLongerCoveredOutcome, false, MonotonicClock::now());
        record_ = nullptr;
    }
    if (shaper_) {
        shaper_->flowEnded();
        shaper_ = nullptr;
    }
}

} // namespace tardigon
