// The TCP relay between an in-memory app flow and real servers on loopback. Every test program
// runs in a network namespace of its own, where the far side has a documentation address
// (198.51.100.7) that is not on a local network, so rules refuse, cut and detach it as they would
// any internet host, and where nothing outside the namespace can be reached.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <random>

#include "ManualRelayClock.h"
#include "RelayErrors.h"
#include "TCPRelay.h"
#include "inspection/ServerNameSniffer.h"
#include "platform/linux/LinuxTcpFlow.h"
#include "platform/memory/InMemoryFlows.h"
#include "platform/tests/TestNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

using namespace tardigon;
using testnet::TcpServer;

namespace {

constexpr const char* farHost = "198.51.100.7";
constexpr const char* unroutedHost = "203.0.113.9";

bool networkReady = false;
std::string networkProblem = "were not set up";

// Made before any thread exists, so that every pool thread and helper process shares it.
class NamespaceEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // Far sides write to relays that may have gone; that is an error to see, not a signal.
        signal(SIGPIPE, SIG_IGN);
        if (geteuid() != 0) {
            networkProblem = "need root to make their own network namespace";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            networkProblem = std::string("could not make a network namespace: ") + strerror(errno);
            return;
        }
        if (std::system("ip link set lo up && ip addr add 198.51.100.7/32 dev lo") != 0) {
            networkProblem = "could not set up loopback in their namespace";
            return;
        }
        networkReady = true;
    }
};
[[maybe_unused]] const auto* environment =
    testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

#define REQUIRE_NETWORK()                                                                          \
    if (!networkReady)                                                                             \
    GTEST_SKIP() << "TCP relay tests " << networkProblem

Bytes pattern(std::size_t size, unsigned seed = 7) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A thread-safe random source for shapers: a fixed sequence when given, else seeded draws.
LinkShaper::RandomSource randomSource(std::function<double(std::uint64_t)> draw = {}) {
    struct State {
        std::mutex mutex;
        std::mt19937_64 generator{42};
        std::uint64_t count = 0;
    };
    auto state = std::make_shared<State>();
    return [state, draw] {
        std::lock_guard lock(state->mutex);
        const std::uint64_t n = state->count++;
        if (draw)
            return draw(n);
        return std::uniform_real_distribution<double>(0, 1)(state->generator);
    };
}

// `startedAt` is where the shaper's clocks start: the relay clock's now.
std::shared_ptr<LinkShaper> makeShaper(NetworkConditions conditions,
                                       std::optional<FailureMode> failure = std::nullopt,
                                       std::optional<HostFilter> hosts = std::nullopt,
                                       LinkShaper::RandomSource random = randomSource(),
                                       double startedAt = MonotonicClock::now()) {
    return std::make_shared<LinkShaper>(UUID::random(), ThrottleProfile{ConstantShape{conditions}},
                                        std::move(failure), std::move(hosts), startedAt,
                                        std::move(random));
}

NetworkConditions preset(std::string_view name) {
    for (const auto& p : NetworkConditions::presets())
        if (p.name == name)
            return p.conditions;
    throw std::runtime_error("no preset " + std::string(name));
}

using testnet::eventually;

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Blocking socket helpers for the far side.
void sendAll(int fd, const Bytes& bytes) {
    testnet::writeAll(fd, std::string(bytes.begin(), bytes.end()));
}
Bytes receiveToEnd(int fd) {
    std::string all = testnet::readAll(fd);
    return Bytes(all.begin(), all.end());
}
Bytes receiveExactly(int fd, std::size_t count) {
    Bytes got(count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = read(fd, got.data() + done, count - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    got.resize(done);
    return got;
}
// A far side that sends `body`, finishes sending, and reads until the relay finishes too.
std::function<void(int)> sendsThenFinishes(const Bytes& body) {
    return [&body](int fd) {
        sendAll(fd, body);
        shutdown(fd, SHUT_WR);
        receiveToEnd(fd);
    };
}
// Whether anyone connected to the listener within `seconds`.
bool sawConnection(int listener, double seconds) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(seconds * 1000)) > 0 && (p.revents & POLLIN);
}

InMemoryFlowOptions tcpFlow(std::optional<std::string> hostname, HostEndpoint endpoint) {
    InMemoryFlowOptions options;
    options.remoteHostname = std::move(hostname);
    options.remoteEndpoint = std::move(endpoint);
    return options;
}

// An app flow and its relay, made the way the provider makes them, timed by `clock`.
struct Relayed {
    struct Closes {
        std::atomic<int> count{0};
        std::atomic<double> at{0};
    };

    std::shared_ptr<ConnectionLog> log = std::make_shared<ConnectionLog>();
    std::shared_ptr<InMemoryTcpFlow> flow;
    std::shared_ptr<Closes> closes = std::make_shared<Closes>();
    std::shared_ptr<TCPRelay> relay;
    std::shared_ptr<RelayClock> clock;
    double startedAt = 0;

    Relayed(std::string host, std::uint16_t port, RuleChoice rule,
            std::optional<std::string> hostname = std::nullopt,
            std::shared_ptr<InMemoryTcpFlow> appFlow = nullptr,
            std::shared_ptr<RelayClock> relayClock = RelayClock::monotonic())
        : clock(std::move(relayClock)) {
        flow = appFlow ? appFlow
                       : std::make_shared<InMemoryTcpFlow>(
                             tcpFlow(hostname, HostEndpoint{host, std::to_string(port)}));
        relay = TCPRelay::make(
            flow, std::move(rule), "curl", log,
            // The relay holds its clock, so the clock outlives every call of this.
            [closes = closes, clock = clock.get()](FlowRelay&) {
                closes->at = clock->now();
                ++closes->count;
            },
            clock);
    }
    ~Relayed() {
        if (auto manual = std::dynamic_pointer_cast<ManualRelayClock>(clock))
            manual->discardPending();
    }
    Relayed(const Relayed&) = delete;
    Relayed& operator=(const Relayed&) = delete;
    void start() {
        startedAt = clock->now();
        relay->start();
    }
    bool waitUntilOpen() {
        return eventually([&] { return flow->isOpen(); });
    }
    bool waitUntilClosed(double seconds = 10) {
        return eventually([&] { return closes->count > 0; }, seconds);
    }
    std::vector<ConnectionInfo> records(const UUID& ruleID) {
        return log->connections(ruleID, MonotonicClock::now());
    }
    // The one record of the rule, once it has closed.
    ConnectionInfo closedRecord(const UUID& ruleID, double seconds = 10) {
        std::vector<ConnectionInfo> all;
        eventually(
            [&] {
                all = records(ruleID);
                return all.size() == 1 && !all[0].isOpen();
            },
            seconds);
        if (all.size() != 1)
            throw std::runtime_error("expected one record, found " + std::to_string(all.size()));
        return all[0];
    }
};

RuleChoice chosen(std::shared_ptr<LinkShaper> shaper) {
    return {RuleChoice::Chosen{shaper}};
}

// A deferred choice that remembers the names it was asked about.
struct Chooser {
    std::shared_ptr<LinkShaper> answer;
    std::shared_ptr<testnet::Inbox<std::optional<std::string>>> asked =
        std::make_shared<testnet::Inbox<std::optional<std::string>>>();
    RuleChoice choice() {
        return {RuleChoice::Deferred{
            [asked = asked, answer = answer](const std::optional<std::string>& name) {
                asked->put(name);
                return answer;
            }}};
    }
};

// The first message a real client sends, taken by a listener that then hangs up. `command` has
// PORT where the listener's port goes.
Bytes captureFirstMessage(const std::string& command,
                          const std::function<bool(const std::string&)>& complete) {
    std::string got;
    {
        TcpServer server([&](int fd) {
            timeval timeout{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buffer[4096];
            ssize_t n;
            while (!complete(got) && (n = read(fd, buffer, sizeof buffer)) > 0)
                got.append(buffer, static_cast<std::size_t>(n));
        });
        std::string line = command;
        for (auto at = line.find("PORT"); at != line.npos; at = line.find("PORT"))
            line.replace(at, 4, std::to_string(server.port()));
        if (std::system(line.c_str()) == -1)
            return {};
    }
    return Bytes(got.begin(), got.end());
}

// `openssl s_client -servername` with the given name: one TLS ClientHello record.
Bytes clientHello(const std::string& serverName) {
    return captureFirstMessage("timeout 5 openssl s_client -connect 127.0.0.1:PORT -servername " +
                                   serverName + " </dev/null >/dev/null 2>&1",
                               [](const std::string& b) {
                                   if (b.size() < 5)
                                       return false;
                                   const std::size_t length = static_cast<std::uint8_t>(b[3]) << 8 |
                                                              static_cast<std::uint8_t>(b[4]);
                                   return b.size() >= 5 + length;
                               });
}

// curl's request to http://<host>:PORT/items, with its real Host header.
Bytes curlRequest(const std::string& host) {
    return captureFirstMessage("curl -s -m 5 --resolve " + host + ":PORT:127.0.0.1 http://" + host +
                                   ":PORT/items >/dev/null 2>&1",
                               [](const std::string& b) { return b.find("\r\n\r\n") != b.npos; });
}

} // namespace

// MARK: Set-up

TEST(TCPRelaySetUp, PortTextDecidesWhetherTheFlowGetsARelay) {
    struct Case {
        std::string port;
        bool relayed;
    };
    for (const Case& c : std::vector<Case>{{"443", true},
                                           {"+443", true},
                                           {"0", true},
                                           {"70000", false},
                                           {"-1", false},
                                           {"web", false},
                                           {"", false}}) {
        auto flow = std::make_shared<InMemoryTcpFlow>(
            tcpFlow(std::nullopt, HostEndpoint{"example.test", c.port}));
        EXPECT_EQ(TCPRelay::make(flow, chosen(makeShaper({})), std::nullopt,
                                 std::make_shared<ConnectionLog>(), {}) != nullptr,
                  c.relayed)
            << c.port;
    }
    auto noEndpoint = std::make_shared<InMemoryTcpFlow>(InMemoryFlowOptions{});
    EXPECT_EQ(TCPRelay::make(noEndpoint, chosen(makeShaper({})), std::nullopt,
                             std::make_shared<ConnectionLog>(), {}),
              nullptr);
}

TEST(TCPRelaySetUp, HostComesFromTheNameOrTheEndpointAndAnAddressIsReadForAName) {
    Relayed empty("93.184.216.34", 443, chosen(makeShaper({})), "");
    EXPECT_EQ(empty.relay->host(), "93.184.216.34");
    EXPECT_TRUE(empty.relay->isReadingName());
    EXPECT_FALSE(empty.relay->isLocal());

    Relayed v6("2001:db8::1", 443, chosen(makeShaper({})));
    EXPECT_TRUE(v6.relay->isReadingName());

    Relayed named("93.184.216.34", 443, chosen(makeShaper({})), "api.example.test");
    EXPECT_EQ(named.relay->host(), "api.example.test");
    EXPECT_FALSE(named.relay->isReadingName());
    // A name outside the local network still goes to a local address: the address decides.
    Relayed local("192.168.1.20", 80, chosen(makeShaper({})), "printer.example.test");
    EXPECT_TRUE(local.relay->isLocal());

    Chooser chooser;
    Relayed deferred("93.184.216.34", 443, chooser.choice(), "api.example.test");
    EXPECT_TRUE(deferred.relay->isReadingName());
}

// MARK: Shaping

TEST(TCPRelayShaping, DSLDownloadTakesItsBandwidthTime) {
    REQUIRE_NETWORK();
    const Bytes body = pattern(1 << 20);
    TcpServer server(sendsThenFinishes(body), 4, farHost);
    auto shaper = makeShaper(preset("DSL"));
    Relayed r(farHost, server.port(), chosen(shaper), "download.example.test");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    r.flow->appFinishSending();
    // Timed from the first bytes the app got: connecting and the latency are not the rate's.
    Bytes got = r.flow->appReceive(1, 10);
    const double firstAt = MonotonicClock::now();
    const double expected = double(body.size() - got.size()) * 8 / 2000e3;
    Bytes rest = r.flow->appReceiveToEnd(30);
    const double elapsed = MonotonicClock::now() - firstAt;
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == body) << got.size();
    // Never faster than the rate (less one slice of timer granularity); later only by what a
    // busy machine adds.
    EXPECT_GE(elapsed, expected - 0.06);
    EXPECT_LE(elapsed, expected * 1.3);

    auto record = r.closedRecord(shaper->ruleID());
    EXPECT_EQ(record.outcome, "Closed");
    EXPECT_FALSE(record.failed);
    EXPECT_EQ(record.host, "download.example.test");
    EXPECT_EQ(record.bytesDownloaded, body.size());
    EXPECT_EQ(record.details.process, "curl");
    EXPECT_EQ(record.details.remoteAddress, std::string(farHost) + ":" + record.port);
    ASSERT_TRUE(record.details.connectTime && record.details.firstByteTime);
    EXPECT_LE(*record.details.connectTime, *record.details.firstByteTime);
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).bytesDownloaded, body.size());
    // The close callback comes last, after the record and the shaper have been told.
    ASSERT_TRUE(r.waitUntilClosed());
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).activeFlows, 0);
    EXPECT_EQ(r.closes->count, 1);
}

TEST(TCPRelayShaping, DSLUploadTakesItsBandwidthTime) {
    REQUIRE_NETWORK();
    const Bytes body = pattern(256 << 10);
    Bytes received;
    std::atomic<double> firstByteAt{0}, lastByteAt{0};
    TcpServer server(
        [&](int fd) {
            received = receiveExactly(fd, 1);
            firstByteAt = MonotonicClock::now();
            Bytes rest = receiveToEnd(fd);
            lastByteAt = MonotonicClock::now();
            received.insert(received.end(), rest.begin(), rest.end());
        },
        4, farHost);
    auto shaper = makeShaper(preset("DSL"));
    Relayed r(farHost, server.port(), chosen(shaper), "upload.example.test");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    for (std::size_t at = 0; at < body.size(); at += 16384)
        r.flow->appSend(Bytes(body.begin() + at, body.begin() + at + 16384));
    r.flow->appFinishSending();
    ASSERT_TRUE(r.waitUntilClosed(30));
    EXPECT_TRUE(received == body) << received.size();
    // Timed from the first byte at the server: all but that byte's slice is paced after it.
    const auto firstSlice = shaper->sliceSize(TrafficDirection::upload, MonotonicClock::now());
    const double expected = double(body.size() - std::size_t(firstSlice)) * 8 / 256e3;
    EXPECT_GE(lastByteAt - firstByteAt, expected - 0.06);
    EXPECT_LE(lastByteAt - firstByteAt, expected * 1.3);
    EXPECT_EQ(r.closedRecord(shaper->ruleID()).bytesUploaded, body.size());
}

// A rule that limits nothing lets buffers through whole and at once; when it starts limiting
// mid-flow, the bytes after the change are paced, and none is lost or reordered across it.
TEST(TCPRelayShaping, ARuleThatStartsLimitingMidFlowPacesTheRestInOrder) {
    REQUIRE_NETWORK();
    const Bytes fast = pattern(4 << 20, 1), slow = pattern(32 << 10, 2);
    Bytes received;
    std::atomic<double> lastByteAt{0};
    TcpServer server(
        [&](int fd) {
            received = receiveToEnd(fd);
            lastByteAt = MonotonicClock::now();
        },
        4, farHost);
    auto shaper = makeShaper(NetworkConditions::unrestricted());
    Relayed r(farHost, server.port(), chosen(shaper), "switch.example.test");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    for (std::size_t at = 0; at < fast.size(); at += 65536)
        r.flow->appSend(Bytes(fast.begin() + at, fast.begin() + at + 65536));
    // Unlimited, 4 MiB go through in far less time than DSL would take for them (130 s).
    ASSERT_TRUE(eventually(
        [&] { return shaper->stats(MonotonicClock::now()).bytesUploaded == fast.size(); }, 10));
    const double limitedAt = MonotonicClock::now();
    shaper->update(ThrottleProfile{ConstantShape{preset("DSL")}}, limitedAt);
    r.flow->appSend(slow);
    r.flow->appFinishSending();
    ASSERT_TRUE(r.waitUntilClosed(30));
    Bytes all = fast;
    all.insert(all.end(), slow.begin(), slow.end());
    EXPECT_TRUE(received == all) << received.size();
    // 32 KiB at DSL's 256 kbit/s upload take about a second (less the first slice, which goes
    // at once); unlimited they would take next to none.
    EXPECT_GE(lastByteAt - limitedAt, 0.8);
    EXPECT_EQ(r.closedRecord(shaper->ruleID()).bytesUploaded, all.size());
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).bytesUploaded, all.size());
}

// On the relay's own clock: each direction's bytes wait exactly half the latency.
TEST(TCPRelayShaping, LatencyDelaysEachDirectionByHalfOfIt) {
    REQUIRE_NETWORK();
    testnet::Inbox<Bytes> requests;
    TcpServer server(
        [&](int fd) {
            requests.put(receiveExactly(fd, 5));
            sendAll(fd, bytesOf("pong!"));
            receiveToEnd(fd);
        },
        4, farHost);
    auto clock = std::make_shared<ManualRelayClock>();
    NetworkConditions conditions;
    conditions.latencyMs = 200;
    Relayed r(farHost, server.port(),
              chosen(makeShaper(conditions, {}, {}, randomSource(), clock->now())),
              "latency.example.test", nullptr, clock);
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    const double sentAt = clock->now();
    r.flow->appSend("ping!");
    ASSERT_TRUE(clock->waitForWork(sentAt + 0.1 - 1e-6, sentAt + 0.1 + 1e-6));
    clock->advanceTo(sentAt + 0.1 - 0.002);
    EXPECT_TRUE(requests.waitFor(1, 0.02).empty()) << "the request left early";
    clock->advanceTo(sentAt + 0.1 + 1e-6);
    EXPECT_EQ(requests.waitFor(1).at(0), bytesOf("ping!"));

    const double answeredAt = clock->now();
    ASSERT_TRUE(clock->waitForWork(answeredAt + 0.1 - 1e-6, answeredAt + 0.1 + 1e-6));
    clock->advanceTo(answeredAt + 0.1 - 0.002);
    EXPECT_TRUE(r.flow->appReceive(1, 0.02).empty()) << "the reply came early";
    clock->advanceTo(answeredAt + 0.1 + 1e-6);
    EXPECT_EQ(r.flow->appReceive(5), bytesOf("pong!"));
    r.flow->appFinishSending();
}

// An interactive exchange pays the latency on every turn, not only on the first: the next
// request arrives soon after the link was last freed, which must not backdate its delay.
TEST(TCPRelayShaping, EveryTurnOfAnExchangePaysTheLatency) {
    REQUIRE_NETWORK();
    constexpr int turns = 5;
    TcpServer server(
        [&](int fd) {
            for (int i = 0; i < turns; ++i) {
                receiveExactly(fd, 1);
                sendAll(fd, bytesOf("."));
            }
            receiveToEnd(fd);
        },
        4, farHost);
    NetworkConditions conditions;
    conditions.latencyMs = 30; // a turn is shorter than the pacer's slack
    Relayed r(farHost, server.port(), chosen(makeShaper(conditions)), "turns.example.test");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    for (int i = 0; i < turns; ++i) {
        const double sentAt = MonotonicClock::now();
        r.flow->appSend("?");
        EXPECT_EQ(r.flow->appReceive(1), bytesOf("."));
        EXPECT_GE(MonotonicClock::now() - sentAt, 0.03) << "turn " << i;
    }
    r.flow->appFinishSending();
}

TEST(TCPRelayShaping, LossKeepsTheStreamWholeAndInOrderButLater) {
    REQUIRE_NETWORK();
    const Bytes body = pattern(512 << 10, 11);
    TcpServer server(sendsThenFinishes(body), 4, farHost);
    NetworkConditions conditions;
    conditions.downloadKbps = 8000;
    conditions.lossPercent = 10;
    // Draws alternate jitter and loss; every third slice, the first among them, is lost.
    auto random =
        randomSource([](std::uint64_t n) { return n % 2 == 1 && (n / 2) % 3 == 0 ? 0.05 : 0.5; });
    Relayed r(farHost, server.port(), chosen(makeShaper(conditions, {}, {}, random)),
              "loss.example.test");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    r.flow->appFinishSending();
    Bytes first = r.flow->appReceive(1);
    const double firstAt = MonotonicClock::now() - r.startedAt;
    Bytes rest = r.flow->appReceiveToEnd(20);
    const double elapsed = MonotonicClock::now() - r.startedAt;
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_TRUE(first == body) << first.size();
    // The first slice waited for its retransmission; the whole took at least its pacing time.
    EXPECT_GE(firstAt, LinkShaper::minimumRetransmitDelay);
    EXPECT_GE(elapsed, (512 << 10) * 8 / 8000e3);
}

// MARK: Failure modes and endings

TEST(TCPRelayFailure, RefusedConnectionsCloseInsideStartWithTheFailureModesError) {
    REQUIRE_NETWORK();
    struct Case {
        const char* name;
        FailureMode failure;
        int error;
        const char* outcome;
    };
    for (const Case& c : std::vector<Case>{
             {"refuse all", FailureMode::RefuseConnections{100}, ENETUNREACH,
              "No network (failure mode)"},
             {"refuse some", FailureMode::RefuseConnections{99}, ECONNREFUSED,
              "Refused (failure mode)"},
             {"outage", FailureMode::Outages{0.001, 60}, ENETUNREACH, "No network (failure mode)"},
         }) {
        SCOPED_TRACE(c.name);
        TcpServer server(nullptr, 4, farHost);
        auto clock = std::make_shared<ManualRelayClock>();
        auto shaper = makeShaper({}, c.failure, {}, randomSource([](std::uint64_t) { return 0.0; }),
                                 clock->now());
        clock->advance(0.01); // past the outage's online phase
        Relayed r(farHost, server.port(), chosen(shaper), "refused.example.test", nullptr, clock);
        r.start();
        EXPECT_EQ(r.closes->count, 1);
        ASSERT_TRUE(r.flow->waitUntilClosed(1));
        EXPECT_EQ(r.flow->writeClosure()->error, PlatformError::posix(c.error));
        EXPECT_EQ(r.flow->readClosure()->error, PlatformError::posix(c.error));
        EXPECT_FALSE(r.flow->isOpen());
        auto record = r.closedRecord(shaper->ruleID());
        EXPECT_EQ(record.outcome, c.outcome);
        EXPECT_TRUE(record.failed);
        EXPECT_EQ(shaper->stats(MonotonicClock::now()).failedConnections, 1u);
        EXPECT_EQ(shaper->stats(MonotonicClock::now()).activeFlows, 0);
        EXPECT_FALSE(sawConnection(server.listener(), 0.1));
    }
}

TEST(TCPRelayFailure, RefusalAfterTheBurstWaitsForItsDelay) {
    REQUIRE_NETWORK();
    TcpServer server(nullptr, 4, farHost);
    auto clock = std::make_shared<ManualRelayClock>();
    auto shaper =
        makeShaper({}, FailureMode::RefuseConnections{100}, {}, randomSource(), clock->now());
    double expected = 0;
    while (expected < 0.5)
        expected = shaper->refusalDelay(clock->now()) + 0.25;
    Relayed r(farHost, server.port(), chosen(shaper), "refused.example.test", nullptr, clock);
    r.start();
    EXPECT_EQ(r.closes->count, 0);
    clock->advanceTo(r.startedAt + expected - 0.01);
    EXPECT_EQ(r.closes->count, 0);
    clock->advanceTo(r.startedAt + expected + 1e-6);
    ASSERT_TRUE(r.waitUntilClosed(10));
    EXPECT_GE(r.closes->at - r.startedAt, expected - 0.01);
    EXPECT_LT(r.closes->at - r.startedAt, expected + 0.3);
    EXPECT_EQ(r.flow->writeClosure()->error, unreachableError());
    EXPECT_EQ(r.closedRecord(shaper->ruleID()).outcome, "No network (failure mode)");
    EXPECT_FALSE(sawConnection(server.listener(), 0.05));
}

TEST(TCPRelayFailure, EveryEndingIsRecordedWithItsOutcome) {
    REQUIRE_NETWORK();
    struct Case {
        const char* name;
        std::string host;
        std::function<void(int)> serve; // none: nothing listens
        std::function<void(InMemoryTcpFlow&)> app;
        const char* outcome;
        std::optional<PlatformError> appSees;
    };
    const auto resetOnClose = [](int fd) {
        ::linger noLinger{1, 0}; // closing sends a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    };
    const std::vector<Case> cases{
        {"server refuses", farHost, nullptr, nullptr, "Refused by server",
         PlatformError::posix(ECONNREFUSED)},
        {"no route", unroutedHost, nullptr, nullptr, "No network",
         PlatformError::posix(ENETUNREACH)},
        {"server resets", farHost,
         [&](int fd) {
             receiveExactly(fd, 2);
             resetOnClose(fd);
         },
         [](InMemoryTcpFlow& flow) { flow.appSend("hi"); }, "Reset by server",
         PlatformError::posix(ECONNRESET)},
        {"app resets", farHost, [](int fd) { receiveToEnd(fd); },
         [](InMemoryTcpFlow& flow) { flow.appReset(); }, "Reset by app",
         PlatformError::appProxy(AppProxyErrorCode::peerReset)},
        {"write to app fails", farHost,
         [](int fd) {
             sendAll(fd, bytesOf("data"));
             receiveToEnd(fd);
         },
         [](InMemoryTcpFlow& flow) {
             flow.failWrites(PlatformError::appProxy(AppProxyErrorCode::notConnected));
         },
         "Closed by app", PlatformError::appProxy(AppProxyErrorCode::notConnected)},
        {"app flow fails to open", farHost, [](int fd) { receiveToEnd(fd); },
         [](InMemoryTcpFlow& flow) {
             flow.failOpen(PlatformError::appProxy(AppProxyErrorCode::aborted));
         },
         "Cancelled by app", PlatformError::appProxy(AppProxyErrorCode::aborted)},
        {"both sides finish", farHost,
         [](int fd) {
             receiveToEnd(fd);
             sendAll(fd, bytesOf("bye"));
         },
         [](InMemoryTcpFlow& flow) { flow.appFinishSending(); }, "Closed", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TcpServer> server;
        std::uint16_t port = testnet::closedPort();
        if (c.serve) {
            server.emplace(c.serve, 4, farHost);
            port = server->port();
        }
        auto shaper = makeShaper({});
        Relayed r(c.host, port, chosen(shaper), "end.example.test");
        if (c.app)
            c.app(*r.flow);
        r.start();
        auto record = r.closedRecord(shaper->ruleID());
        EXPECT_EQ(record.outcome, c.outcome);
        EXPECT_FALSE(record.failed);
        ASSERT_TRUE(r.flow->waitUntilClosed(1));
        EXPECT_EQ(r.flow->readClosure()->error, c.appSees);
        ASSERT_TRUE(r.waitUntilClosed());
        EXPECT_EQ(r.closes->count, 1);
        EXPECT_EQ(shaper->stats(MonotonicClock::now()).activeFlows, 0);
    }
}

TEST(TCPRelayFailure, OpenConnectionsAreCutWithinOneWatchdogTick) {
    REQUIRE_NETWORK();
    struct Case {
        const char* name;
        std::optional<FailureMode> atStart;
        std::optional<FailureMode> later; // applied 0.3 s after the start
        double cutAfter;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{
             {"drop after 1 s", FailureMode::DropConnections{1}, std::nullopt, 1.0,
              "Cut off after 1 s"},
             {"outage", FailureMode::Outages{0.6, 30}, std::nullopt, 0.6, "Cut off by outage"},
             {"refusing turned on", std::nullopt, FailureMode::RefuseConnections{100}, 0.3,
              "Reset so the app reconnects"},
         }) {
        SCOPED_TRACE(c.name);
        TcpServer server([](int fd) { receiveToEnd(fd); }, 4, farHost);
        auto clock = std::make_shared<ManualRelayClock>();
        auto shaper = makeShaper({}, c.atStart, {}, randomSource(), clock->now());
        Relayed r(farHost, server.port(), chosen(shaper), "cut.example.test", nullptr, clock);
        r.start();
        ASSERT_TRUE(r.waitUntilOpen());
        r.flow->appSend("still here");
        ASSERT_TRUE(
            eventually([&] { return r.records(shaper->ruleID()).at(0).bytesUploaded > 0; }));
        if (c.later) {
            clock->advance(0.3);
            shaper->update(c.later, clock->now());
        }
        // The watchdog runs as the clock moves; the relay is cut at the first tick past due, which
        // may be the tick after the due time when the due time and the tick coincide.
        for (int step = 0; step < 200 && r.closes->count == 0; ++step)
            clock->advance(0.01);
        ASSERT_TRUE(r.waitUntilClosed(5));
        const double cutAt = r.closes->at - r.startedAt;
        EXPECT_GE(cutAt, c.cutAfter - 0.02); // the clocks started a moment before the relay
        EXPECT_LE(cutAt, c.cutAfter + TCPRelay::watchdogInterval + 0.1);
        auto record = r.closedRecord(shaper->ruleID());
        EXPECT_EQ(record.outcome, c.reason);
        EXPECT_TRUE(record.failed);
        EXPECT_EQ(record.bytesUploaded, 10u);
        EXPECT_EQ(r.flow->writeClosure()->error, resetError());
        EXPECT_EQ(shaper->stats(clock->now()).failedConnections, 1u);
    }
}

TEST(TCPRelayFailure, NoResponseLetsRequestsOutAndNothingBack) {
    REQUIRE_NETWORK();
    testnet::Inbox<Bytes> requests;
    TcpServer server(
        [&](int fd) {
            requests.put(receiveExactly(fd, 3));
            sendAll(fd, bytesOf("HTTP/1.1 200 OK\r\n\r\n"));
            receiveToEnd(fd);
        },
        4, farHost);
    auto shaper = makeShaper({}, FailureMode::NoResponse{});
    Relayed r(farHost, server.port(), chosen(shaper), "silent.example.test");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    r.flow->appSend("GET");
    EXPECT_EQ(requests.waitFor(1).at(0), bytesOf("GET"));
    EXPECT_TRUE(r.flow->appReceive(1, 0.6).empty());
    EXPECT_EQ(r.records(shaper->ruleID()).at(0).isOpen(), true);
    r.flow->appFinishSending();
}

TEST(TCPRelayFailure, LocalDestinationsAreNeverRefusedOrCut) {
    REQUIRE_NETWORK();
    TcpServer server([](int fd) {
        sendAll(fd, bytesOf("local"));
        receiveToEnd(fd);
    });
    auto clock = std::make_shared<ManualRelayClock>();
    auto shaper =
        makeShaper({}, FailureMode::RefuseConnections{100}, {}, randomSource(), clock->now());
    Relayed r("127.0.0.1", server.port(), chosen(shaper), "printer.local", nullptr, clock);
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    EXPECT_EQ(r.flow->appReceive(5), bytesOf("local"));
    shaper->update(FailureMode::DropConnections{0.1}, clock->now());
    clock->advance(0.6); // two ticks past the cut
    ASSERT_TRUE(clock->nextDue());
    EXPECT_NEAR(*clock->nextDue(), r.startedAt + 3 * TCPRelay::watchdogInterval, 1e-6)
        << "the watchdog keeps ticking";
    EXPECT_EQ(r.closes->count, 0);
    EXPECT_TRUE(r.records(shaper->ruleID()).at(0).isOpen());
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).activeFlows, 1);
    r.flow->appFinishSending();
}

// MARK: Half-close and back-pressure

TEST(TCPRelayStreams, EitherSideMayFinishFirst) {
    REQUIRE_NETWORK();
    {
        SCOPED_TRACE("app first");
        TcpServer server(
            [](int fd) {
                Bytes request = receiveToEnd(fd); // the app's end arrives after its bytes
                sendAll(fd, request == bytesOf("request") ? bytesOf("response") : Bytes{});
            },
            4, farHost);
        auto shaper = makeShaper(preset("DSL"));
        Relayed r(farHost, server.port(), chosen(shaper), "half.example.test");
        r.start();
        ASSERT_TRUE(r.waitUntilOpen());
        r.flow->appSend("request");
        r.flow->appFinishSending();
        EXPECT_EQ(r.flow->appReceiveToEnd(), bytesOf("response"));
        EXPECT_EQ(r.flow->writeClosure()->error, std::nullopt);
        auto record = r.closedRecord(shaper->ruleID());
        EXPECT_EQ(record.outcome, "Closed");
        EXPECT_FALSE(record.failed);
    }
    {
        SCOPED_TRACE("server first");
        testnet::Inbox<Bytes> late;
        TcpServer server(
            [&](int fd) {
                sendAll(fd, bytesOf("hello"));
                shutdown(fd, SHUT_WR);
                late.put(receiveToEnd(fd));
            },
            4, farHost);
        auto shaper = makeShaper({});
        Relayed r(farHost, server.port(), chosen(shaper), "half.example.test");
        r.start();
        ASSERT_TRUE(r.waitUntilOpen());
        EXPECT_EQ(r.flow->appReceiveToEnd(), bytesOf("hello"));
        EXPECT_EQ(r.closes->count, 0);
        r.flow->appSend("late words");
        r.flow->appFinishSending();
        EXPECT_EQ(late.waitFor(1).at(0), bytesOf("late words"));
        EXPECT_EQ(r.closedRecord(shaper->ruleID()).outcome, "Closed");
    }
}

namespace {
// Counts what the relay has written to the app and the app has not taken yet.
class SlowApp : public InMemoryTcpFlow {
public:
    using InMemoryTcpFlow::InMemoryTcpFlow;
    void write(Bytes data, WriteCompletion completion) override {
        const auto size = static_cast<std::int64_t>(data.size());
        ++writes_;
        outstanding_ += size;
        peak_ = std::max(peak_.load(), outstanding_.load());
        InMemoryTcpFlow::write(std::move(data), [this, size, completion](auto error) {
            outstanding_ -= size;
            completion(error);
        });
    }
    std::int64_t peak() const { return peak_; }
    int writes() const { return writes_; }

private:
    std::atomic<std::int64_t> outstanding_{0}, peak_{0};
    std::atomic<int> writes_{0};
};

// 4 MB from the far side to an app whose writes complete only once it has taken the bytes.
struct BulkToSlowApp {
    Bytes body = pattern(4 << 20, 3);
    TcpServer server{sendsThenFinishes(body), 4, farHost};
    std::shared_ptr<SlowApp> app = std::make_shared<SlowApp>(
        tcpFlow("bulk.example.test", HostEndpoint{farHost, std::to_string(server.port())}));
    std::shared_ptr<LinkShaper> shaper = makeShaper({});
    Relayed relayed{farHost, server.port(), chosen(shaper), std::nullopt, app};

    BulkToSlowApp() { app->setWritesCompleteWhenReceived(true); }
};
} // namespace

TEST(TCPRelayStreams, BackPressureHoldsAtMostTheLimitAndASliceInFlight) {
    REQUIRE_NETWORK();
    BulkToSlowApp bulk;
    const Bytes& body = bulk.body;
    Relayed& r = bulk.relayed;
    auto& app = bulk.app;
    auto& shaper = bulk.shaper;
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    r.flow->appFinishSending();
    // The app does not read meanwhile: the relay writes until it holds the limit, then stops.
    ASSERT_TRUE(eventually([&] { return app->peak() > TCPRelay::maximumPendingBytes; }));
    ASSERT_TRUE(eventually([&] {
        const int writes = app->writes();
        sleepFor(0.05);
        return app->writes() == writes;
    }));
    EXPECT_GT(app->peak(), TCPRelay::maximumPendingBytes);
    EXPECT_LE(app->peak(), TCPRelay::maximumPendingBytes +
                               static_cast<std::int64_t>(TCPRelay::maximumReceiveLength));
    Bytes got;
    while (got.size() < body.size()) {
        Bytes more = r.flow->appReceive(1, 5);
        if (more.empty())
            break;
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(got == body) << got.size();
    EXPECT_EQ(r.closedRecord(shaper->ruleID()).outcome, "Closed");
}

TEST(TCPRelayStreams, ARelayClosedWhileItsPumpWaitsNeverReadsAgain) {
    REQUIRE_NETWORK();
    BulkToSlowApp bulk;
    Relayed& r = bulk.relayed;
    auto& app = bulk.app;
    auto& shaper = bulk.shaper;
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    ASSERT_TRUE(eventually([&] { return app->peak() > TCPRelay::maximumPendingBytes; }));
    r.flow->appReset(); // the writes the pump waits for fail
    ASSERT_TRUE(r.waitUntilClosed());
    EXPECT_EQ(r.closedRecord(shaper->ruleID()).outcome, "Reset by app");
    const auto reads = r.flow->readTimes().size();
    const int writes = app->writes();
    sleepFor(0.1);
    EXPECT_EQ(r.flow->readTimes().size(), reads);
    EXPECT_EQ(app->writes(), writes);
    EXPECT_EQ(r.closes->count, 1);
}

// MARK: Server names and rule coverage

TEST(TCPRelayNames, ClientHelloNamesTheDeferredRuleBeforeAnythingIsSent) {
    REQUIRE_NETWORK();
    const Bytes hello = clientHello("Shop.Example.TEST");
    ASSERT_GT(hello.size(), 100u) << "openssl s_client sent no ClientHello";
    for (bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "refused" : "admitted");
        testnet::Inbox<Bytes> atServer;
        TcpServer server([&](int fd) { atServer.put(receiveToEnd(fd)); }, 4, farHost);
        Chooser chooser;
        chooser.answer = makeShaper(
            {},
            refuses ? std::optional<FailureMode>(FailureMode::RefuseConnections{99}) : std::nullopt,
            std::nullopt, randomSource([](auto) { return 0.0; }));
        Relayed r(farHost, server.port(), chooser.choice());
        r.start();
        ASSERT_TRUE(r.waitUntilOpen());
        // In two pieces: the first alone is not enough to name the server.
        r.flow->appSend(Bytes(hello.begin(), hello.begin() + 60));
        // The relay asks for more once it has looked at the first piece.
        ASSERT_TRUE(eventually([&] { return r.flow->readTimes().size() >= 2; }));
        EXPECT_TRUE(chooser.asked->now().empty());
        r.flow->appSend(Bytes(hello.begin() + 60, hello.end()));
        EXPECT_EQ(chooser.asked->waitFor(1).at(0), "shop.example.test");
        std::vector<ConnectionInfo> records;
        ASSERT_TRUE(eventually([&] {
            records = r.records(chooser.answer->ruleID());
            return records.size() == 1;
        }));
        EXPECT_EQ(records[0].host, "shop.example.test");
        EXPECT_EQ(records[0].port, std::to_string(server.port()));
        if (refuses) {
            EXPECT_EQ(r.closedRecord(chooser.answer->ruleID()).outcome, "Refused (failure mode)");
            EXPECT_TRUE(atServer.waitFor(1).at(0).empty());
        } else {
            r.flow->appFinishSending();
            EXPECT_TRUE(atServer.waitFor(1).at(0) == hello);
            EXPECT_EQ(
                r.records(chooser.answer->ruleID()).at(0).details.offeredProtocols.has_value(),
                true);
        }
    }
}

TEST(TCPRelayNames, HostHeaderNamesAConnectionMadeToAnAddress) {
    REQUIRE_NETWORK();
    const Bytes request = curlRequest("api.example.test");
    ASSERT_FALSE(request.empty()) << "curl sent no request";
    testnet::Inbox<Bytes> atServer;
    TcpServer server([&](int fd) { atServer.put(receiveToEnd(fd)); }, 4, farHost);
    auto shaper = makeShaper({});
    Relayed r(farHost, server.port(), chosen(shaper));
    EXPECT_EQ(r.records(shaper->ruleID()).size(), 0u);
    r.start();
    ASSERT_EQ(r.records(shaper->ruleID()).at(0).host, farHost);
    ASSERT_TRUE(r.waitUntilOpen());
    r.flow->appSend(request);
    r.flow->appFinishSending();
    EXPECT_TRUE(atServer.waitFor(1).at(0) == request);
    auto record = r.closedRecord(shaper->ruleID());
    EXPECT_EQ(record.host, "api.example.test");
    EXPECT_EQ(record.port, std::to_string(server.port()));
    EXPECT_EQ(record.details.httpRequest, "GET /items");
}

TEST(TCPRelayNames, AFlowWithoutANameIsGivenUpAtTheBoundOrAtItsEnd) {
    REQUIRE_NETWORK();
    {
        SCOPED_TRACE("header block still open after the bound");
        Bytes sent = bytesOf("GET / HTTP/1.1\r\nX-Padding: ");
        Bytes padding(ServerNameSniffer::maximumLength + 100, 'a');
        testnet::Inbox<Bytes> atServer;
        TcpServer server([&](int fd) { atServer.put(receiveToEnd(fd)); }, 4, farHost);
        Chooser chooser;
        chooser.answer = makeShaper({});
        Relayed r(farHost, server.port(), chooser.choice());
        r.start();
        ASSERT_TRUE(r.waitUntilOpen());
        r.flow->appSend(sent);
        for (std::size_t at = 0; at < padding.size(); at += 4096) {
            Bytes piece(padding.begin() + at,
                        padding.begin() + std::min(padding.size(), at + 4096));
            r.flow->appSend(piece);
        }
        EXPECT_EQ(chooser.asked->waitFor(1).at(0), std::nullopt);
        sent.insert(sent.end(), padding.begin(), padding.end());
        r.flow->appFinishSending();
        EXPECT_TRUE(atServer.waitFor(1).at(0) == sent);
        EXPECT_EQ(r.records(chooser.answer->ruleID()).at(0).host, farHost);
    }
    {
        SCOPED_TRACE("app finishes before sending anything");
        testnet::Inbox<double> endSeen;
        TcpServer server(
            [&](int fd) {
                receiveToEnd(fd);
                endSeen.put(MonotonicClock::now());
            },
            4, farHost);
        Chooser chooser; // no rule covers it: unshaped, no record
        Relayed r(farHost, server.port(), chooser.choice());
        r.start();
        ASSERT_TRUE(r.waitUntilOpen());
        r.flow->appFinishSending();
        EXPECT_EQ(chooser.asked->waitFor(1).at(0), std::nullopt);
        EXPECT_EQ(endSeen.waitFor(1).size(), 1u);
    }
}

TEST(TCPRelayNames, WithoutARuleTheWholeFlowIsRelayedUnshapedAndUnrecorded) {
    REQUIRE_NETWORK();
    const Bytes request = curlRequest("plain.example.test");
    const Bytes reply = pattern(300 << 10, 5);
    TcpServer server(
        [&](int fd) {
            receiveToEnd(fd);
            sendAll(fd, reply);
        },
        4, farHost);
    Chooser chooser;
    Relayed r(farHost, server.port(), chooser.choice(), "");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    r.flow->appSend(request);
    r.flow->appFinishSending();
    EXPECT_TRUE(r.flow->appReceiveToEnd() == reply);
    EXPECT_EQ(chooser.asked->waitFor(1).at(0), "plain.example.test");
    EXPECT_TRUE(r.waitUntilClosed());
    EXPECT_EQ(r.closes->count, 1);
}

TEST(TCPRelayNames, ARuleThatStopsCoveringTheHostLetsTheFlowGoOnUnshaped) {
    REQUIRE_NETWORK();
    testnet::Inbox<Bytes> atServer;
    TcpServer server(
        [&](int fd) {
            atServer.put(receiveExactly(fd, 5));
            atServer.put(receiveToEnd(fd));
        },
        4, farHost);
    auto shaper = makeShaper(preset("DSL"), std::nullopt,
                             HostFilter{HostFilter::Mode::only, {"example.test"}});
    Relayed r(farHost, server.port(), chosen(shaper), "www.example.test");
    r.start();
    ASSERT_TRUE(r.waitUntilOpen());
    r.flow->appSend("first");
    EXPECT_EQ(atServer.waitFor(1).at(0), bytesOf("first"));
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).activeFlows, 1);
    shaper->update(HostFilter{HostFilter::Mode::only, {"other.test"}});
    auto record = r.closedRecord(shaper->ruleID(), 1);
    EXPECT_EQ(record.outcome, TCPRelay::noLongerCoveredOutcome);
    EXPECT_FALSE(record.failed);
    EXPECT_TRUE(eventually([&] { return shaper->stats(MonotonicClock::now()).activeFlows == 0; }));
    const Bytes more = pattern(64 << 10);
    r.flow->appSend(more);
    r.flow->appFinishSending();
    EXPECT_TRUE(atServer.waitFor(2).at(1) == more);
    EXPECT_EQ(r.records(shaper->ruleID()).at(0).bytesUploaded, 5u);
}

namespace {

// An app flow on a real socket, as the interception host makes it, with its relay made on the
// flow's thread: the pair whose unshaped bytes move in the kernel. `app` is the app's end.
struct SocketRelayed {
    std::shared_ptr<ConnectionLog> log = std::make_shared<ConnectionLog>();
    std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<TCPRelay> relay;
    int app = -1;

    SocketRelayed(std::uint16_t port, std::shared_ptr<LinkShaper> shaper) {
        const auto ends = testnet::connectedLoopbackPair();
        const int accepted = ends.first;
        app = ends.second;
        auto& context = ThreadPool::shared().nextContext();
        std::promise<std::shared_ptr<TCPRelay>> made;
        asio::post(context, [&] {
            auto flow = std::make_shared<detail::LinuxTcpFlow>(
                asio::ip::tcp::socket(context, asio::ip::tcp::v4(), accepted), FlowMetadata{},
                HostEndpoint{farHost, std::to_string(port)});
            auto relay = TCPRelay::make(flow, chosen(shaper), "curl", log,
                                        [closes = closes](FlowRelay&) { ++*closes; });
            relay->start();
            made.set_value(relay);
        });
        relay = made.get_future().get();
    }
    ~SocketRelayed() { close(app); }
    bool splicing(TrafficDirection direction) {
        return relay->queue().sync([&] { return relay->isSplicing(direction); });
    }
    bool splicingBoth() {
        return splicing(TrafficDirection::upload) && splicing(TrafficDirection::download);
    }
};

// Reads from `fd` to its end, noting when the count first reached each of `marks`.
struct TimedReader {
    Bytes received;
    std::vector<std::size_t> marks;
    std::vector<std::atomic<double>> reachedAt;
    std::atomic<std::size_t> count{0};
    std::thread thread;

    TimedReader(int fd, std::vector<std::size_t> marksToNote, std::shared_future<void> start)
        : marks(std::move(marksToNote)), reachedAt(marks.size()) {
        for (auto& at : reachedAt)
            at = 0;
        thread = std::thread([this, fd, start] {
            start.wait();
            std::vector<std::uint8_t> buffer(1 << 16);
            for (;;) {
                ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                received.insert(received.end(), buffer.begin(), buffer.begin() + n);
                count = received.size();
                for (std::size_t i = 0; i < marks.size(); ++i)
                    if (reachedAt[i] == 0 && received.size() >= marks[i])
                        reachedAt[i] = MonotonicClock::now();
            }
        });
    }
    ~TimedReader() {
        if (thread.joinable())
            thread.join();
    }
};

Bytes joined(std::initializer_list<const Bytes*> parts) {
    Bytes all;
    for (const Bytes* part : parts)
        all.insert(all.end(), part->begin(), part->end());
    return all;
}

} // namespace

// Unshaped, a flow on real sockets moves both ways in the kernel. When its rule starts shaping
// while both directions are stuck mid-move (neither far side reading), the bytes already taken
// arrive first, the rest is paced the plain way, and when the rule lets go again the kernel
// takes over once more: every byte arrives once and in order, and all are counted.
TEST(TCPRelaySplice, ARuleThatShapesMidSpliceTakesOverAtACleanBoundaryBothWays) {
    REQUIRE_NETWORK();
    const Bytes up1 = pattern(8 << 20, 1), up2 = pattern(1 << 20, 2), up3 = pattern(4 << 20, 3);
    const Bytes down1 = pattern(8 << 20, 4), down2 = pattern(1 << 20, 5),
                down3 = pattern(4 << 20, 6);
    std::promise<void> readersGo, down2Go, down3Go;
    std::shared_future<void> readersStart = readersGo.get_future().share();
    auto down2Start = down2Go.get_future().share(), down3Start = down3Go.get_future().share();
    std::unique_ptr<TimedReader> server;
    std::atomic<double> down2SentAt{0};
    TcpServer far(
        [&](int fd) {
            server = std::make_unique<TimedReader>(
                fd, std::vector{up1.size(), up1.size() + up2.size()}, readersStart);
            sendAll(fd, down1);
            down2Start.wait();
            down2SentAt = MonotonicClock::now();
            sendAll(fd, down2);
            down3Start.wait();
            sendAll(fd, down3);
            shutdown(fd, SHUT_WR);
            server->thread.join();
        },
        4, farHost);
    auto shaper = makeShaper(NetworkConditions::unrestricted());
    SocketRelayed r(far.port(), shaper);
    TimedReader app(r.app, {down1.size(), down1.size() + down2.size()}, readersStart);
    std::thread upload1([&] { sendAll(r.app, up1); });

    // Both directions fill every buffer on the way and stop with bytes in their pipes.
    ASSERT_TRUE(eventually([&] {
        auto stats = shaper->stats(MonotonicClock::now());
        return stats.bytesUploaded > 0 && stats.bytesDownloaded > 0 && r.splicingBoth();
    }));
    sleepFor(0.2);
    EXPECT_LT(shaper->stats(MonotonicClock::now()).bytesUploaded, up1.size());
    NetworkConditions limited;
    limited.uploadKbps = limited.downloadKbps = 40000; // 5 MB/s
    shaper->update(ThrottleProfile{ConstantShape{limited}}, MonotonicClock::now());
    readersGo.set_value();
    upload1.join();
    ASSERT_TRUE(eventually([&] { return server && server->count >= up1.size(); }, 20));
    ASSERT_TRUE(eventually([&] { return app.count >= down1.size(); }, 20));

    // Shaped: 1 MiB each way takes its time at 5 MB/s (less the first slice, 250 kB).
    const double up2SentAt = MonotonicClock::now();
    sendAll(r.app, up2);
    down2Go.set_value();
    ASSERT_TRUE(eventually([&] { return server->reachedAt[1] > 0 && app.reachedAt[1] > 0; }, 20));
    EXPECT_GE(server->reachedAt[1] - up2SentAt, 0.1);
    EXPECT_GE(app.reachedAt[1] - down2SentAt, 0.1);
    EXPECT_FALSE(r.splicing(TrafficDirection::upload));
    EXPECT_FALSE(r.splicing(TrafficDirection::download));

    shaper->update(ThrottleProfile{ConstantShape{NetworkConditions::unrestricted()}},
                   MonotonicClock::now());
    sendAll(r.app, up3);
    down3Go.set_value();
    const std::size_t upTotal = up1.size() + up2.size() + up3.size();
    const std::size_t downTotal = down1.size() + down2.size() + down3.size();
    ASSERT_TRUE(eventually([&] { return server->count == upTotal && app.count == downTotal; }));
    EXPECT_TRUE(eventually([&] { return r.splicing(TrafficDirection::upload); }));
    shutdown(r.app, SHUT_WR);
    app.thread.join();
    ASSERT_TRUE(eventually([&] { return *r.closes > 0; }));
    EXPECT_TRUE(server->received == joined({&up1, &up2, &up3})) << server->received.size();
    EXPECT_TRUE(app.received == joined({&down1, &down2, &down3})) << app.received.size();
    auto records = r.log->connections(shaper->ruleID(), MonotonicClock::now());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytesUploaded, upTotal);
    EXPECT_EQ(records[0].bytesDownloaded, downTotal);
    EXPECT_EQ(records[0].outcome, "Closed");
    EXPECT_EQ(shaper->stats(MonotonicClock::now()).bytesUploaded, upTotal);
}

// A flow moving in the kernel is still cut by its rule: the app sees a reset.
TEST(TCPRelaySplice, ASplicingFlowIsCutWithAReset) {
    REQUIRE_NETWORK();
    TcpServer far([](int fd) { receiveToEnd(fd); }, 4, farHost);
    // The cut comes late enough that the flow has moved into the kernel by then, even on a
    // busy machine.
    auto shaper = makeShaper({}, FailureMode{FailureMode::DropConnections{3}});
    SocketRelayed r(far.port(), shaper);
    sendAll(r.app, pattern(1 << 20));
    ASSERT_TRUE(eventually([&] { return r.splicing(TrafficDirection::upload); }));
    ASSERT_TRUE(eventually([&] { return *r.closes > 0; }, 30));
    char byte;
    EXPECT_EQ(read(r.app, &byte, 1), -1);
    EXPECT_EQ(errno, ECONNRESET);
    auto records = r.log->connections(shaper->ruleID(), MonotonicClock::now());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytesUploaded, 1u << 20);
    EXPECT_TRUE(records[0].failed);
}
