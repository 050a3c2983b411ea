#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TransparentProxyProvider.h"
#include "model/Coding.h"
#include "model/ProviderMessage.h"
#include "platform/SerialQueue.h"
#include "platform/memory/InMemoryFlows.h"

using namespace tardigon;

namespace {

// Closes itself a moment after it starts, on its own queue, as a short connection would.
struct ShortRelay : FlowRelay, std::enable_shared_from_this<ShortRelay> {
    explicit ShortRelay(RelayCloseCallback close) : onClose(std::move(close)) {}
    void start() override {
        queue.async([self = shared_from_this()] { self->onClose(*self); });
    }
    SerialQueue queue{"test.relay"};
    RelayCloseCallback onClose;
};

} // namespace

// Flows arrive on many threads while relays close on their queues and the application applies
// configurations and asks for statistics: the relay table ends empty and nothing races.
TEST(TransparentProxyProviderConcurrency, FlowsClosesAndMessagesAtOnce) {
    TransparentProxyProvider::RelayFactory factory;
    factory.makeTCP = [](auto, auto, auto, auto, RelayCloseCallback onClose) {
        return std::make_shared<ShortRelay>(std::move(onClose));
    };
    factory.makeUDP = [](auto, auto, auto, auto, auto, RelayCloseCallback onClose) {
        return std::make_shared<ShortRelay>(std::move(onClose));
    };
    ProcessPathCache paths([](const Bytes& token) -> std::optional<std::string> {
        return "/usr/bin/app-" + std::to_string(token.at(0));
    });
    auto provider = TransparentProxyProvider::make(factory, paths);

    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.app";
    ThrottleConfiguration configuration{{rule}, std::nullopt};
    const std::string apply =
        encodeText(ProviderMessage{ProviderMessage::ApplyConfiguration{configuration}});
    const std::string stats = R"({"requestStats":{}})";
    provider->engine().apply(configuration, MonotonicClock::now());

    constexpr int threads = 4, flowsPerThread = 300;
    std::atomic<int> claimed = 0;
    std::atomic<bool> admitting = true;
    std::thread messages([&] {
        while (admitting) {
            provider->handleAppMessage(Bytes(apply.begin(), apply.end()), nullptr);
            provider->handleAppMessage(Bytes(stats.begin(), stats.end()),
                                       [](std::optional<Bytes> reply) { ASSERT_TRUE(reply); });
        }
    });
    std::vector<std::thread> admitters;
    for (int t = 0; t < threads; ++t)
        admitters.emplace_back([&, t] {
            for (int i = 0; i < flowsPerThread; ++i) {
                InMemoryFlowOptions options;
                options.metadata.sourceAppSigningIdentifier = "com.example.app";
                options.metadata.sourceAppAuditToken = Bytes(32, static_cast<std::uint8_t>(i));
                options.remoteHostname = "example.com";
                options.remoteEndpoint = HostEndpoint{"93.184.216.34", "443"};
                std::shared_ptr<AppProxyFlow> flow;
                if ((i + t) % 2)
                    flow = std::make_shared<InMemoryTcpFlow>(options);
                else
                    flow = std::make_shared<InMemoryUdpFlow>(options);
                if (provider->handleNewFlow(flow))
                    ++claimed;
            }
        });
    for (auto& thread : admitters)
        thread.join();
    admitting = false;
    messages.join();

    EXPECT_EQ(claimed, threads * flowsPerThread);
    const double deadline = MonotonicClock::now() + 10;
    while (provider->relayCount() > 0 && MonotonicClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(provider->relayCount(), 0u);
}
