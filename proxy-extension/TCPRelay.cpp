#include "TCPRelay.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "FlowEndpoints.h"
#include "inspection/ServerNameSniffer.h"
#include "model/LocalNetwork.h"
#include "shaping/LinkShaper.h"

namespace tardigon {

std::shared_ptr<TCPRelay> TCPRelay::make(std::shared_ptr<AppProxyTcpFlow> flow, RuleChoice rule,
                                         std::optional<std::string> process,
                                         std::shared_ptr<ConnectionLog> log,
                                         RelayCloseCallback onClose,
                                         std::shared_ptr<RelayClock> clock) {
    auto endpoint = flow->remoteEndpoint();
    if (!endpoint)
        return nullptr;
    auto target = networkEndpoint(*endpoint);
    if (!target)
        return nullptr;
    std::string host = remoteHost(flow->remoteHostname(), endpoint).value_or(endpoint->hostname);
    auto relay = std::make_shared<TCPRelay>(Private{}, std::move(flow), std::move(log),
                                            std::move(*target), endpoint->hostname, endpoint->port,
                                            std::move(host), std::move(onClose), std::move(clock));
    relay->rule_.bind(relay);
    if (auto* deferred = std::get_if<RuleChoice::Deferred>(&rule.value)) {
        relay->chooseRule_ = std::move(deferred->chooser);
        relay->isReadingName_ = true;
    } else {
        relay->chosen_ = std::get<RuleChoice::Chosen>(rule.value).shaper;
    }
    // The rule's host filter judges the host only once the wait for the server name is over.
    relay->rule_.setHostKnown(!relay->isReadingName_);
    relay->details_.process = std::move(process);
    return relay;
}

TCPRelay::TCPRelay(Private, std::shared_ptr<AppProxyTcpFlow> flow,
                   std::shared_ptr<ConnectionLog> log, NetworkEndpoint endpoint,
                   std::string endpointHost, std::string port, std::string host,
                   RelayCloseCallback onClose, std::shared_ptr<RelayClock> clock)
    : flow_(std::move(flow)), connection_(std::make_unique<TcpConnection>(std::move(endpoint))),
      queue_("com.orvendal.Tardigon.tcp"), port_(std::move(port)),
      rule_(Transport::tcp, queue_, std::move(clock), std::move(log), std::move(onClose)) {
    rule_.setLocal(LocalNetwork::contains(host) || LocalNetwork::contains(endpointHost));
    // A flow that only knows an address reads the name from its first bytes, for the record.
    isReadingName_ = ServerNameSniffer::isIPAddress(host);
    rule_.setHost(std::move(host));
    details_.remoteAddress = endpointHost + ":" + port_;
}

// MARK: Set-up and closing

void TCPRelay::start() {
    if (auto chosen = std::move(chosen_); chosen && !begin(std::move(chosen)))
        return; // refused: the connection never starts
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    connection_->setStateHandler([weak](const ConnectionState& state) {
        if (auto self = weak.lock())
            self->connectionStateChanged(state);
    });
    connection_->start(queue_);
}

bool TCPRelay::begin(std::shared_ptr<LinkShaper> shaper) {
    // What was learnt before the rule was chosen carries over into the new record.
    rule_.adopt(std::move(shaper), host(), port_, details_);
    return rule_.admit();
}

void TCPRelay::pushDetails() {
    rule_.updateDetails([&](ConnectionDetails& details) { details = details_; });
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
    details_.connectTime = rule_.now() - rule_.openedAt();
    if (auto reached = connection_->remoteEndpoint())
        details_.remoteAddress = reached->host + ":" + std::to_string(reached->port);
    pushDetails();
    if (didOpen_)
        return;
    didOpen_ = true;
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    SerialQueue queue = queue_;
    flow_->open(std::nullopt, [weak, queue](std::optional<PlatformError> error) {
        queue.dispatch([weak, error = std::move(error)] {
            if (auto self = weak.lock())
                self->flowDidOpen(error);
        });
    });
}

void TCPRelay::flowDidOpen(const std::optional<PlatformError>& error) {
    if (rule_.isClosed())
        return;
    if (error) {
        close(error, std::nullopt, false);
        return;
    }
    readNextFromApp();
    receiveNext();
}

void TCPRelay::releaseFlow(const std::optional<PlatformError>& error) {
    waitingPumps_ = {};
    spliceAfterWrites_ = {false, false};
    flow_->closeRead(error);
    flow_->closeWrite(error);
    connection_->setStateHandler(nullptr);
    connection_->cancel();
}

// MARK: Data paths

void TCPRelay::readNextFromApp() {
    if (splice(TrafficDirection::upload))
        return;
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    SerialQueue queue = queue_;
    flow_->read([weak, queue](std::optional<Bytes> data, std::optional<PlatformError> error) {
        queue.dispatch([weak, data = std::move(data), error = std::move(error)]() mutable {
            if (auto self = weak.lock())
                self->didReadFromApp(std::move(data), std::move(error));
        });
    });
}

void TCPRelay::didReadFromApp(std::optional<Bytes> data, std::optional<PlatformError> error) {
    if (rule_.isClosed())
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
    if (splice(TrafficDirection::download))
        return;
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
    if (rule_.isClosed())
        return;
    if (content && !content->empty()) {
        if (!sawFirstByte_) {
            sawFirstByte_ = true;
            details_.firstByteTime = rule_.now() - rule_.openedAt();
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
    behindLine(TrafficDirection::download, &TCPRelay::finishDownload);
}

void TCPRelay::behindLine(TrafficDirection direction, void (TCPRelay::*then)()) {
    DelayLine& delayLine = line(direction);
    // Nothing waits in the line: every slice before this has been handed on already, and the
    // end goes behind them without a hop.
    if (delayLine.count() == 0) {
        (this->*then)();
        return;
    }
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    delayLine.schedule(rule_.now(), [weak, then] {
        if (auto self = weak.lock())
            (self.get()->*then)();
    });
}

// Continuations capture `this` only: the pump runs them on the queue while it holds the relay.
void TCPRelay::pump(Buffer buffer, std::size_t from, TrafficDirection direction,
                    Continuation then) {
    // Slices that the shaper lets go at once are placed in this one call: a rule that sets no
    // limits at the moment costs no timer and no hop per buffer.
    for (;;) {
        if (rule_.isClosed())
            return;
        if (from >= buffer->size()) {
            then();
            return;
        }
        const double now = rule_.now();
        // The pump's own next steps hold the relay until they run.
        auto pumpAt = [&](double at, std::size_t offset) {
            rule_.schedule(at, [self = shared_from_this(), buffer, offset, direction, then] {
                self->pump(buffer, offset, direction, then);
            });
        };
        if (pendingBytes_[index(direction)] > maximumPendingBytes) {
            waitingPumps_[index(direction)] = WaitingPump{buffer, from, then};
            rule_.schedule(now + pendingRecheckInterval, [self = shared_from_this(), direction] {
                self->resumeWaitingPump(direction);
            });
            return;
        }
        if (!shaper()) {
            // Unshaped: the rest of the buffer goes whole, at once.
            placeWrite(takeRest(buffer, from), direction, now, now);
            then();
            return;
        }
        const double freeAt = linkFreeAt_[index(direction)];
        const double bookAt = now - freeAt <= pacingSlack ? std::min(now, freeAt) : now;
        const std::int64_t left = static_cast<std::int64_t>(buffer->size() - from);
        const std::int64_t n = std::min(shaper()->sliceSize(direction, bookAt), left);
        const ShapingDecision decision = shaper()->schedule(n, direction, false, bookAt);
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
    if (rule_.isClosed())
        return;
    const auto length = static_cast<std::int64_t>(slice.size());
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    if (direction == TrafficDirection::download) {
        SerialQueue queue = queue_;
        flow_->write(std::move(slice), [weak, queue, length](std::optional<PlatformError> error) {
            queue.dispatch([weak, length, error = std::move(error)] {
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
    rule_.book(bytes, direction);
    closeIfFinished();
    // Waiting only for the recheck would cap a fast relay at the limit per recheck interval.
    if (waitingPumps_[index(direction)] && pendingBytes_[index(direction)] <= maximumPendingBytes)
        resumeWaitingPump(direction);
    auto& spliceNext = spliceAfterWrites_[index(direction)];
    if (spliceNext && pendingBytes_[index(direction)] == 0 && !rule_.isClosed()) {
        spliceNext = false;
        direction == TrafficDirection::upload ? readNextFromApp() : receiveNext();
    }
}

bool TCPRelay::maySplice(TrafficDirection direction) const {
    if (rule_.isClosed())
        return false;
    const double now = rule_.now();
    if (now < spliceRetryAt_[index(direction)])
        return false;
    if (direction == TrafficDirection::upload ? isReadingName_ || !inspector_.isUploadDone
                                              : !inspector_.isDownloadDone || !sawFirstByte_)
        return false;
    return !shaper() || shaper()->leavesStreamAlone(direction, now);
}

bool TCPRelay::splice(TrafficDirection direction) {
    if (!maySplice(direction))
        return false;
    const std::size_t i = index(direction);
    auto& splice = splices_[i];
    if (!splice) {
        auto app = flow_->spliceEnd();
        auto server = connection_->spliceEnd();
        if (app && server)
            splice = direction == TrafficDirection::upload
                         ? SocketSplice::make(std::move(*app), std::move(*server), queue_)
                         : SocketSplice::make(std::move(*server), std::move(*app), queue_);
        if (!splice) {
            spliceRetryAt_[i] = std::numeric_limits<double>::infinity();
            return false;
        }
    }
    // The kernel path starts behind the plain writes still pending, so that nothing it moves
    // overtakes them.
    if (pendingBytes_[i] > 0) {
        spliceAfterWrites_[i] = true;
        return true;
    }
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    splice->run(
        [weak, direction] {
            auto self = weak.lock();
            return self && self->maySplice(direction);
        },
        [weak, direction](std::size_t bytes) {
            auto self = weak.lock();
            if (self && !self->rule_.isClosed())
                self->rule_.book(static_cast<std::int64_t>(bytes), direction);
        },
        [weak, direction](SocketSplice::End end, std::optional<PlatformError> error) {
            if (auto self = weak.lock())
                self->didSplice(direction, end, std::move(error));
        });
    return true;
}

void TCPRelay::didSplice(TrafficDirection direction, SocketSplice::End end,
                         std::optional<PlatformError> error) {
    if (rule_.isClosed())
        return;
    const bool upload = direction == TrafficDirection::upload;
    switch (end) {
    case SocketSplice::End::failed:
        close(std::move(error), std::nullopt, false);
        return;
    case SocketSplice::End::sourceEnded:
        if (upload)
            finishUpload();
        else
            receiveNextOrFinish(true);
        return;
    case SocketSplice::End::unavailable:
        spliceRetryAt_[index(direction)] = rule_.now() + spliceRetryInterval;
        break;
    case SocketSplice::End::yielded:
        break;
    }
    // Every byte the run took has been delivered: the plain path goes on from here.
    upload ? readNextFromApp() : receiveNext();
}

void TCPRelay::finishUpload() {
    behindLine(TrafficDirection::upload, &TCPRelay::sendFinalMessage);
}

void TCPRelay::sendFinalMessage() {
    if (rule_.isClosed())
        return;
    connection_->sendFinal();
    uploadFinished_ = true;
    closeIfFinished();
}

void TCPRelay::finishDownload() {
    if (rule_.isClosed())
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

// MARK: Inspection and the server-name wait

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
        rule_.setDestination(result.name, port_);
        break;
    }
    if (endNameWait(name))
        sendBuffered([this] { readNextFromApp(); });
}

bool TCPRelay::endNameWait(const std::optional<std::string>& name) {
    isReadingName_ = false;
    rule_.setHostKnown(true);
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

} // namespace tardigon
