#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "SocketTestSupport.h"
#include "platform/ProcessRunner.h"
#include "platform/ThreadPool.h"
#include "platform/linux/InterceptionHost.h"
#include "platform/linux/ProcessIdentity.h"
#include "platform/tests/TestNetwork.h"

using namespace tardigon;

namespace {

using test_support::Fd;
using test_support::ipv4;

std::string receiveAll(int fd, int milliseconds = 3000) {
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, milliseconds) != 1)
            return text + "<timeout>";
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return text;
        if (n < 0)
            return text + "<" + std::strerror(errno) + ">";
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// A provider that takes TCP flows to port 80 (answering them itself), refuses TCP flows to port
// 82 with a reset, takes UDP flows to port 53 (answering "pong" from the address asked), and
// declines everything else.
class ScriptedProvider : public ProxyProvider {
public:
    void startProxy(const std::map<std::string, std::string>&,
                    StartCompletion completion) override {
        NetworkSettings settings;
        settings.tunnelRemoteAddress = "127.0.0.1";
        settings.includedNetworkRules = {
            {std::nullopt, 0, std::nullopt, 0, NetworkRuleProtocol::tcp},
            {std::nullopt, 0, std::nullopt, 0, NetworkRuleProtocol::udp}};
        settings.excludedNetworkRules = {{HostEndpoint{excludedAddress, "0"}, 4, std::nullopt, 0}};
        setTunnelNetworkSettings(settings, [completion](auto error) { completion(error); });
    }
    void stopProxy(ProviderStopReason, StopCompletion completion) override {
        setTunnelNetworkSettings(std::nullopt, [completion](auto) { completion(); });
    }

    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) override {
        {
            std::lock_guard lock(mutex);
            metadata.push_back(flow->metadata());
            threads.push_back(std::this_thread::get_id());
        }
        if (auto tcp = std::dynamic_pointer_cast<AppProxyTcpFlow>(flow)) {
            auto port = tcp->remoteEndpoint()->port;
            if (port == "84") {
                tcp->open(std::nullopt, [tcp](auto) { holdUntilEnd(tcp); });
                return true;
            }
            if (port == "80") {
                tcp->open(std::nullopt, [tcp](auto) {
                    tcp->read([tcp](std::optional<Bytes> data, auto) {
                        std::string request(data->begin(), data->end());
                        std::string answer = "provider saw " + request;
                        tcp->write(Bytes(answer.begin(), answer.end()), [tcp](auto) {
                            tcp->closeWrite(std::nullopt);
                            tcp->closeRead(std::nullopt);
                        });
                    });
                });
                return true;
            }
            if (port == "82") {
                tcp->open(std::nullopt, [tcp](auto) {
                    tcp->closeRead(PlatformError::posix(ECONNREFUSED));
                    tcp->closeWrite(PlatformError::posix(ECONNREFUSED));
                });
                return true;
            }
            return false;
        }
        auto udp = std::dynamic_pointer_cast<AppProxyUdpFlow>(flow);
        if (udp->localEndpoint()->port == std::to_string(declinedUdpPort.load()))
            return false;
        udp->open(std::nullopt, [udp](auto) {
            udp->readDatagrams([udp](auto datagrams, auto endpoints, auto) {
                std::vector<Bytes> replies;
                for (std::size_t i = 0; i < datagrams->size(); ++i)
                    replies.push_back({'p', 'o', 'n', 'g'});
                udp->writeDatagrams(replies, *endpoints, [](auto) {});
            });
        });
        return true;
    }

    // Keeps the flow open until the app ends it.
    static void holdUntilEnd(const std::shared_ptr<AppProxyTcpFlow>& tcp) {
        tcp->read([tcp](std::optional<Bytes> data, auto error) {
            if (!data || data->empty() || error) {
                tcp->closeWrite(std::nullopt);
                tcp->closeRead(std::nullopt);
                return;
            }
            holdUntilEnd(tcp);
        });
    }

    std::string excludedAddress = "224.0.0.0";
    std::atomic<int> declinedUdpPort{0};
    std::mutex mutex;
    std::vector<FlowMetadata> metadata;
    std::vector<std::thread::id> threads; // where each flow was handed over, in order
};

} // namespace

TEST(InterceptionHost, HandsCaughtFlowsToTheProviderAndPassesDeclinedOnesThrough) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace and nftables rules";
    bool made = false;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        made = true;
        for (auto command : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "link", "add", "tg0", "type", "veth", "peer", "name", "tg1"},
                 {"ip", "addr", "add", "10.9.9.1/24", "dev", "tg0"},
                 {"ip", "link", "set", "tg0", "up"}})
            ASSERT_TRUE(ProcessRunner::run(command).succeeded()) << command[1];

        // Plain servers behind the veth, in a namespace of their own (the far side), reached
        // only through pass-through.
        auto serverAddress = ipv4("10.9.9.2", 81);
        auto echoAddress = ipv4("10.9.9.2", 5353);
        std::promise<pid_t> farSide;
        std::promise<void> moved, listening;
        auto movedFuture = moved.get_future();
        std::thread servers([&] {
            ASSERT_EQ(unshare(CLONE_NEWNET), 0);
            farSide.set_value(gettid());
            movedFuture.wait();
            for (auto command : std::vector<std::vector<std::string>>{
                     {"ip", "link", "set", "lo", "up"},
                     {"ip", "addr", "add", "10.9.9.2/24", "dev", "tg1"},
                     {"ip", "link", "set", "tg1", "up"}})
                ASSERT_TRUE(ProcessRunner::run(command).succeeded()) << command[1];
            Fd server(socket(AF_INET, SOCK_STREAM, 0));
            int on = 1;
            setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // The address may need a moment to leave the tentative state.
            for (int i = 0; i < 50 && bind(server, reinterpret_cast<sockaddr*>(&serverAddress),
                                           sizeof serverAddress) != 0;
                 ++i)
                usleep(20000);
            ASSERT_EQ(listen(server, 4), 0);
            Fd echo(socket(AF_INET, SOCK_DGRAM, 0));
            ASSERT_EQ(bind(echo, reinterpret_cast<sockaddr*>(&echoAddress), sizeof echoAddress), 0);
            listening.set_value();
            {
                Fd connection(accept(server, nullptr, nullptr));
                std::string request = receiveAll(connection);
                std::string answer = "server saw " + request;
                send(connection, answer.data(), answer.size(), 0);
            }
            char buffer[64];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            pollfd p{echo, POLLIN, 0};
            if (poll(&p, 1, 5000) == 1) {
                ssize_t n = recvfrom(echo, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
                sendto(echo, buffer, static_cast<std::size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), length);
            }
        });
        auto tid = farSide.get_future().get();
        ASSERT_TRUE(ProcessRunner::run({"ip", "link", "set", "tg1", "netns", std::to_string(tid)})
                        .succeeded());
        moved.set_value();
        ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(5)),
                  std::future_status::ready);

        auto provider = std::make_shared<ScriptedProvider>();
        auto host = InterceptionHost::make(provider, [] { return std::nullopt; });
        provider->setHost(host);
        std::promise<std::optional<PlatformError>> started;
        provider->startProxy({}, [&](auto error) { started.set_value(error); });
        auto error = started.get_future().get();
        ASSERT_FALSE(error) << error->text;

        // Taken by the provider.
        {
            Fd app(socket(AF_INET, SOCK_STREAM, 0));
            auto far = ipv4("10.9.9.9", 80);
            ASSERT_EQ(connect(app, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
            send(app, "GET", 3, 0);
            EXPECT_EQ(receiveAll(app), "provider saw GET");
        }
        // Refused by the provider: a reset right after connecting.
        {
            Fd app(socket(AF_INET, SOCK_STREAM, 0));
            auto far = ipv4("10.9.9.9", 82);
            ASSERT_EQ(connect(app, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
            EXPECT_EQ(receiveAll(app), "<Connection reset by peer>");
        }
        // Declined: relayed untouched, half-close included.
        {
            Fd app(socket(AF_INET, SOCK_STREAM, 0));
            ASSERT_EQ(
                connect(app, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress), 0);
            send(app, "hello", 5, 0);
            shutdown(app, SHUT_WR);
            EXPECT_EQ(receiveAll(app), "server saw hello");
        }
        // Declined, and the server refuses: the app sees the refusal as a reset, not as a close.
        {
            Fd app(socket(AF_INET, SOCK_STREAM, 0));
            auto closed = ipv4("10.9.9.2", 83);
            ASSERT_EQ(connect(app, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
            EXPECT_EQ(receiveAll(app), "<Connection reset by peer>");
        }
        // UDP taken: the answer comes from the address the app asked.
        {
            Fd app(socket(AF_INET, SOCK_DGRAM, 0));
            auto dns = ipv4("10.9.9.9", 53);
            sendto(app, "ping", 4, 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns);
            char buffer[16];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            pollfd p{app, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 3000), 1);
            ASSERT_EQ(recvfrom(app, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                               &length),
                      4);
            EXPECT_EQ(std::string(buffer, 4), "pong");
            EXPECT_EQ(from.sin_addr.s_addr, dns.sin_addr.s_addr);
            EXPECT_EQ(from.sin_port, dns.sin_port);
        }
        // UDP declined: goes out untouched and the answer comes back from the real server.
        {
            Fd app(socket(AF_INET, SOCK_DGRAM, 0));
            auto any = ipv4("0.0.0.0", 0);
            bind(app, reinterpret_cast<sockaddr*>(&any), sizeof any);
            sockaddr_in local{};
            socklen_t length = sizeof local;
            getsockname(app, reinterpret_cast<sockaddr*>(&local), &length);
            provider->declinedUdpPort = ntohs(local.sin_port);
            sendto(app, "echo", 4, 0, reinterpret_cast<sockaddr*>(&echoAddress),
                   sizeof echoAddress);
            char buffer[16];
            sockaddr_in from{};
            length = sizeof from;
            pollfd p{app, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 3000), 1);
            ASSERT_EQ(recvfrom(app, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                               &length),
                      4);
            EXPECT_EQ(std::string(buffer, 4), "echo");
            EXPECT_EQ(from.sin_addr.s_addr, echoAddress.sin_addr.s_addr);
            EXPECT_EQ(from.sin_port, echoAddress.sin_port);
        }
        servers.join();

        {
            std::lock_guard lock(provider->mutex);
            ASSERT_FALSE(provider->metadata.empty());
            for (const auto& metadata : provider->metadata) {
                EXPECT_EQ(metadata.sourceAppSigningIdentifier, "InterceptionHostTests");
                EXPECT_EQ(ProcessIdentity::pidFromAuditToken(metadata.sourceAppAuditToken.data(),
                                                             metadata.sourceAppAuditToken.size()),
                          getpid());
            }
        }

        std::promise<void> stopped;
        provider->stopProxy(ProviderStopReason::userInitiated, [&] { stopped.set_value(); });
        stopped.get_future().get();
        auto tables = ProcessRunner::run({"nft", "list", "tables"});
        EXPECT_EQ(tables.standardOutput.find("tardigon"), std::string::npos);
        provider->setHost(nullptr);
    });
    worker.join();
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
}

TEST(InterceptionHost, RulesThatCannotBeInstalledAreRefusedAndLeaveNoSocketOpen) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    bool made = false;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        made = true;
        ASSERT_TRUE(ProcessRunner::run({"ip", "link", "set", "lo", "up"}).succeeded());
        auto provider = std::make_shared<ScriptedProvider>();
        provider->excludedAddress = "not an address"; // nft is never asked
        auto host = InterceptionHost::make(provider, [] { return std::nullopt; });
        provider->setHost(host);
        std::promise<std::optional<PlatformError>> started;
        provider->startProxy({}, [&](auto error) { started.set_value(error); });
        auto error = started.get_future().get();
        ASSERT_TRUE(error);
        EXPECT_NE(error->text.find("not an address"), std::string::npos) << error->text;
        // The listeners opened for the rules are closed before the refusal is reported.
        auto listening = ProcessRunner::run({"ss", "-H", "-l", "-n", "-t", "-u"});
        ASSERT_TRUE(listening.succeeded());
        EXPECT_EQ(listening.standardOutput, "");
        auto tables = ProcessRunner::run({"nft", "list", "tables"});
        EXPECT_EQ(tables.standardOutput.find("tardigon"), std::string::npos);
        provider->setHost(nullptr);
    });
    worker.join();
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
}

// A flow runs where it was accepted while that thread carries no more than one flow above
// another, so flows arriving one after another wake no second thread, while long flows opened
// together (a download's parallel streams) still get every thread of the pool.
TEST(InterceptionHost, KeepsFlowsOneAfterAnotherOnOneThreadAndSpreadsFlowsHeldTogether) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace and nftables rules";
    bool made = false;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        made = true;
        for (auto command : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "link", "add", "tg0", "type", "veth", "peer", "name", "tg1"},
                 {"ip", "addr", "add", "10.9.9.1/24", "dev", "tg0"},
                 {"ip", "link", "set", "tg0", "up"}})
            ASSERT_TRUE(ProcessRunner::run(command).succeeded()) << command[1];
        auto provider = std::make_shared<ScriptedProvider>();
        auto host = InterceptionHost::make(provider, [] { return std::nullopt; });
        provider->setHost(host);
        std::promise<std::optional<PlatformError>> started;
        provider->startProxy({}, [&](auto error) { started.set_value(error); });
        auto error = started.get_future().get();
        ASSERT_FALSE(error) << error->text;
        auto connectTo = [](std::uint16_t port) {
            auto app = std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM, 0));
            auto far = ipv4("10.9.9.9", port);
            EXPECT_EQ(connect(*app, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
            return app;
        };

        for (int i = 0; i < 4; ++i) {
            auto app = connectTo(80);
            send(*app, "GET", 3, 0);
            EXPECT_EQ(receiveAll(*app), "provider saw GET");
        }
        // One more than the pool has threads: the first thread may carry two.
        const std::size_t threadCount = ThreadPool::shared().threadCount();
        std::vector<std::unique_ptr<Fd>> held;
        for (std::size_t i = 0; i <= threadCount; ++i) {
            held.push_back(connectTo(84));
            send(*held.back(), "x", 1, 0);
        }
        std::vector<std::thread::id> threads;
        for (int wait = 0; wait < 500 && threads.size() < 4 + held.size(); ++wait) {
            usleep(10000);
            std::lock_guard lock(provider->mutex);
            threads = provider->threads;
        }
        ASSERT_EQ(threads.size(), 4 + held.size());
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(threads[i], threads[0]) << "flow " << i << " one after another";
        EXPECT_EQ(std::set(threads.begin() + 4, threads.end()).size(), threadCount);

        held.clear();
        std::promise<void> stopped;
        provider->stopProxy(ProviderStopReason::userInitiated, [&] { stopped.set_value(); });
        stopped.get_future().get();
        provider->setHost(nullptr);
    });
    worker.join();
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
}

// Two connections from one source port to two destinations: redirected to the same listener,
// the second would look like the first, so the kernel moves its source port. The host must still
// find the app behind it (else the flow is declined, and a rule for the app silently misses it).
TEST(InterceptionHost, FindsTheAppBehindAConnectionWhoseSourcePortTheRedirectMoved) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace and nftables rules";
    bool made = false;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        made = true;
        for (auto command : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "link", "add", "tg0", "type", "veth", "peer", "name", "tg1"},
                 {"ip", "addr", "add", "10.9.9.1/24", "dev", "tg0"},
                 {"ip", "link", "set", "tg0", "up"},
                 {"ip", "link", "set", "tg1", "up"}})
            ASSERT_TRUE(ProcessRunner::run(command).succeeded()) << command[1];
        // Threads of our own, made in this namespace: the host asks the kernel from them, and
        // the shared pool's threads may have been made in another test's namespace.
        ThreadPool pool(2);
        auto provider = std::make_shared<ScriptedProvider>();
        auto host = InterceptionHost::make(
            provider, [] { return std::nullopt; }, pool);
        provider->setHost(host);
        std::promise<std::optional<PlatformError>> started;
        provider->startProxy({}, [&](auto error) { started.set_value(error); });
        auto error = started.get_future().get();
        ASSERT_FALSE(error) << error->text;

        auto connectFrom = [](Fd& app, std::uint16_t port, const char* to) {
            int on = 1;
            setsockopt(app, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            auto source = ipv4("10.9.9.1", port);
            EXPECT_EQ(bind(app, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
            auto far = ipv4(to, 80);
            EXPECT_EQ(connect(app, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
            send(app, "GET", 3, 0);
            EXPECT_EQ(receiveAll(app), "provider saw GET");
        };
        Fd first(socket(AF_INET, SOCK_STREAM, 0));
        connectFrom(first, 0, "10.9.9.9");
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(first, reinterpret_cast<sockaddr*>(&bound), &length);
        Fd second(socket(AF_INET, SOCK_STREAM, 0));
        connectFrom(second, ntohs(bound.sin_port), "10.9.9.8");

        {
            std::lock_guard lock(provider->mutex);
            ASSERT_EQ(provider->metadata.size(), 2u);
            for (const auto& metadata : provider->metadata) {
                EXPECT_EQ(metadata.sourceAppSigningIdentifier, "InterceptionHostTests");
                EXPECT_EQ(ProcessIdentity::pidFromAuditToken(metadata.sourceAppAuditToken.data(),
                                                             metadata.sourceAppAuditToken.size()),
                          getpid());
            }
        }
        std::promise<void> stopped;
        provider->stopProxy(ProviderStopReason::userInitiated, [&] { stopped.set_value(); });
        stopped.get_future().get();
        provider->setHost(nullptr);
    });
    worker.join();
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
}
