#include "platform/memory/InMemoryFlows.h"

namespace tardigon {

namespace {
PlatformError notConnected() {
    return PlatformError::appProxy(AppProxyErrorCode::notConnected);
}
PlatformError peerReset() {
    return PlatformError::appProxy(AppProxyErrorCode::peerReset);
}
} // namespace

// TCP

void InMemoryTcpFlow::read(ReadCompletion completion) {
    std::lock_guard lock(mutex_);
    readTimes_.push_back(MonotonicClock::now());
    auto answer = [&](std::optional<Bytes> data, std::optional<PlatformError> error) {
        post([completion = std::move(completion), data = std::move(data),
              error = std::move(error)]() mutable { completion(std::move(data), error); });
    };
    if (auto error = unusable(false))
        return answer(std::nullopt, error);
    if (pendingRead_)
        return answer(std::nullopt, PlatformError::appProxy(AppProxyErrorCode::invalidArgument));
    if (appReset_)
        return answer(std::nullopt, peerReset());
    if (!fromApp_.empty()) {
        auto data = std::move(fromApp_.front());
        fromApp_.pop_front();
        return answer(std::move(data), std::nullopt);
    }
    if (appFinished_)
        return answer(std::nullopt, std::nullopt);
    pendingRead_ = std::move(completion);
}

void InMemoryTcpFlow::write(Bytes data, WriteCompletion completion) {
    std::lock_guard lock(mutex_);
    auto answer = [&](std::optional<PlatformError> error) {
        post([completion = std::move(completion), error] {
            if (completion)
                completion(error);
        });
    };
    if (auto error = unusable(true))
        return answer(error);
    if (appReset_)
        return answer(peerReset());
    if (writeError_)
        return answer(writeError_);
    toApp_.insert(toApp_.end(), data.begin(), data.end());
    written_ += data.size();
    changed_.notify_all();
    if (writesWaitForApp_ && taken_ < written_)
        waitingWrites_.emplace_back(written_, std::move(completion));
    else
        answer(std::nullopt);
}

bool InMemoryTcpFlow::appSend(Bytes data) {
    std::lock_guard lock(mutex_);
    if (readClosed() || appFinished_ || appReset_)
        return false;
    if (data.empty())
        return true;
    if (pendingRead_) {
        post([completion = std::move(pendingRead_), data = std::move(data)]() mutable {
            completion(std::move(data), std::nullopt);
        });
        pendingRead_ = nullptr;
    } else {
        fromApp_.push_back(std::move(data));
    }
    return true;
}

void InMemoryTcpFlow::appFinishSending() {
    std::lock_guard lock(mutex_);
    appFinished_ = true;
    if (pendingRead_ && fromApp_.empty()) {
        post([completion = std::move(pendingRead_)] { completion(std::nullopt, std::nullopt); });
        pendingRead_ = nullptr;
    }
}

void InMemoryTcpFlow::appReset() {
    std::lock_guard lock(mutex_);
    appReset_ = true;
    fromApp_.clear();
    if (pendingRead_) {
        post([completion = std::move(pendingRead_)] { completion(std::nullopt, peerReset()); });
        pendingRead_ = nullptr;
    }
    completeTakenWrites(peerReset());
}

Bytes InMemoryTcpFlow::appReceive(std::size_t atLeast, double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return toApp_.size() >= atLeast || writeClosed(); });
    Bytes taken = std::move(toApp_);
    toApp_.clear();
    taken_ += taken.size();
    completeTakenWrites();
    return taken;
}

Bytes InMemoryTcpFlow::appReceiveToEnd(double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return writeClosed(); });
    Bytes taken = std::move(toApp_);
    toApp_.clear();
    taken_ += taken.size();
    completeTakenWrites();
    return taken;
}

void InMemoryTcpFlow::setWritesCompleteWhenReceived(bool value) {
    std::lock_guard lock(mutex_);
    writesWaitForApp_ = value;
    if (!value)
        completeTakenWrites();
}

void InMemoryTcpFlow::failWrites(std::optional<PlatformError> error) {
    std::lock_guard lock(mutex_);
    writeError_ = std::move(error);
}

// Under mutex_: reports the writes whose bytes the app has taken (with an error: all of them).
void InMemoryTcpFlow::completeTakenWrites(std::optional<PlatformError> error) {
    while (!waitingWrites_.empty() &&
           (error || !writesWaitForApp_ || waitingWrites_.front().first <= taken_)) {
        post([completion = std::move(waitingWrites_.front().second), error] {
            if (completion)
                completion(error);
        });
        waitingWrites_.pop_front();
    }
}

void InMemoryTcpFlow::didCloseRead() {
    if (pendingRead_) {
        post([completion = std::move(pendingRead_)] { completion(std::nullopt, notConnected()); });
        pendingRead_ = nullptr;
    }
}

void InMemoryTcpFlow::didCloseWrite() {
    // Bytes already written stay for the app to take; nobody waits for it any more.
    writesWaitForApp_ = false;
    completeTakenWrites();
}

// UDP

void InMemoryUdpFlow::readDatagrams(ReadDatagramsCompletion completion) {
    std::lock_guard lock(mutex_);
    readTimes_.push_back(MonotonicClock::now());
    auto answer = [&](std::optional<std::vector<Datagram>> batch,
                      std::optional<PlatformError> error) {
        post([completion = std::move(completion), batch = std::move(batch),
              error = std::move(error)]() mutable {
            if (!batch)
                return completion(std::nullopt, std::nullopt, error);
            std::vector<Bytes> datagrams;
            std::vector<HostEndpoint> endpoints;
            for (auto& d : *batch) {
                datagrams.push_back(std::move(d.content));
                endpoints.push_back(std::move(d.endpoint));
            }
            completion(std::move(datagrams), std::move(endpoints), error);
        });
    };
    if (auto error = unusable(false))
        return answer(std::nullopt, error);
    if (pendingRead_)
        return answer(std::nullopt, PlatformError::appProxy(AppProxyErrorCode::invalidArgument));
    if (readError_)
        return answer(std::nullopt, readError_);
    if (!fromApp_.empty()) {
        auto batch = std::move(fromApp_.front());
        fromApp_.pop_front();
        return answer(std::move(batch), std::nullopt);
    }
    if (appFinished_)
        return answer(std::vector<Datagram>{}, std::nullopt);
    pendingRead_ = std::move(completion);
}

void InMemoryUdpFlow::writeDatagrams(std::vector<Bytes> datagrams,
                                     std::vector<HostEndpoint> sentByEndpoints,
                                     WriteCompletion completion) {
    std::lock_guard lock(mutex_);
    auto error = unusable(true);
    if (!error && datagrams.size() != sentByEndpoints.size())
        error = PlatformError::appProxy(AppProxyErrorCode::invalidArgument);
    if (!error)
        error = writeError_;
    if (!error) {
        for (std::size_t i = 0; i < datagrams.size(); ++i)
            toApp_.push_back({std::move(datagrams[i]), std::move(sentByEndpoints[i])});
        changed_.notify_all();
    }
    post([completion = std::move(completion), error] {
        if (completion)
            completion(error);
    });
}

bool InMemoryUdpFlow::appSend(std::vector<Datagram> batch) {
    std::unique_lock lock(mutex_);
    if (readClosed() || appFinished_)
        return false;
    if (batch.empty())
        return true;
    if (pendingRead_) {
        auto completion = std::move(pendingRead_);
        pendingRead_ = nullptr;
        fromApp_.push_back(std::move(batch));
        lock.unlock();
        readDatagramsAgain(std::move(completion));
        return true;
    }
    fromApp_.push_back(std::move(batch));
    return true;
}

void InMemoryUdpFlow::appFinishSending() {
    std::unique_lock lock(mutex_);
    appFinished_ = true;
    if (pendingRead_ && fromApp_.empty()) {
        auto completion = std::move(pendingRead_);
        pendingRead_ = nullptr;
        lock.unlock();
        readDatagramsAgain(std::move(completion));
    }
}

void InMemoryUdpFlow::appFailReads(PlatformError error) {
    std::unique_lock lock(mutex_);
    readError_ = std::move(error);
    if (pendingRead_) {
        auto completion = std::move(pendingRead_);
        pendingRead_ = nullptr;
        lock.unlock();
        readDatagramsAgain(std::move(completion));
    }
}

// Answers a waiting read now that there is something to give it (not counted as a new read).
void InMemoryUdpFlow::readDatagramsAgain(ReadDatagramsCompletion completion) {
    readDatagrams(std::move(completion));
    std::lock_guard lock(mutex_);
    readTimes_.pop_back();
}

std::vector<InMemoryUdpFlow::Datagram> InMemoryUdpFlow::appReceive(std::size_t atLeast,
                                                                   double seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return toApp_.size() >= atLeast || writeClosed(); });
    auto taken = std::move(toApp_);
    toApp_.clear();
    return taken;
}

void InMemoryUdpFlow::failWrites(std::optional<PlatformError> error) {
    std::lock_guard lock(mutex_);
    writeError_ = std::move(error);
}

void InMemoryUdpFlow::didCloseRead() {
    if (pendingRead_) {
        auto completion = std::move(pendingRead_);
        pendingRead_ = nullptr;
        post([completion = std::move(completion)] {
            completion(std::nullopt, std::nullopt, notConnected());
        });
    }
}

// Host

void InMemoryProviderHost::applyNetworkSettings(std::optional<NetworkSettings> settings,
                                                SettingsCompletion completion) {
    std::optional<PlatformError> error;
    {
        std::lock_guard lock(mutex_);
        applied_.push_back(std::move(settings));
        error = settingsError_;
    }
    asio::post(pool_.context(), [completion = std::move(completion), error] {
        if (completion)
            completion(error);
    });
}

std::optional<TunnelProviderProtocol> InMemoryProviderHost::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void InMemoryProviderHost::setProtocolConfiguration(
    std::optional<TunnelProviderProtocol> configuration) {
    std::lock_guard lock(mutex_);
    configuration_ = std::move(configuration);
}

void InMemoryProviderHost::failNetworkSettings(std::optional<PlatformError> error) {
    std::lock_guard lock(mutex_);
    settingsError_ = std::move(error);
}

std::vector<std::optional<NetworkSettings>> InMemoryProviderHost::appliedSettings() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

void InMemoryProviderHost::rulesChanged() {
    std::lock_guard lock(mutex_);
    ++rulesChanges_;
}

int InMemoryProviderHost::rulesChanges() const {
    std::lock_guard lock(mutex_);
    return rulesChanges_;
}

} // namespace tardigon
