#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/AppProxyFlow.h"
#include "platform/linux/InterceptionSupport.h"

namespace tardigon::detail {

// A caught TCP connection as the provider sees it: the app's socket, read and written on the
// flow's own strand.
class LinuxTcpFlow : public AppProxyTcpFlow, public std::enable_shared_from_this<LinuxTcpFlow> {
public:
    // `held` counts the flow on its thread of the pool (ThreadPool::hold) while it lives.
    LinuxTcpFlow(tcp::socket socket, FlowMetadata metadata, HostEndpoint remote,
                 std::shared_ptr<void> held = nullptr);

    const FlowMetadata& metadata() const override { return metadata_; }
    std::optional<std::string> remoteHostname() const override { return std::nullopt; }
    std::optional<HostEndpoint> remoteEndpoint() const override { return remote_; }

    // For a flow the provider declined, before anything was done with it.
    tcp::socket releaseSocket() { return std::move(socket_); }
    std::shared_ptr<void> releaseHeld() { return std::move(held_); }

    void open(std::optional<HostEndpoint>, OpenCompletion completion) override;
    void read(ReadCompletion completion) override;
    void write(Bytes data, WriteCompletion completion) override;
    void closeRead(std::optional<PlatformError> error) override;
    void closeWrite(std::optional<PlatformError> error) override;
    std::optional<SpliceEnd> spliceEnd() override;

private:
    // Runs a call's work on the strand, inside the call when the strand is free on this thread.
    // Completions never run inside the call: they are handed back at the next turn (later).
    template <class Work> void enter(Work&& work);
    template <class Completion, class... Args> void later(Completion completion, Args... args);
    // An idle flow holds no buffer: the read waits until bytes are there and then takes what
    // the kernel has queued, up to readSize.
    void readWhenReady(ReadCompletion completion);
    void writeNext();
    void shutdownSending();
    void abort();
    void finishIfDone();

    Strand strand_;
    tcp::socket socket_;
    FlowMetadata metadata_;
    HostEndpoint remote_;
    std::shared_ptr<void> held_;
    std::deque<std::pair<Bytes, WriteCompletion>> writes_;
    bool writing_ = false;
    bool readClosed_ = false;
    bool writeClosed_ = false;
};

} // namespace tardigon::detail
