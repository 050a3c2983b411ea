#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "TestNetwork.h"
#include "platform/TcpConnection.h"
#include "platform/UdpConnection.h"

using namespace tardigon;
using testnet::Inbox;
using testnet::Received;
using testnet::TcpServer;
using Kind = ConnectionState::Kind;

namespace {

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string text(const std::optional<Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

// A connection on its own queue with every state and receive collected.
struct Client {
    explicit Client(NetworkEndpoint endpoint) : connection(std::move(endpoint)) {
        connection.setStateHandler([this](const ConnectionState& s) { states.put(s); });
    }
    void start() { connection.start(queue); }
    void receive(size_t minimum = 1, size_t maximum = 65536) {
        connection.receive(
            minimum, maximum,
            [this](std::optional<Bytes> c, bool complete, std::optional<PlatformError> e) {
                EXPECT_TRUE(queue.isCurrent());
                received.put({std::move(c), complete, std::move(e)});
            });
    }
    ConnectionState waitForState(Kind kind) {
        for (size_t n = 1;; ++n) {
            auto all = states.waitFor(n);
            if (all.size() < n)
                return {Kind::setup, {}};
            if (all.back().kind == kind)
                return all.back();
        }
    }
    std::vector<Kind> kinds() {
        std::vector<Kind> result;
        for (auto& s : states.now())
            result.push_back(s.kind);
        return result;
    }

    SerialQueue queue{"test.tcp"};
    Inbox<ConnectionState> states;
    Inbox<Received> received;
    TcpConnection connection;
};

NetworkEndpoint loopback(std::uint16_t port) {
    return {"127.0.0.1", port};
}

} // namespace

TEST(TcpConnection, ConnectsByAddressOrNameAndExchangesBytes) {
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        TcpServer server([](int fd) {
            char buffer[5];
            if (read(fd, buffer, 5) == 5)
                testnet::writeAll(fd, "pong!");
        });
        Client client({host, server.port()});
        client.receive(5, 5); // issued before start: waits for ready
        client.start();
        auto ready = client.waitForState(Kind::ready);
        EXPECT_EQ(ready.kind, Kind::ready);
        EXPECT_EQ(client.connection.remoteEndpoint(), loopback(server.port()));
        std::promise<std::optional<PlatformError>> sent;
        client.connection.send(bytes("ping!"), [&](auto e) { sent.set_value(e); });
        EXPECT_EQ(sent.get_future().get(), std::nullopt);
        auto got = client.received.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(text(got[0].content), "pong!");
        EXPECT_FALSE(got[0].isComplete);
        EXPECT_EQ(client.kinds().front(), Kind::preparing);
    }
}

TEST(TcpConnection, RefusedConnectionFailsWithECONNREFUSEDAndFailsPendingWork) {
    Client client(loopback(testnet::closedPort()));
    client.receive();
    std::promise<std::optional<PlatformError>> sent;
    client.connection.send(bytes("x"), [&](auto e) { sent.set_value(e); });
    client.start();
    auto failed = client.waitForState(Kind::failed);
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->isPOSIX(ECONNREFUSED)) << failed.error->text;
    EXPECT_EQ(failed.error->text, "Connection refused");
    auto got = client.received.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, failed.error);
    EXPECT_EQ(sent.get_future().get(), failed.error);
    EXPECT_EQ(client.kinds(), (std::vector<Kind>{Kind::preparing, Kind::failed}));
}

TEST(TcpConnection, ResetByPeerFailsTheReceiveWithECONNRESET) {
    TcpServer server([](int fd) {
        char c;
        (void)read(fd, &c, 1);
        linger hard{1, 0}; // closing now sends a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
    Client client(loopback(server.port()));
    client.start();
    client.connection.send(bytes("x"));
    client.receive();
    auto got = client.received.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].error);
    EXPECT_TRUE(got[0].error->isPOSIX(ECONNRESET)) << got[0].error->text;
    auto failed = client.waitForState(Kind::failed);
    EXPECT_EQ(failed.error, got[0].error);
}

TEST(TcpConnection, HalfCloseFromOurSideLetsThePeerAnswer) {
    TcpServer server([](int fd) {
        std::string request = testnet::readAll(fd); // until our final send
        testnet::writeAll(fd, "got " + request);
    });
    Client client(loopback(server.port()));
    client.start();
    client.connection.send(bytes("one,"));
    client.connection.sendFinal(bytes("two"));
    std::promise<std::optional<PlatformError>> late;
    client.connection.send(bytes("late"), [&](auto e) { late.set_value(e); });
    // Reads until the peer's end: "got one,two" then the end of stream, then ends again.
    std::string all;
    for (;;) {
        client.receive();
        auto got = client.received.waitFor(client.received.now().size() + 1);
        auto last = got.back();
        ASSERT_FALSE(last.error);
        if (last.content)
            all += text(last.content);
        if (last.isComplete)
            break;
    }
    EXPECT_EQ(all, "got one,two");
    auto lateError = late.get_future().get();
    ASSERT_TRUE(lateError);
    EXPECT_TRUE(lateError->isPOSIX(EPIPE));
    client.receive();
    auto again = client.received.waitFor(client.received.now().size() + 1).back();
    EXPECT_TRUE(again.isComplete);
    EXPECT_FALSE(again.content);
}

TEST(TcpConnection, HalfCloseFromThePeerStillCarriesOurBytes) {
    std::promise<std::string> serverGot;
    TcpServer server([&](int fd) {
        testnet::writeAll(fd, "bye");
        shutdown(fd, SHUT_WR);
        serverGot.set_value(testnet::readAll(fd));
    });
    Client client(loopback(server.port()));
    client.start();
    std::string all;
    bool complete = false;
    while (!complete) {
        client.receive();
        auto last = client.received.waitFor(client.received.now().size() + 1).back();
        ASSERT_FALSE(last.error);
        all += last.content ? text(last.content) : "";
        complete = last.isComplete;
    }
    EXPECT_EQ(all, "bye");
    client.connection.sendFinal(bytes("still here"));
    EXPECT_EQ(serverGot.get_future().get(), "still here");
    EXPECT_NE(client.connection.state().kind, Kind::failed);
}

namespace {
// The sockets of this network namespace in SYN-SENT towards 127.0.0.1:`port` (/proc/net/tcp).
std::size_t synSentTo(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        count += peer == remote && state == "02";
    }
    return count;
}
} // namespace

TEST(TcpConnection, CancelWhileConnectingReportsCancelledAndNeverReady) {
    // A listener whose accept queue is full drops further handshakes: connecting hangs.
    TcpServer server(nullptr, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(server.port());
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // The first filler takes the queue's one place once its handshake completes.
    pollfd filled{fillers[0], POLLOUT, 0};
    ASSERT_EQ(poll(&filled, 1, 10000), 1);
    // The client's handshake is on its way (and will hang) once the kernel has one more socket in
    // SYN-SENT towards the server than the fillers left there (counted before it starts: its own
    // SYN may leave at once).
    std::size_t fillersWaiting = synSentTo(server.port());
    Client client(loopback(server.port()));
    client.receive();
    client.start();
    client.states.waitFor(1);
    ASSERT_TRUE(testnet::eventually([&] { return synSentTo(server.port()) > fillersWaiting; }));
    EXPECT_EQ(client.connection.state().kind, Kind::preparing);
    client.connection.cancel();
    auto cancelled = client.waitForState(Kind::cancelled);
    EXPECT_EQ(cancelled.kind, Kind::cancelled);
    EXPECT_EQ(client.kinds(), (std::vector<Kind>{Kind::preparing, Kind::cancelled}));
    auto got = client.received.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].error && got[0].error->isPOSIX(ECANCELED));
    for (int fd : fillers)
        close(fd);
}

TEST(TcpConnection, CancelBeforeStartNeverConnects) {
    TcpServer server(nullptr);
    Client client(loopback(server.port()));
    client.receive();
    client.connection.cancel();
    client.start();
    EXPECT_EQ(client.waitForState(Kind::cancelled).kind, Kind::cancelled);
    EXPECT_EQ(client.kinds(), std::vector<Kind>{Kind::cancelled});
    auto got = client.received.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].error && got[0].error->isPOSIX(ECANCELED));
}

TEST(TcpConnection, ServerThatNeverAnswersLeavesTheReceivePendingUntilCancel) {
    std::promise<void> release;
    auto released = release.get_future().share();
    TcpServer server([released](int) { released.wait(); });
    Client client(loopback(server.port()));
    client.start();
    client.waitForState(Kind::ready);
    client.receive();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.received.now().empty());
    client.connection.setStateHandler(nullptr); // as a relay does before cancelling
    client.connection.cancel();
    auto got = client.received.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].error && got[0].error->isPOSIX(ECANCELED));
    std::promise<std::optional<PlatformError>> after;
    client.connection.send(bytes("x"), [&](auto e) { after.set_value(e); });
    auto afterError = after.get_future().get();
    EXPECT_TRUE(afterError && afterError->isPOSIX(ECANCELED));
    EXPECT_EQ(client.connection.state().kind, Kind::cancelled);
    EXPECT_EQ(client.kinds(), (std::vector<Kind>{Kind::preparing, Kind::ready}));
    release.set_value();
}

TEST(TcpConnection, CallsOnItsOwnQueueReportNothingInsideTheCall) {
    // A call made on the connection's queue runs at once; what it reports still waits until the
    // call has returned, as the caller may be half-way through a step of its own.
    std::promise<std::string> serverGot;
    TcpServer server([&](int fd) {
        shutdown(fd, SHUT_WR); // the peer has finished before anything is asked
        serverGot.set_value(testnet::readAll(fd));
    });
    Client client(loopback(server.port()));
    client.start();
    client.waitForState(Kind::ready);
    client.receive();
    ASSERT_TRUE(client.received.waitFor(1).at(0).isComplete);

    Inbox<std::string> reports;
    bool inside = false; // on the queue only
    auto note = [&](const std::string& what) {
        reports.put(inside ? what + " inside the call" : what);
    };
    auto receive = [&] {
        client.connection.receive(1, 10, [&](auto, bool complete, auto error) {
            note(complete && !error ? "end" : "receive?");
        });
    };
    client.connection.setStateHandler([&](const ConnectionState& state) {
        if (state.kind == Kind::cancelled)
            note("cancelled");
    });
    client.queue.sync([&] {
        inside = true;
        receive();
        client.connection.sendFinal({}, [&](auto error) { note(error ? "final?" : "final"); });
        client.connection.send(bytes("late"), [&](auto error) {
            note(error && error->isPOSIX(EPIPE) ? "EPIPE" : "late?");
        });
        inside = false;
    });
    ASSERT_EQ(reports.waitFor(3).size(), 3u);
    client.queue.sync([&] {
        inside = true;
        receive();
        client.connection.cancel();
        inside = false;
    });
    EXPECT_EQ(reports.waitFor(5),
              (std::vector<std::string>{"end", "final", "EPIPE", "end", "cancelled"}));
    EXPECT_EQ(serverGot.get_future().get(), "");
}

TEST(TcpConnection, DestroyingTheConnectionClosesItWithoutReporting) {
    std::promise<std::string> serverGot;
    TcpServer server([&](int fd) { serverGot.set_value(testnet::readAll(fd)); });
    Inbox<Received> received;
    {
        Client client(loopback(server.port()));
        client.start();
        client.waitForState(Kind::ready);
        client.connection.receive(1, 10, [&](auto c, bool done, auto e) {
            received.put({c, done, e});
        });
        client.connection.send(bytes("last words"));
        client.queue.sync([] {});
    }
    EXPECT_EQ(serverGot.get_future().get(), "last words");
    EXPECT_EQ(received.waitFor(1).size(), 1u); // the pending receive ends as cancelled
}

// One gigabyte out and back through one connection: an echo peer, several sends in flight,
// receives of at most 64 KiB, and a checksum of each side.
TEST(TcpConnection, OneGigabyteThroughOneConnectionArrivesIntact) {
    constexpr std::uint64_t total = 1ull << 30;
    constexpr size_t chunk = 65536;
    TcpServer server([](int fd) {
        std::vector<char> buffer(1 << 18);
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0)
            testnet::writeAll(fd, std::string(buffer.data(), static_cast<size_t>(n)));
        shutdown(fd, SHUT_WR);
    });
    SerialQueue queue("test.gigabyte");
    TcpConnection connection(loopback(server.port()));
    struct Progress {
        std::uint64_t sent = 0, received = 0;
        std::uint64_t sentSum = 1469598103934665603ull, receivedSum = 1469598103934665603ull;
        std::uint64_t pattern = 88172645463325252ull;
        int inFlight = 0;
        std::optional<PlatformError> error;
        bool complete = false;
    } p; // touched only on the queue
    std::promise<void> done;
    auto fnv = [](std::uint64_t hash, const std::uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ data[i]) * 1099511628211ull;
        return hash;
    };
    std::function<void()> sendMore = [&] {
        while (p.inFlight < 8 && p.sent < total) {
            Bytes block(chunk);
            for (size_t i = 0; i < chunk; i += 8) {
                p.pattern ^= p.pattern << 13, p.pattern ^= p.pattern >> 7,
                    p.pattern ^= p.pattern << 17;
                std::memcpy(block.data() + i, &p.pattern, 8);
            }
            p.sentSum = fnv(p.sentSum, block.data(), block.size());
            p.sent += chunk;
            ++p.inFlight;
            auto completion = [&](std::optional<PlatformError> e) {
                --p.inFlight;
                if (e)
                    p.error = e;
                sendMore();
            };
            if (p.sent == total)
                connection.sendFinal(std::move(block), completion);
            else
                connection.send(std::move(block), completion);
        }
    };
    std::function<void()> receiveMore = [&] {
        connection.receive(1, chunk, [&](std::optional<Bytes> c, bool complete, auto e) {
            if (c) {
                p.receivedSum = fnv(p.receivedSum, c->data(), c->size());
                p.received += c->size();
            }
            if (e)
                p.error = e;
            if (complete || e) {
                p.complete = complete;
                return done.set_value();
            }
            receiveMore();
        });
    };
    queue.sync([&] {
        connection.start(queue);
        sendMore();
        receiveMore();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::minutes(5)), std::future_status::ready);
    queue.sync([&] {
        EXPECT_FALSE(p.error) << p.error->text;
        EXPECT_TRUE(p.complete);
        EXPECT_EQ(p.received, total);
        EXPECT_EQ(p.receivedSum, p.sentSum);
    });
}

// Connections that cannot leave the machine, inside a network namespace of their own.
TEST(TcpConnection, NoRouteAndUnknownNamesFailInAnEmptyNetworkNamespace) {
    std::string output;
    int status = testnet::runInNewNetworkNamespace("InNetworkNamespace.*", output);
    if (status < 0)
        GTEST_SKIP() << "needs root to create a network namespace";
    EXPECT_EQ(status, 0) << output;
}

TEST(InNetworkNamespace, ConnectionsWithoutRouteFailWithENETUNREACH) {
    if (!testnet::inTestNamespace())
        GTEST_SKIP() << "runs inside the namespace test above";
    ThreadPool pool(1);
    struct Case {
        std::string host;
        std::string domain;
        std::int64_t code;
    } cases[] = {{"10.20.30.40", std::string(posixErrorDomain), ENETUNREACH},
                 {"127.0.0.1", std::string(posixErrorDomain), ENETUNREACH}, // loopback is down
                 {"no-such-host.invalid", std::string(nameResolutionErrorDomain), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        SerialQueue queue("test.unreachable", pool);
        TcpConnection connection({c.host, 80});
        std::promise<ConnectionState> failed;
        connection.setStateHandler([&](const ConnectionState& s) {
            if (s.kind == Kind::failed || s.kind == Kind::ready)
                failed.set_value(s);
        });
        connection.start(queue);
        auto state = failed.get_future().get();
        ASSERT_EQ(state.kind, Kind::failed);
        EXPECT_EQ(state.error->domain, c.domain) << state.error->text;
        if (c.code) {
            EXPECT_EQ(state.error->code, c.code) << state.error->text;
        }
        connection.setStateHandler(nullptr);
    }
    // A UDP destination without a route fails too, so that its relay forgets it.
    SerialQueue queue("test.unreachable.udp", pool);
    UdpConnection udp({"10.20.30.40", 53});
    std::promise<ConnectionState> udpOutcome;
    udp.setStateHandler([&](const ConnectionState& s) {
        if (s.kind == Kind::failed || s.kind == Kind::ready)
            udpOutcome.set_value(s);
    });
    udp.start(queue);
    auto state = udpOutcome.get_future().get();
    ASSERT_EQ(state.kind, Kind::failed);
    EXPECT_TRUE(state.error->isPOSIX(ENETUNREACH)) << state.error->text;
    udp.setStateHandler(nullptr);
}

TEST(InNetworkNamespace, OutgoingSocketsCarryTheProcessMark) {
    if (!testnet::inTestNamespace())
        GTEST_SKIP() << "runs inside the namespace test above";
    // Marked packets are routed nowhere (the rule comes before the local table's): only a
    // marked socket fails to reach the listener.
    ASSERT_EQ(std::system("ip link set lo up && ip rule add pref 10 fwmark 0x2a unreachable && "
                          "ip rule del pref 0 && ip rule add pref 100 lookup local"),
              0);
    ThreadPool pool(1);
    TcpServer server(nullptr);
    for (std::optional<std::uint32_t> mark :
         {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{42}}) {
        setOutgoingSocketMark(mark);
        EXPECT_EQ(outgoingSocketMark(), mark);
        SerialQueue queue("test.mark", pool);
        TcpConnection connection(loopback(server.port()));
        std::promise<ConnectionState> outcome;
        connection.setStateHandler([&](const ConnectionState& s) {
            if (s.kind == Kind::failed || s.kind == Kind::ready)
                outcome.set_value(s);
        });
        connection.start(queue);
        auto state = outcome.get_future().get();
        connection.setStateHandler(nullptr);
        if (mark) {
            ASSERT_EQ(state.kind, Kind::failed);
            EXPECT_TRUE(state.error->isPOSIX(ENETUNREACH)) << state.error->text;
        } else {
            EXPECT_EQ(state.kind, Kind::ready);
        }
    }
    setOutgoingSocketMark(std::nullopt);
}
