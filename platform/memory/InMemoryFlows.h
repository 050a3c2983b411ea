#pragma once

// Flows that live in memory, so that relays and providers can be tested without the kernel:
// the test plays the app at the other end of each flow, sending and receiving through the
// app* functions and watching how the provider opens and closes the flow. Completions of the
// provider's calls run on a pool thread, as those of kernel flows do.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

#include "platform/AppProxyFlow.h"
#include "platform/ProxyProvider.h"
#include "platform/ThreadPool.h"
#include "shaping/MonotonicClock.h"

namespace tardigon {

struct InMemoryFlowOptions {
    FlowMetadata metadata;
    std::optional<std::string> remoteHostname;
    std::optional<HostEndpoint> remoteEndpoint; // TCP: where the app connected
    std::optional<HostEndpoint> localEndpoint;  // UDP: the app's own endpoint
    ThreadPool* pool = nullptr;                 // where completions run; the shared pool if none
};

// How the provider closed one direction of a flow.
struct FlowClosure {
    std::optional<PlatformError> error;
    bool operator==(const FlowClosure&) const = default;
};

// What both kinds of in-memory flow share: metadata, opening, closing and waiting. Provider
// calls before open() completes, or after the direction was closed, fail with notConnected.
template <class Interface> class InMemoryFlow : public Interface {
public:
    explicit InMemoryFlow(InMemoryFlowOptions options)
        : options_(std::move(options)),
          pool_(options_.pool ? *options_.pool : ThreadPool::shared()) {}

    const FlowMetadata& metadata() const override { return options_.metadata; }
    std::optional<std::string> remoteHostname() const override { return options_.remoteHostname; }

    void open(std::optional<HostEndpoint> localEndpoint,
              AppProxyFlow::OpenCompletion completion) override {
        std::lock_guard lock(mutex_);
        ++openCount_;
        openedLocalEndpoint_ = std::move(localEndpoint);
        auto error = openError_;
        if (!error)
            opened_ = true;
        post([completion = std::move(completion), error] {
            if (completion)
                completion(error);
        });
        changed_.notify_all();
    }

    void closeRead(std::optional<PlatformError> error) override {
        std::lock_guard lock(mutex_);
        if (!readClosure_)
            readClosure_ = FlowClosure{std::move(error)};
        didCloseRead();
        changed_.notify_all();
    }

    void closeWrite(std::optional<PlatformError> error) override {
        std::lock_guard lock(mutex_);
        if (!writeClosure_)
            writeClosure_ = FlowClosure{std::move(error)};
        didCloseWrite();
        changed_.notify_all();
    }

    // The app's side and what the test looks at.

    // open() fails with `error` from now on (none: succeeds again).
    void failOpen(std::optional<PlatformError> error) {
        std::lock_guard lock(mutex_);
        openError_ = std::move(error);
    }
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    int openCount() const {
        std::lock_guard lock(mutex_);
        return openCount_;
    }
    std::optional<HostEndpoint> openedLocalEndpoint() const {
        std::lock_guard lock(mutex_);
        return openedLocalEndpoint_;
    }
    // None while the provider has not closed that direction.
    std::optional<FlowClosure> readClosure() const {
        std::lock_guard lock(mutex_);
        return readClosure_;
    }
    std::optional<FlowClosure> writeClosure() const {
        std::lock_guard lock(mutex_);
        return writeClosure_;
    }
    // Waits until the provider closed both directions; false when `seconds` passed first.
    bool waitUntilClosed(double seconds = 10) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return readClosure_ && writeClosure_; });
    }
    // Times (MonotonicClock) at which the provider asked to read, in order.
    std::vector<double> readTimes() const {
        std::lock_guard lock(mutex_);
        return readTimes_;
    }

protected:
    // Runs a completion on a pool thread, as the kernel backend does.
    void post(std::function<void()> work) { asio::post(pool_.context(), std::move(work)); }
    // Called under mutex_ when a direction closes.
    virtual void didCloseRead() {}
    virtual void didCloseWrite() {}
    // Under mutex_: whether the provider closed that direction.
    bool readClosed() const { return readClosure_.has_value(); }
    bool writeClosed() const { return writeClosure_.has_value(); }
    // Fails with notConnected when the flow cannot move data now; call under mutex_.
    std::optional<PlatformError> unusable(bool writing) const {
        if (!opened_ || (writing ? writeClosure_.has_value() : readClosure_.has_value()))
            return PlatformError::appProxy(AppProxyErrorCode::notConnected);
        return std::nullopt;
    }

    InMemoryFlowOptions options_;
    ThreadPool& pool_;
    mutable std::mutex mutex_; // guards the state of the flow and of its subclasses
    mutable std::condition_variable changed_;
    std::vector<double> readTimes_;

private:
    std::optional<PlatformError> openError_;
    bool opened_ = false;
    int openCount_ = 0;
    std::optional<HostEndpoint> openedLocalEndpoint_;
    std::optional<FlowClosure> readClosure_;
    std::optional<FlowClosure> writeClosure_;
};

// A TCP flow. The app's sends reach the provider's reads one send per read, in order.
class InMemoryTcpFlow : public InMemoryFlow<AppProxyTcpFlow> {
public:
    explicit InMemoryTcpFlow(InMemoryFlowOptions options) : InMemoryFlow(std::move(options)) {}

    std::optional<HostEndpoint> remoteEndpoint() const override { return options_.remoteEndpoint; }
    void read(ReadCompletion completion) override;
    void write(Bytes data, WriteCompletion completion) override;

    // The app sends bytes; false when the provider no longer reads (closed for reading).
    bool appSend(Bytes data);
    bool appSend(std::string_view text) { return appSend(Bytes(text.begin(), text.end())); }
    // The app finishes sending: the provider reads the end after the bytes sent before.
    void appFinishSending();
    // The app resets the connection: the provider's reads and writes fail with peerReset.
    void appReset();
    // Takes what the provider wrote, waiting until at least `atLeast` bytes are there or the
    // provider closed the flow for writing (or `seconds` passed).
    Bytes appReceive(std::size_t atLeast = 1, double seconds = 10);
    // Takes everything up to the provider's closeWrite (waiting at most `seconds`).
    Bytes appReceiveToEnd(double seconds = 10);
    // With true, a write completes only once the app has taken its last byte, as with a
    // reader that does not keep up; with false (the default) writes complete at once.
    void setWritesCompleteWhenReceived(bool value);
    // Later writes fail with `error` (none: succeed again).
    void failWrites(std::optional<PlatformError> error);

private:
    void didCloseRead() override;
    void didCloseWrite() override;
    void completeTakenWrites(std::optional<PlatformError> error = std::nullopt);

    std::deque<Bytes> fromApp_;
    bool appFinished_ = false;
    bool appReset_ = false;
    ReadCompletion pendingRead_;
    Bytes toApp_;
    std::uint64_t written_ = 0, taken_ = 0;
    bool writesWaitForApp_ = false;
    std::deque<std::pair<std::uint64_t, WriteCompletion>> waitingWrites_;
    std::optional<PlatformError> writeError_;
};

// A UDP flow. Each appSend is one batch for the provider's readDatagrams.
class InMemoryUdpFlow : public InMemoryFlow<AppProxyUdpFlow> {
public:
    struct Datagram {
        Bytes content;
        HostEndpoint endpoint; // where the app sent it, or whom the provider says it came from
        bool operator==(const Datagram&) const = default;
    };

    explicit InMemoryUdpFlow(InMemoryFlowOptions options) : InMemoryFlow(std::move(options)) {}

    std::optional<HostEndpoint> localEndpoint() const override { return options_.localEndpoint; }
    void readDatagrams(ReadDatagramsCompletion completion) override;
    void writeDatagrams(std::vector<Bytes> datagrams, std::vector<HostEndpoint> sentByEndpoints,
                        WriteCompletion completion) override;

    // The app sends one batch of datagrams; false when the provider no longer reads.
    bool appSend(std::vector<Datagram> batch);
    // The provider's next read gets an empty batch: the app is done with the flow.
    void appFinishSending();
    // The provider's reads fail with `error`.
    void appFailReads(PlatformError error);
    // Takes the datagrams the provider wrote back, waiting for at least `atLeast`.
    std::vector<Datagram> appReceive(std::size_t atLeast = 1, double seconds = 10);
    // Later writes fail with `error` (none: succeed again).
    void failWrites(std::optional<PlatformError> error);

private:
    void didCloseRead() override;
    void readDatagramsAgain(ReadDatagramsCompletion completion);

    std::deque<std::vector<Datagram>> fromApp_;
    bool appFinished_ = false;
    std::optional<PlatformError> readError_;
    ReadDatagramsCompletion pendingRead_;
    std::vector<Datagram> toApp_;
    std::optional<PlatformError> writeError_;
};

// Plays the operating system around a provider in tests: keeps the settings it was given and
// the configuration it reads.
class InMemoryProviderHost : public ProviderHost {
public:
    explicit InMemoryProviderHost(ThreadPool& pool = ThreadPool::shared()) : pool_(pool) {}

    void applyNetworkSettings(std::optional<NetworkSettings> settings,
                              SettingsCompletion completion) override;
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override;

    void setProtocolConfiguration(std::optional<TunnelProviderProtocol> configuration);
    // Later settings are refused with `error` (none: accepted again).
    void failNetworkSettings(std::optional<PlatformError> error);
    // Every settings value handed over, accepted or not, in order.
    std::vector<std::optional<NetworkSettings>> appliedSettings() const;
    void rulesChanged() override;
    // How often the provider said its rules changed.
    int rulesChanges() const;

private:
    ThreadPool& pool_;
    mutable std::mutex mutex_; // guards the fields below
    int rulesChanges_ = 0;
    std::optional<TunnelProviderProtocol> configuration_;
    std::optional<PlatformError> settingsError_;
    std::vector<std::optional<NetworkSettings>> applied_;
};

} // namespace tardigon
