#include <gtest/gtest.h>

#include <future>

#include "platform/memory/InMemoryFlows.h"

using namespace tardigon;

namespace {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string text(const std::optional<Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : "<none>";
}

struct ReadResult {
    std::optional<Bytes> data;
    std::optional<PlatformError> error;
};

ReadResult readOnce(AppProxyTcpFlow& flow) {
    std::promise<ReadResult> result;
    flow.read([&](auto data, auto error) {
        result.set_value({std::move(data), std::move(error)});
    });
    return result.get_future().get();
}

std::optional<PlatformError> writeOnce(AppProxyTcpFlow& flow, std::string_view data) {
    std::promise<std::optional<PlatformError>> result;
    flow.write(bytes(data), [&](auto error) { result.set_value(error); });
    return result.get_future().get();
}

std::optional<PlatformError> openFlow(AppProxyFlow& flow, std::optional<HostEndpoint> local = {}) {
    std::promise<std::optional<PlatformError>> result;
    flow.open(std::move(local), [&](auto error) { result.set_value(error); });
    return result.get_future().get();
}

const auto notConnected = PlatformError::appProxy(AppProxyErrorCode::notConnected);

InMemoryFlowOptions tcpOptions() {
    InMemoryFlowOptions options;
    options.metadata = {"org.example.app", Bytes(32, 7)};
    options.remoteHostname = "example.org";
    options.remoteEndpoint = HostEndpoint{"93.184.216.34", "443"};
    return options;
}

} // namespace

TEST(InMemoryTcpFlow, CarriesTheAppsSendsInOrderThenItsEnd) {
    InMemoryTcpFlow flow(tcpOptions());
    EXPECT_EQ(flow.metadata().sourceAppSigningIdentifier, "org.example.app");
    EXPECT_EQ(flow.remoteEndpoint(), (HostEndpoint{"93.184.216.34", "443"}));
    EXPECT_EQ(readOnce(flow).error, notConnected); // not opened yet
    EXPECT_EQ(openFlow(flow, HostEndpoint{"10.0.0.2", "5000"}), std::nullopt);
    EXPECT_EQ(flow.openedLocalEndpoint(), (HostEndpoint{"10.0.0.2", "5000"}));

    flow.appSend("GET / HTTP/1.1\r\n");
    flow.appSend("Host: example.org\r\n\r\n");
    EXPECT_EQ(text(readOnce(flow).data), "GET / HTTP/1.1\r\n");
    // A read that waits is answered by the next send, on a pool thread.
    std::promise<ReadResult> waiting;
    std::atomic<bool> inside{true};
    EXPECT_EQ(text(readOnce(flow).data), "Host: example.org\r\n\r\n");
    flow.read([&](auto data, auto error) {
        EXPECT_FALSE(inside);
        waiting.set_value({std::move(data), std::move(error)});
    });
    inside = false;
    flow.appFinishSending();
    auto end = waiting.get_future().get();
    EXPECT_FALSE(end.data);
    EXPECT_FALSE(end.error);
    EXPECT_FALSE(readOnce(flow).data); // the end stays the end
    EXPECT_FALSE(flow.appSend("late"));
    EXPECT_EQ(flow.readTimes().size(), 5u);
}

TEST(InMemoryTcpFlow, ClosingShowsTheErrorsToTheApp) {
    struct Case {
        std::optional<PlatformError> readError, writeError;
    } cases[] = {{std::nullopt, std::nullopt},
                 {PlatformError::posix(ECONNREFUSED), PlatformError::posix(ECONNREFUSED)},
                 {PlatformError::posix(ECONNRESET), PlatformError::posix(ECONNRESET)}};
    for (const auto& c : cases) {
        InMemoryTcpFlow flow(tcpOptions());
        openFlow(flow);
        EXPECT_EQ(writeOnce(flow, "reply"), std::nullopt);
        std::promise<ReadResult> pending;
        flow.read([&](auto d, auto e) { pending.set_value({std::move(d), std::move(e)}); });
        flow.closeRead(c.readError);
        flow.closeWrite(c.writeError);
        EXPECT_EQ(pending.get_future().get().error, notConnected); // the waiting read ends
        ASSERT_TRUE(flow.waitUntilClosed(1));
        EXPECT_EQ(flow.readClosure(), FlowClosure{c.readError});
        EXPECT_EQ(flow.writeClosure(), FlowClosure{c.writeError});
        EXPECT_EQ(text(flow.appReceiveToEnd(1)), "reply");
        EXPECT_FALSE(flow.appSend("more"));
        EXPECT_EQ(writeOnce(flow, "after"), notConnected);
        // A second close keeps the first one's error.
        flow.closeWrite(PlatformError::posix(EPIPE));
        EXPECT_EQ(flow.writeClosure(), FlowClosure{c.writeError});
    }
}

TEST(InMemoryTcpFlow, FailuresOfOpenWritesAndTheAppReachTheProvider) {
    InMemoryTcpFlow refused(tcpOptions());
    refused.failOpen(PlatformError::appProxy(AppProxyErrorCode::aborted));
    EXPECT_EQ(openFlow(refused), PlatformError::appProxy(AppProxyErrorCode::aborted));
    EXPECT_FALSE(refused.isOpen());
    EXPECT_EQ(writeOnce(refused, "x"), notConnected);

    InMemoryTcpFlow flow(tcpOptions());
    openFlow(flow);
    flow.failWrites(PlatformError::posix(EPIPE));
    EXPECT_EQ(writeOnce(flow, "x"), PlatformError::posix(EPIPE));
    flow.failWrites(std::nullopt);
    std::promise<ReadResult> pending;
    flow.read([&](auto d, auto e) { pending.set_value({std::move(d), std::move(e)}); });
    flow.appReset();
    auto reset = PlatformError::appProxy(AppProxyErrorCode::peerReset);
    EXPECT_EQ(pending.get_future().get().error, reset);
    EXPECT_EQ(writeOnce(flow, "x"), reset);
    EXPECT_EQ(readOnce(flow).error, reset);
}

TEST(InMemoryTcpFlow, WritesCanWaitForTheAppToTakeTheirBytes) {
    InMemoryTcpFlow flow(tcpOptions());
    openFlow(flow);
    flow.setWritesCompleteWhenReceived(true);
    std::promise<std::optional<PlatformError>> first, second;
    flow.write(bytes("abc"), [&](auto e) { first.set_value(e); });
    flow.write(bytes("def"), [&](auto e) { second.set_value(e); });
    auto firstDone = first.get_future();
    EXPECT_EQ(firstDone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(text(flow.appReceive(6)), "abcdef");
    EXPECT_EQ(firstDone.get(), std::nullopt);
    EXPECT_EQ(second.get_future().get(), std::nullopt);
}

TEST(InMemoryUdpFlow, BatchesPairDatagramsWithEndpointsAndEndEmpty) {
    InMemoryFlowOptions options;
    options.localEndpoint = HostEndpoint{"10.0.0.2", "5353"};
    InMemoryUdpFlow flow(options);
    EXPECT_EQ(flow.localEndpoint(), options.localEndpoint);
    EXPECT_EQ(openFlow(flow), std::nullopt);
    using D = InMemoryUdpFlow::Datagram;
    HostEndpoint dns{"10.0.0.1", "53"}, quic{"203.0.113.5", "443"};
    flow.appSend({D{bytes("query"), dns}, D{bytes("hello"), quic}});
    flow.appSend({D{bytes("second"), dns}});
    flow.appFinishSending();

    struct Batch {
        std::optional<std::vector<Bytes>> datagrams;
        std::optional<std::vector<HostEndpoint>> endpoints;
        std::optional<PlatformError> error;
    };
    auto readBatch = [&] {
        std::promise<Batch> batch;
        flow.readDatagrams([&](auto d, auto e, auto error) {
            batch.set_value({std::move(d), std::move(e), std::move(error)});
        });
        return batch.get_future().get();
    };
    auto first = readBatch();
    ASSERT_TRUE(first.datagrams && first.endpoints);
    EXPECT_EQ(*first.datagrams, (std::vector<Bytes>{bytes("query"), bytes("hello")}));
    EXPECT_EQ(*first.endpoints, (std::vector<HostEndpoint>{dns, quic}));
    EXPECT_EQ(readBatch().datagrams->size(), 1u);
    auto end = readBatch();
    ASSERT_TRUE(end.datagrams);
    EXPECT_TRUE(end.datagrams->empty());
    EXPECT_FALSE(end.error);

    std::promise<std::optional<PlatformError>> wrote, mismatched;
    flow.writeDatagrams({bytes("answer")}, {dns}, [&](auto e) { wrote.set_value(e); });
    flow.writeDatagrams({bytes("a"), bytes("b")}, {dns}, [&](auto e) { mismatched.set_value(e); });
    EXPECT_EQ(wrote.get_future().get(), std::nullopt);
    EXPECT_EQ(mismatched.get_future().get(),
              PlatformError::appProxy(AppProxyErrorCode::invalidArgument));
    EXPECT_EQ(flow.appReceive(), (std::vector<D>{D{bytes("answer"), dns}}));
}

TEST(InMemoryUdpFlow, ReadAndWriteFailuresAndClosing) {
    InMemoryUdpFlow flow({});
    openFlow(flow);
    std::promise<std::optional<PlatformError>> readFailed;
    flow.readDatagrams([&](auto, auto, auto e) { readFailed.set_value(e); });
    flow.appFailReads(PlatformError::posix(EIO));
    EXPECT_EQ(readFailed.get_future().get(), PlatformError::posix(EIO));

    flow.failWrites(PlatformError::posix(ENOBUFS));
    std::promise<std::optional<PlatformError>> writeFailed;
    flow.writeDatagrams({bytes("x")}, {{"10.0.0.1", "53"}},
                        [&](auto e) { writeFailed.set_value(e); });
    EXPECT_EQ(writeFailed.get_future().get(), PlatformError::posix(ENOBUFS));

    flow.closeRead(PlatformError::posix(ECONNREFUSED));
    flow.closeWrite(PlatformError::posix(ECONNREFUSED));
    ASSERT_TRUE(flow.waitUntilClosed(1));
    EXPECT_EQ(flow.writeClosure(), FlowClosure{PlatformError::posix(ECONNREFUSED)});
    EXPECT_FALSE(flow.appSend({{bytes("late"), {"10.0.0.1", "53"}}}));
}

namespace {
class RecordingProvider : public ProxyProvider {
public:
    void startProxy(const std::map<std::string, std::string>&, StartCompletion done) override {
        NetworkSettings settings;
        settings.tunnelRemoteAddress = "127.0.0.1";
        settings.includedNetworkRules.push_back({});
        setTunnelNetworkSettings(settings, [done](auto error) { done(error); });
    }
    void stopProxy(ProviderStopReason, StopCompletion done) override { done(); }
    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>&) override { return false; }
};
} // namespace

TEST(ProxyProvider, SettingsAndConfigurationGoThroughTheHost) {
    RecordingProvider provider;
    auto start = [&] {
        std::promise<std::optional<PlatformError>> result;
        provider.startProxy({}, [&](auto e) { result.set_value(e); });
        return result.get_future().get();
    };
    EXPECT_EQ(start(), notConnected); // no host yet
    EXPECT_EQ(provider.protocolConfiguration(), std::nullopt);

    auto host = std::make_shared<InMemoryProviderHost>();
    TunnelProviderProtocol saved{
        "com.example.ext", "Example", {{"configuration", Bytes{'{', '}'}}}};
    host->setProtocolConfiguration(saved);
    provider.setHost(host);
    EXPECT_EQ(provider.protocolConfiguration(), saved);
    EXPECT_EQ(start(), std::nullopt);
    host->failNetworkSettings(PlatformError::posix(EPERM));
    EXPECT_EQ(start(), PlatformError::posix(EPERM));
    auto applied = host->appliedSettings();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0]->tunnelRemoteAddress, "127.0.0.1");
    EXPECT_EQ(applied[0]->includedNetworkRules.size(), 1u);

    // The default message handler answers nothing, and takes no completion at all too.
    std::promise<std::optional<Bytes>> reply;
    provider.handleAppMessage(bytes("{}"), [&](auto r) { reply.set_value(r); });
    EXPECT_EQ(reply.get_future().get(), std::nullopt);
    provider.handleAppMessage(bytes("{}"), nullptr);
}
