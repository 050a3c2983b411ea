#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "TransparentProxyProvider.h"
#include "platform/linux/ProcessIdentity.h"
#include "platform/memory/InMemoryFlows.h"

using namespace tardigon;

namespace {

// A TCP server on 127.0.0.2 (loopback, but not one of the names admission leaves alone) that
// answers one connection with what it read, upper-cased.
class ShoutingServer {
public:
    ShoutingServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            char buffer[256];
            ssize_t n = read(fd, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i)
                buffer[i] = static_cast<char>(std::toupper(buffer[i]));
            if (n > 0)
                (void)!write(fd, buffer, static_cast<size_t>(n));
            close(fd);
        });
    }
    ~ShoutingServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string port() const { return std::to_string(port_); }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace

// The provider makes the real relays: a claimed flow reaches its server and back (also after the
// proxy stopped), an unusable port leaves the flow to the system, and the relay leaves the table
// when it closes.
TEST(ProviderRelays, ClaimedFlowsAreRelayedForReal) {
    auto provider = TransparentProxyProvider::make();
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.app";
    provider->engine().apply({{rule}, std::nullopt}, MonotonicClock::now());

    InMemoryFlowOptions unusable;
    unusable.metadata.sourceAppSigningIdentifier = "com.example.app";
    unusable.remoteHostname = "example.com";
    unusable.remoteEndpoint = HostEndpoint{"127.0.0.2", "web"};
    EXPECT_FALSE(provider->handleNewFlow(std::make_shared<InMemoryTcpFlow>(unusable)));

    ShoutingServer server;
    // The flow comes from this very test program, found through its audit token.
    auto self = ProcessIdentity::forProcess(getpid());
    ASSERT_TRUE(self);
    InMemoryFlowOptions options;
    options.metadata.sourceAppSigningIdentifier = "com.example.app";
    options.metadata.sourceAppAuditToken = Bytes(self->auditToken.begin(), self->auditToken.end());
    options.remoteEndpoint = HostEndpoint{"127.0.0.2", server.port()};
    auto flow = std::make_shared<InMemoryTcpFlow>(options);
    ASSERT_TRUE(provider->handleNewFlow(flow));
    EXPECT_EQ(provider->relayCount(), 1u);
    // Stopping declines new flows, while the running relay carries on.
    provider->stopProxy(ProviderStopReason::userInitiated, nullptr);
    EXPECT_FALSE(provider->handleNewFlow(std::make_shared<InMemoryTcpFlow>(options)));
    flow->appSend("hello");
    flow->appFinishSending();
    Bytes reply = flow->appReceiveToEnd();
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "HELLO");
    ASSERT_TRUE(flow->waitUntilClosed());

    const double deadline = MonotonicClock::now() + 5;
    while (provider->relayCount() > 0 && MonotonicClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(provider->relayCount(), 0u);
    auto records = provider->engine().connectionLog().connections(rule.id, MonotonicClock::now());
    ASSERT_EQ(records.size(), 1u);
    const Json record = encode(records[0]);
    EXPECT_EQ(record.at("outcome"), "Closed");
    EXPECT_EQ(record.at("details").at("process"), "ProviderRelaysTests");
}
