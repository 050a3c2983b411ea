// The UDP relay between an in-memory app flow and real UDP servers on loopback; DNS through
// dig and dnsmasq in a network namespace of the test's own.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "RelayErrors.h"
#include "TransparentProxyProvider.h"
#include "UDPRelay.h"
#include "platform/memory/InMemoryFlows.h"
#include "platform/tests/TestNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

extern char** environ;

using namespace tardigon;

namespace {

using Datagram = InMemoryUdpFlow::Datagram;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

using testnet::UdpServer;

HostEndpoint endpointOf(const UdpServer& server) {
    return {"127.0.0.1", std::to_string(server.port())};
}

std::shared_ptr<LinkShaper> makeShaper(NetworkConditions conditions,
                                       std::optional<FailureMode> failure = std::nullopt,
                                       std::optional<HostFilter> hosts = std::nullopt) {
    auto random = std::make_shared<std::mt19937_64>(7);
    auto lock = std::make_shared<std::mutex>();
    return std::make_shared<LinkShaper>(
        UUID::random(), ThrottleProfile{ConstantShape{conditions}}, std::move(failure),
        std::move(hosts), MonotonicClock::now(), [random, lock] {
            std::lock_guard guard(*lock);
            return std::uniform_real_distribution<double>(0, 1)(*random);
        });
}

// One relay with its app flow, its record (when shaped) and a count of close callbacks.
struct Harness {
    std::shared_ptr<InMemoryUdpFlow> flow;
    ConnectionLog log;
    std::shared_ptr<LinkShaper> shaper;
    std::shared_ptr<ConnectionRecord> record;
    std::shared_ptr<UDPRelay> relay;
    std::atomic<int> closes{0};

    explicit Harness(std::shared_ptr<LinkShaper> withShaper,
                     std::optional<std::string> hostname = std::nullopt, bool blocksQUIC = false,
                     UDPDestinationLimits limits = {})
        : shaper(std::move(withShaper)) {
        InMemoryFlowOptions options;
        options.remoteHostname = hostname;
        options.localEndpoint = HostEndpoint{"127.0.0.1", "40000"};
        flow = std::make_shared<InMemoryUdpFlow>(options);
        if (shaper)
            record = log.open(shaper->ruleID(), hostname.value_or("UDP socket"), "", Transport::udp,
                              MonotonicClock::now());
        relay = UDPRelay::make(
            flow, shaper, record, blocksQUIC, [this](FlowRelay&) { ++closes; }, limits);
    }
    ~Harness() {
        if (relay)
            relay->queue().sync([&] { relay->close(std::nullopt, std::nullopt, false); });
    }

    // Close callbacks so far, once the relay's queue has finished what it was doing.
    int closeCount() {
        relay->queue().sync([] {});
        return closes;
    }
    ConnectionInfo info() const { return record->info(MonotonicClock::now()); }
    template <class F> auto onQueue(F body) { return relay->queue().sync(body); }
    // Waits until `condition` holds on the relay's queue, at most `seconds`.
    template <class F> bool eventually(F condition, double seconds = 10) {
        const double until = MonotonicClock::now() + seconds;
        while (MonotonicClock::now() < until) {
            if (onQueue(condition))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

} // namespace

TEST(UDPRelay, RelaysBothWaysOverOneConnectionPerDestinationAndBooksTheBytes) {
    UdpServer first, second;
    Harness h(makeShaper(NetworkConditions::unrestricted()));
    h.relay->start();
    ASSERT_TRUE(
        h.flow->appSend({{bytes("one"), endpointOf(first)}, {bytes("two!"), endpointOf(first)}}));
    ASSERT_TRUE(h.flow->appSend({{bytes("three"), endpointOf(second)}}));

    auto atFirst = first.waitFor(2);
    ASSERT_EQ(atFirst.size(), 2u);
    EXPECT_EQ(atFirst[0].content, bytes("one"));
    EXPECT_EQ(atFirst[0].senderPort, atFirst[1].senderPort) << "one socket per destination";
    ASSERT_EQ(second.waitFor(1).size(), 1u);

    auto replies = h.flow->appReceive(3);
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& reply : replies)
        EXPECT_EQ(reply.endpoint,
                  reply.content == bytes("three") ? endpointOf(second) : endpointOf(first));

    // The first destination names the flow; later ones change nothing.
    ASSERT_TRUE(h.eventually([&] { return h.info().bytesDownloaded == 12; }));
    auto info = h.info();
    EXPECT_EQ(info.bytesUploaded, 12u);
    EXPECT_EQ(info.host, "127.0.0.1");
    EXPECT_EQ(info.port, endpointOf(first).port);
    EXPECT_EQ(info.details.remoteAddress, "127.0.0.1:" + endpointOf(first).port);
    EXPECT_EQ(h.shaper->stats(MonotonicClock::now()).bytesUploaded, 12u);
    EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }), 2u);
}

TEST(UDPRelay, PacesAtTheRateAndDropsBeyondOneSecondOfBacklog) {
    UdpServer server(false);
    // 80 kbit/s is 10 000 bytes a second: one 1000-byte datagram every 0.1 s.
    NetworkConditions slow;
    slow.uploadKbps = 80;
    Harness h(makeShaper(slow));
    h.relay->start();
    std::vector<Datagram> batch(30, Datagram{Bytes(1000, 'x'), endpointOf(server)});
    ASSERT_TRUE(h.flow->appSend(batch));
    // The next batch waits in the app's flow until the link has taken this one.
    ASSERT_TRUE(h.flow->appSend({{Bytes(10, 'y'), endpointOf(server)}}));

    ASSERT_TRUE(h.eventually([&] {
        auto arrivals = server.arrivals();
        return !arrivals.empty() && arrivals.back().content.size() == 10;
    }));
    auto arrivals = server.arrivals();
    const std::size_t delivered = arrivals.size() - 1;
    EXPECT_GE(delivered, 9u);
    EXPECT_LE(delivered, 12u);
    EXPECT_EQ(h.shaper->stats(MonotonicClock::now()).droppedDatagrams, 30 - delivered);
    // The k-th datagram may leave k tenths of a second after the batch was read, never sooner
    // (timers never fire early), and the next batch is read only once the link took this one.
    auto reads = h.flow->readTimes();
    ASSERT_GE(reads.size(), 2u);
    for (std::size_t k = 0; k < delivered; ++k)
        EXPECT_GE(arrivals[k].at, reads[0] + 0.1 * double(k + 1) - 0.01) << k;
    EXPECT_GE(reads[1] - reads[0], 0.1 * double(delivered) - 0.01);
}

TEST(UDPRelay, LosesTheConfiguredShareOfManyDatagrams) {
    UdpServer server(false);
    NetworkConditions lossy;
    lossy.lossPercent = 25;
    Harness h(makeShaper(lossy));
    h.relay->start();
    constexpr int total = 400;
    for (int i = 0; i < total / 20; ++i)
        ASSERT_TRUE(h.flow->appSend(
            std::vector<Datagram>(20, Datagram{bytes("datagram"), endpointOf(server)})));
    ASSERT_TRUE(h.eventually([&] {
        return server.arrivals().size() + h.shaper->stats(MonotonicClock::now()).droppedDatagrams ==
               std::size_t(total);
    }));
    const double lost = 1.0 - double(server.arrivals().size()) / total;
    EXPECT_GT(lost, 0.15);
    EXPECT_LT(lost, 0.35);
}

TEST(UDPRelay, RefusesAtStartUnlessTheHostIsLocal) {
    struct Case {
        std::optional<std::string> hostname;
        FailureMode failure;
        bool refused;
        std::string outcome;
        int code;
    } cases[] = {
        {"example.com", FailureMode::airplane(), true, "No network (failure mode)", ENETUNREACH},
        {std::nullopt, FailureMode::RefuseConnections{99.9999}, true, "Refused (failure mode)",
         ECONNREFUSED},
        {"printer.local", FailureMode::airplane(), false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostname.value_or("no host name"));
        Harness h(makeShaper({}, c.failure), c.hostname);
        h.relay->start();
        if (c.refused) {
            // Without a delay the refusal happens inside start(); the flow is never opened.
            EXPECT_EQ(h.closeCount(), 1);
            EXPECT_EQ(h.flow->openCount(), 0);
            ASSERT_TRUE(h.flow->readClosure());
            EXPECT_TRUE(h.flow->readClosure()->error->isPOSIX(c.code));
            EXPECT_EQ(h.info().outcome, c.outcome);
            EXPECT_TRUE(h.info().failed);
            EXPECT_EQ(h.shaper->stats(MonotonicClock::now()).activeFlows, 0);
        } else {
            EXPECT_TRUE(h.eventually([&] { return h.flow->isOpen(); }));
            EXPECT_EQ(h.closeCount(), 0);
            EXPECT_EQ(h.shaper->stats(MonotonicClock::now()).activeFlows, 1);
        }
    }
}

TEST(UDPRelay, WatchdogCutsOffDetachesAndSparesOutages) {
    UdpServer server;
    {
        SCOPED_TRACE("cut off after one second");
        Harness h(makeShaper({}, FailureMode::DropConnections{1}));
        h.relay->start();
        ASSERT_TRUE(h.flow->waitUntilClosed());
        EXPECT_EQ(h.info().outcome, "Cut off after 1 s");
        EXPECT_TRUE(h.flow->writeClosure()->error->isPOSIX(ECONNRESET));
        EXPECT_EQ(h.shaper->stats(MonotonicClock::now()).failedConnections, 1u);
        EXPECT_EQ(h.closeCount(), 1);
    }
    {
        SCOPED_TRACE("host no longer covered");
        // The flow's host name decides, not the (local) address its datagrams go to.
        Harness h(makeShaper({}, std::nullopt, HostFilter{HostFilter::Mode::only, {"example.com"}}),
                  "example.com");
        h.relay->start();
        ASSERT_TRUE(h.flow->appSend({{bytes("a"), endpointOf(server)}}));
        ASSERT_EQ(h.flow->appReceive(1).size(), 1u);
        h.shaper->update(HostFilter{HostFilter::Mode::only, {"example.org"}});
        ASSERT_TRUE(h.eventually([&] { return !h.relay->hasShaper(); }));
        EXPECT_EQ(h.info().outcome, UDPRelay::noLongerCoveredOutcome);
        EXPECT_FALSE(h.info().failed);
        EXPECT_EQ(h.shaper->stats(MonotonicClock::now()).activeFlows, 0);
        // Datagrams keep flowing, unshaped and unbooked.
        ASSERT_TRUE(h.flow->appSend({{bytes("b"), endpointOf(server)}}));
        ASSERT_EQ(h.flow->appReceive(1).size(), 1u);
        EXPECT_EQ(h.info().bytesUploaded, 1u);
        EXPECT_EQ(h.closeCount(), 0);
    }
    {
        SCOPED_TRACE("outage");
        Harness h(makeShaper({}, FailureMode::Outages{0.1, 30}));
        h.relay->start(); // online at start: not refused
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_TRUE(h.shaper->isOffline(MonotonicClock::now()));
        EXPECT_EQ(h.closeCount(), 0);
        ASSERT_TRUE(h.flow->appSend({{bytes("lost"), endpointOf(server)}}));
        ASSERT_TRUE(h.eventually(
            [&] { return h.shaper->stats(MonotonicClock::now()).droppedDatagrams == 1; }));
        EXPECT_EQ(h.closeCount(), 0);
    }
}

TEST(UDPRelay, ClosesOnceWhenTheAppEndsTheFlowOrAWriteBackFails) {
    UdpServer server;
    {
        Harness h(makeShaper({}));
        h.relay->start();
        ASSERT_TRUE(h.eventually([&] { return h.flow->isOpen(); }));
        h.flow->appFinishSending();
        ASSERT_TRUE(h.flow->waitUntilClosed());
        EXPECT_EQ(h.info().outcome, "Closed");
        h.onQueue([&] { h.relay->close(resetError(), "again", true); });
        EXPECT_EQ(h.info().outcome, "Closed");
        EXPECT_EQ(h.closeCount(), 1);
    }
    {
        Harness h(makeShaper({}));
        h.relay->start();
        h.flow->failWrites(PlatformError::appProxy(AppProxyErrorCode::peerReset));
        ASSERT_TRUE(h.flow->appSend({{bytes("ping"), endpointOf(server)}}));
        ASSERT_TRUE(h.flow->waitUntilClosed());
        EXPECT_EQ(h.info().outcome, "Reset by app");
        EXPECT_EQ(h.closeCount(), 1);
        EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }), 0u);
    }
}

TEST(UDPRelay, ClosesTheDestinationIdleTheLongestWhenFull) {
    UdpServer a, b, c, d;
    Harness h(nullptr, std::nullopt, false, {.idleTimeout = 60, .maximumCount = 3});
    h.relay->start();
    auto sendTo = [&](UdpServer& server) {
        std::size_t before = server.arrivals().size();
        ASSERT_TRUE(h.flow->appSend({{bytes("x"), endpointOf(server)}}));
        ASSERT_EQ(server.waitFor(before + 1).size(), before + 1);
    };
    sendTo(a);
    sendTo(b);
    sendTo(c);
    sendTo(a); // now b has been idle the longest
    sendTo(d);
    EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }), 3u);
    sendTo(a);
    sendTo(b);
    auto atA = a.arrivals(), atB = b.arrivals();
    EXPECT_EQ(atA[0].senderPort, atA[2].senderPort) << "a was kept";
    EXPECT_NE(atB[0].senderPort, atB[1].senderPort) << "b was closed and opened again";
}

TEST(UDPRelay, ClosesIdleDestinations) {
    UdpServer idle, busy;
    Harness h(nullptr, std::nullopt, false, {.idleTimeout = 0.5, .maximumCount = 256});
    h.relay->start();
    ASSERT_TRUE(h.flow->appSend({{bytes("1"), endpointOf(idle)}, {bytes("1"), endpointOf(busy)}}));
    ASSERT_EQ(idle.waitFor(1).size(), 1u);
    // Replies count as activity too: the busy destination echoes every datagram.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(h.flow->appSend({{bytes("2"), endpointOf(busy)}}));
    }
    ASSERT_TRUE(h.eventually([&] { return h.relay->destinationCount() == 1; }));
    ASSERT_TRUE(h.flow->appSend({{bytes("3"), endpointOf(idle)}, {bytes("3"), endpointOf(busy)}}));
    auto atIdle = idle.waitFor(2), atBusy = busy.waitFor(12);
    ASSERT_EQ(atIdle.size(), 2u);
    ASSERT_EQ(atBusy.size(), 12u);
    EXPECT_NE(atIdle[0].senderPort, atIdle[1].senderPort);
    EXPECT_EQ(atBusy[0].senderPort, atBusy[11].senderPort);
    ASSERT_TRUE(h.eventually([&] { return h.relay->destinationCount() == 0; }));
}

TEST(UDPRelay, ThousandsOfPeersKeepTheDescriptorsBounded) {
    // One server takes every 127.0.x.y address, so each peer is a live destination of its own.
    UdpServer server(false, 0, INADDR_ANY);
    const std::string port = std::to_string(server.port());
    Harness h(nullptr);
    h.relay->start();
    const std::size_t before = openDescriptors();
    std::size_t most = 0;
    constexpr int peers = 3000, perBatch = 50;
    for (int sent = 0; sent < peers; sent += perBatch) {
        std::vector<Datagram> batch;
        for (int i = sent; i < sent + perBatch; ++i)
            batch.push_back(
                {bytes("hello"),
                 {"127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250),
                  port}});
        ASSERT_TRUE(h.flow->appSend(batch));
        ASSERT_EQ(server.waitFor(std::size_t(sent + perBatch)).size(),
                  std::size_t(sent + perBatch));
        most = std::max(most, h.onQueue([&] { return h.relay->destinationCount(); }));
        most = std::max(most, openDescriptors() - before);
    }
    EXPECT_LE(most, UDPDestinationLimits{}.maximumCount + 8);
    EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }),
              UDPDestinationLimits{}.maximumCount);
}

// Through the provider: a flow that carries no host name shows as "UDP socket" until its
// first datagram names the destination.
TEST(UDPRelay, ProviderRecordsAFlowWithoutHostNameAsUDPSocket) {
    UdpServer server;
    auto provider = TransparentProxyProvider::make();
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.app";
    provider->engine().apply({{rule}, std::nullopt}, MonotonicClock::now());
    auto records = [&] {
        return provider->engine().connectionLog().connections(rule.id, MonotonicClock::now());
    };

    InMemoryFlowOptions options;
    options.metadata.sourceAppSigningIdentifier = "com.example.app";
    auto flow = std::make_shared<InMemoryUdpFlow>(options);
    ASSERT_TRUE(provider->handleNewFlow(flow));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].host, "UDP socket");
    EXPECT_EQ(records()[0].transport, Transport::udp);

    ASSERT_TRUE(flow->appSend({{bytes("hi"), endpointOf(server)}}));
    ASSERT_EQ(flow->appReceive(1).size(), 1u);
    EXPECT_EQ(records()[0].host, "127.0.0.1");
    EXPECT_EQ(records()[0].port, endpointOf(server).port);

    flow->appFinishSending();
    ASSERT_TRUE(flow->waitUntilClosed());
    const double deadline = MonotonicClock::now() + 10;
    while (provider->relayCount() > 0 && MonotonicClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(provider->relayCount(), 0u);
    EXPECT_EQ(records()[0].outcome, "Closed");
}

// DNS and QUIC need ports 53 and 443: they run in a network namespace of their own.
TEST(UDPRelay, DigQueriesAreRecordedAndQUICDroppedOnlyWhenBlocking) {
    std::string output;
    int status = testnet::runInNewNetworkNamespace("UDPRelayInNetworkNamespace.*", output);
    if (status < 0)
        GTEST_SKIP() << "needs root to create a network namespace";
    EXPECT_EQ(status, 0) << output;
}

TEST(UDPRelayInNetworkNamespace, DigThroughDnsmasq) {
    if (!testnet::inTestNamespace())
        GTEST_SKIP() << "runs inside the namespace test above";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // dnsmasq answers example.test on 127.0.0.1:53; only this process is stopped afterwards.
    const char* argv[] = {"dnsmasq",
                          "--keep-in-foreground",
                          "--conf-file=/dev/null",
                          "--no-resolv",
                          "--no-hosts",
                          "--user=root",
                          "--port=53",
                          "--listen-address=127.0.0.1",
                          "--bind-interfaces",
                          "--address=/example.test/192.0.2.7",
                          nullptr};
    pid_t dnsmasq = 0;
    ASSERT_EQ(
        posix_spawnp(&dnsmasq, "dnsmasq", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Stopped however the test ends, so that it does not keep the namespace alive.
    std::shared_ptr<void> stopDnsmasq(nullptr, [dnsmasq](void*) {
        kill(dnsmasq, SIGTERM);
        waitpid(dnsmasq, nullptr, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UdpServer quic(false, 443);

    for (bool blocksQUIC : {true, false}) {
        SCOPED_TRACE(blocksQUIC ? "blocking QUIC" : "passing QUIC");
        Harness h(makeShaper({}), std::nullopt, blocksQUIC);
        h.relay->start();
        // dig asks a stand-in server; its query goes into the flow and the answer back to dig.
        UdpServer standIn(false);
        auto dig = std::async(std::launch::async, [port = standIn.port()] {
            std::string out;
            std::string command =
                "dig +tries=1 +time=5 @127.0.0.1 -p " + std::to_string(port) + " example.test A";
            FILE* pipe = popen(command.c_str(), "r");
            char buffer[4096];
            while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
                out.append(buffer, n);
            pclose(pipe);
            return out;
        });
        auto queries = standIn.waitFor(1);
        ASSERT_EQ(queries.size(), 1u);
        ASSERT_TRUE(h.flow->appSend({{bytes("quic initial"), {"127.0.0.1", "443"}},
                                     {queries[0].content, {"127.0.0.1", "53"}}}));
        auto answers = h.flow->appReceive(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].endpoint, (HostEndpoint{"127.0.0.1", "53"}));
        standIn.reply(answers[0].content, queries[0].senderPort);
        EXPECT_NE(dig.get().find("192.0.2.7"), std::string::npos);

        ASSERT_TRUE(h.eventually([&] {
            auto dns = h.info().details.dns;
            return dns && !dns->answers.empty();
        }));
        auto dns = *h.info().details.dns;
        EXPECT_EQ(dns.name, "example.test");
        EXPECT_EQ(dns.types, std::vector<std::string>{"A"});
        EXPECT_EQ(dns.answers, std::vector<std::string>{"192.0.2.7"});
        EXPECT_TRUE(dns.responseTime);
        // The QUIC datagram went first in the batch; had it been sent, it has arrived by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(quic.arrivals().size(), blocksQUIC ? 0u : 1u);
    }
}
