// The UDP relay between an in-memory app flow and real UDP servers on loopback; DNS through
// dig and dnsmasq in a network namespace of the test's own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "ManualRelayClock.h"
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
    std::shared_ptr<ConnectionLog> log = std::make_shared<ConnectionLog>();
    std::shared_ptr<LinkShaper> shaper;
    std::shared_ptr<UDPRelay> relay;
    std::shared_ptr<RelayClock> clock;
    std::atomic<int> closes{0};

    explicit Harness(std::shared_ptr<LinkShaper> withShaper,
                     std::optional<std::string> hostname = std::nullopt, bool blocksQUIC = false,
                     UDPDestinationLimits limits = {},
                     std::shared_ptr<RelayClock> relayClock = RelayClock::monotonic())
        : shaper(std::move(withShaper)), clock(std::move(relayClock)) {
        InMemoryFlowOptions options;
        options.remoteHostname = hostname;
        options.localEndpoint = HostEndpoint{"127.0.0.1", "40000"};
        flow = std::make_shared<InMemoryUdpFlow>(options);
        relay = UDPRelay::make(
            flow, shaper, std::nullopt, log, blocksQUIC, [this](FlowRelay&) { ++closes; }, limits,
            clock);
    }
    ~Harness() {
        if (relay)
            relay->queue().sync([&] { relay->close(std::nullopt, std::nullopt, false); });
        if (auto manual = std::dynamic_pointer_cast<ManualRelayClock>(clock))
            manual->discardPending();
    }

    // Close callbacks so far, once the relay's queue has finished what it was doing.
    int closeCount() {
        relay->queue().sync([] {});
        return closes;
    }
    // The flow's one record.
    ConnectionInfo info() {
        return log->connections(shaper->ruleID(), MonotonicClock::now()).at(0);
    }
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

// A shaper whose clocks start at the relay clock's now, drawing from `random`.
std::shared_ptr<LinkShaper> shaperOn(const RelayClock& clock, NetworkConditions conditions,
                                     std::optional<FailureMode> failure,
                                     LinkShaper::RandomSource random) {
    return std::make_shared<LinkShaper>(UUID::random(), ThrottleProfile{ConstantShape{conditions}},
                                        std::move(failure), std::nullopt, clock.now(),
                                        std::move(random));
}

// The n-th draw of a shaper's random source, counted from 0, from a thread-safe counter.
LinkShaper::RandomSource draws(std::function<double(int)> draw) {
    auto count = std::make_shared<std::atomic<int>>(0);
    return [count, draw] { return draw((*count)++); };
}

// A UDP socket the test owns: it takes the relay's datagrams and answers only when told to.
class Peer {
public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            std::abort();
        socklen_t length = sizeof local;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~Peer() { close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    HostEndpoint endpoint() const { return {"127.0.0.1", std::to_string(port_)}; }
    // The next datagram, waiting at most `seconds`; its sender is where reply() answers.
    std::optional<Bytes> receive(double seconds = 10) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
            return std::nullopt;
        Bytes buffer(65536);
        socklen_t length = sizeof from_;
        ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr*>(&from_), &length);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    void reply(const Bytes& content) {
        sendto(fd_, content.data(), content.size(), 0, reinterpret_cast<const sockaddr*>(&from_),
               sizeof from_);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    sockaddr_in from_{};
};

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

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
        auto clock = std::make_shared<ManualRelayClock>();
        Harness h(shaperOn(*clock, {}, FailureMode::DropConnections{1}, [] { return 0.5; }),
                  std::nullopt, false, {}, clock);
        h.relay->start();
        clock->advance(0.9);
        EXPECT_EQ(h.closeCount(), 0);
        // The tick at 1 s finds the flow due.
        clock->advance(0.1 + 1e-6);
        ASSERT_TRUE(h.flow->waitUntilClosed());
        EXPECT_EQ(h.info().outcome, "Cut off after 1 s");
        EXPECT_TRUE(h.info().failed);
        EXPECT_TRUE(h.flow->writeClosure()->error->isPOSIX(ECONNRESET));
        EXPECT_EQ(h.shaper->stats(clock->now()).failedConnections, 1u);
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
        auto clock = std::make_shared<ManualRelayClock>();
        Harness h(shaperOn(*clock, {}, FailureMode::Outages{0.1, 30}, [] { return 0.5; }),
                  "example.com", false, {}, clock);
        h.relay->start();    // online at start: not refused
        clock->advance(0.7); // two watchdog ticks into the outage
        EXPECT_TRUE(h.shaper->isOffline(clock->now()));
        EXPECT_EQ(h.closeCount(), 0);
        ASSERT_TRUE(h.flow->appSend({{bytes("lost"), endpointOf(server)}}));
        ASSERT_TRUE(
            h.eventually([&] { return h.shaper->stats(clock->now()).droppedDatagrams == 1; }));
        clock->advance(1);
        EXPECT_EQ(h.closeCount(), 0);
        for (const auto& arrival : server.arrivals())
            EXPECT_NE(arrival.content, bytes("lost"));
    }
}

// Replies from a peer the test owns, on the relay's own clock: each reaches the app at the
// time the download side of the rule gives it, or never.
TEST(UDPRelayReplies, AreShapedOnTheirWayBackToTheApp) {
    NetworkConditions latency;
    latency.latencyMs = 200;
    NetworkConditions slowDown;
    slowDown.downloadKbps = 80; // 10 000 bytes a second: a 1000-byte reply every 0.1 s
    NetworkConditions lossy;
    lossy.lossPercent = 50;
    struct Case {
        const char* name;
        NetworkConditions conditions;
        std::optional<FailureMode> failure;
        // Draws 0 and 1 are the query's (jitter, loss), 2 and 3 the first reply's.
        std::function<double(int)> draw;
        double replyAfter; // seconds the clock moves on before the peer answers
        std::vector<std::size_t> replies;
        std::vector<double> reachApp; // seconds after the answers when each reaches the app
    };
    const auto even = [](int) { return 0.5; };
    const Case cases[] = {
        {"half the latency", latency, std::nullopt, even, 0, {4}, {0.1}},
        {"download rate", slowDown, std::nullopt, even, 0, {1000, 1000, 1000}, {0.1, 0.2, 0.3}},
        {"loss", lossy, std::nullopt, [](int n) { return n == 3 ? 0.0 : 0.99; }, 0, {4}, {}},
        {"no response", {}, FailureMode::NoResponse{}, even, 0, {4}, {}},
        {"outage", {}, FailureMode::Outages{1, 30}, even, 1.0, {4}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualRelayClock>();
        Harness h(shaperOn(*clock, c.conditions, c.failure, draws(c.draw)), std::nullopt, false, {},
                  clock);
        h.relay->start();
        Peer peer;
        const double sentAt = clock->now();
        ASSERT_TRUE(h.flow->appSend({{bytes("ask?"), peer.endpoint()}}));
        const double upDelay = c.conditions.latencyMs / 2000;
        if (upDelay > 0) {
            ASSERT_TRUE(clock->waitForWork(sentAt + upDelay - 1e-6, sentAt + upDelay + 1e-6));
            clock->advance(upDelay + 1e-6);
        }
        ASSERT_EQ(peer.receive(), bytes("ask?"));
        clock->advance(c.replyAfter);

        const double answeredAt = clock->now();
        for (std::size_t size : c.replies)
            peer.reply(Bytes(size, 'r'));
        // Every answer has reached the relay: dropped, or waiting for its time.
        EXPECT_TRUE(h.eventually([&] {
            return h.shaper->stats(clock->now()).droppedDatagrams +
                       h.relay->waitingCount(TrafficDirection::download) ==
                   c.replies.size();
        }));
        for (std::size_t k = 0; k < c.reachApp.size(); ++k) {
            clock->advanceTo(answeredAt + c.reachApp[k] - 0.002);
            EXPECT_TRUE(h.flow->appReceive(1, 0.02).empty()) << "reply " << k << " came early";
            clock->advanceTo(answeredAt + c.reachApp[k] + 1e-6);
            auto replies = h.flow->appReceive(1, 5);
            EXPECT_EQ(replies.size(), 1u) << "reply " << k << " is not there on time";
            for (const auto& reply : replies) {
                EXPECT_EQ(reply.endpoint, peer.endpoint());
                EXPECT_EQ(reply.content.size(), c.replies[k]);
            }
        }
        clock->advance(2);
        EXPECT_TRUE(h.flow->appReceive(1, 0.05).empty()) << "a reply the rule drops came back";
        std::uint64_t delivered = 0;
        for (std::size_t k = 0; k < c.reachApp.size(); ++k)
            delivered += c.replies[k];
        EXPECT_TRUE(h.eventually([&] { return h.info().bytesDownloaded == delivered; }));
        EXPECT_EQ(h.shaper->stats(clock->now()).bytesDownloaded, delivered);
        EXPECT_EQ(h.closeCount(), 0) << "replies are dropped, the flow is not cut";
    }
}

// The refusal of a new flow waits out the rule's refusal delay, and only then closes it.
TEST(UDPRelay, ARefusalAfterTheBurstClosesTheFlowOnceItsDelayHasPassed) {
    auto clock = std::make_shared<ManualRelayClock>();
    auto shaper = shaperOn(*clock, {}, FailureMode::airplane(), [] { return 0.5; });
    // Refusals beyond the burst come one step apart; the relay's is the next after these.
    double previous = 0;
    while (previous < 0.5)
        previous = shaper->refusalDelay(clock->now());
    const double delay = previous + 1 / LinkShaper::refusalsPerSecond;
    Harness h(shaper, "example.com", false, {}, clock);
    const double startedAt = clock->now();
    h.relay->start();
    EXPECT_TRUE(h.onQueue([&] { return h.relay->isRefused(); }));
    clock->advanceTo(startedAt + delay - 0.001);
    EXPECT_EQ(h.closeCount(), 0);
    EXPECT_FALSE(h.flow->readClosure());
    clock->advanceTo(startedAt + delay + 1e-6);
    EXPECT_EQ(h.closeCount(), 1);
    ASSERT_TRUE(h.flow->readClosure());
    EXPECT_EQ(h.flow->readClosure()->error, unreachableError());
    EXPECT_EQ(h.flow->writeClosure()->error, unreachableError());
    EXPECT_EQ(h.flow->openCount(), 0) << "a refused flow is never opened";
    EXPECT_EQ(h.info().outcome, "No network (failure mode)");
    EXPECT_TRUE(h.info().failed);
    EXPECT_EQ(h.shaper->stats(clock->now()).activeFlows, 0);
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
    auto clock = std::make_shared<ManualRelayClock>();
    Harness h(nullptr, std::nullopt, false, {.idleTimeout = 60, .maximumCount = 256}, clock);
    const double startedAt = clock->now();
    h.relay->start();
    ASSERT_TRUE(h.flow->appSend({{bytes("1"), endpointOf(idle)}, {bytes("1"), endpointOf(busy)}}));
    ASSERT_EQ(h.flow->appReceive(2).size(), 2u);
    // The app sends to the busy destination at 30 s, and it answers on its own at 50 s: replies
    // count as activity too.
    clock->advance(30);
    ASSERT_TRUE(h.flow->appSend({{bytes("2"), endpointOf(busy)}}));
    ASSERT_EQ(h.flow->appReceive(1).size(), 1u);
    clock->advance(20);
    auto atBusy = busy.waitFor(2);
    ASSERT_EQ(atBusy.size(), 2u);
    busy.reply(bytes("unasked"), atBusy[1].senderPort);
    ASSERT_EQ(h.flow->appReceive(1).size(), 1u);

    clock->advanceTo(startedAt + 60 - 0.01);
    EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }), 2u);
    clock->advanceTo(startedAt + 60 + 1e-6);
    EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }), 1u) << "idle for 60 s";
    clock->advanceTo(startedAt + 110 - 0.01);
    EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }), 1u);
    clock->advanceTo(startedAt + 110 + 1e-6);
    EXPECT_EQ(h.onQueue([&] { return h.relay->destinationCount(); }), 0u);

    // The next datagram to a closed destination opens a new socket.
    ASSERT_TRUE(h.flow->appSend({{bytes("3"), endpointOf(idle)}}));
    auto atIdle = idle.waitFor(2);
    ASSERT_EQ(atIdle.size(), 2u);
    EXPECT_NE(atIdle[0].senderPort, atIdle[1].senderPort);
    EXPECT_EQ(atBusy[0].senderPort, atBusy[1].senderPort);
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

// Through the provider and the standard factory: the record is there when the flow is taken,
// with the process behind it; a flow that carries no host name shows as "UDP socket" until its
// first datagram names the destination.
TEST(UDPRelay, ProviderRecordsAFlowWithoutHostNameAsUDPSocket) {
    UdpServer server;
    ProcessPathCache paths(
        [](const Bytes&) -> std::optional<std::string> { return "/usr/bin/dig"; });
    auto provider = TransparentProxyProvider::make(RelayFactory::standard(), paths);
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.app";
    provider->engine().apply({{rule}, std::nullopt}, MonotonicClock::now());
    auto records = [&] {
        return provider->engine().connectionLog().connections(rule.id, MonotonicClock::now());
    };

    InMemoryFlowOptions options;
    options.metadata = {"com.example.app", Bytes(32, 1)};
    auto flow = std::make_shared<InMemoryUdpFlow>(options);
    ASSERT_TRUE(provider->handleNewFlow(flow));
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].host, "UDP socket");
    EXPECT_EQ(records()[0].port, "");
    EXPECT_EQ(records()[0].transport, Transport::udp);
    EXPECT_EQ(records()[0].details.process, "dig");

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
    // Ready once it answers; dig asks again until then, for at most ten seconds.
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        answered = commandOutput("dig +short +tries=1 +time=1 @127.0.0.1 example.test A")
                       .find("192.0.2.7") != std::string::npos;
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(answered) << "dnsmasq did not answer";
    UdpServer quic(false, 443);

    for (bool blocksQUIC : {true, false}) {
        SCOPED_TRACE(blocksQUIC ? "blocking QUIC" : "passing QUIC");
        Harness h(makeShaper({}), std::nullopt, blocksQUIC);
        h.relay->start();
        // dig asks a stand-in server; its query goes into the flow and the answer back to dig.
        UdpServer standIn(false);
        auto dig = std::async(std::launch::async, [port = standIn.port()] {
            return commandOutput("dig +tries=1 +time=5 @127.0.0.1 -p " + std::to_string(port) +
                                 " example.test A");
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
