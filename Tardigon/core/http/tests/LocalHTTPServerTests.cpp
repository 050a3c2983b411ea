#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "HTTPTestSupport.h"
#include "core/http/LocalHTTPServer.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

// A server on an ephemeral port whose handler answers at once with what it received, unless
// the test swaps in its own handler.
struct EchoServer {
    explicit EchoServer(LocalHTTPServer::Limits limits = {},
                        LocalHTTPServer::Handler custom = nullptr)
        : server(
              0, "test.http",
              [this, custom](LocalHTTPServer::Request request, LocalHTTPServer::Respond respond) {
                  ++calls;
                  if (custom)
                      return custom(std::move(request), std::move(respond));
                  respond({200, Json{{"method", request.method},
                                     {"target", request.target},
                                     {"body", request.body}}});
              },
              limits) {
        server.start();
    }

    std::string url(std::string_view path = "/") const {
        return cat("http://127.0.0.1:", std::to_string(server.port()), path);
    }

    std::atomic<int> calls{0};
    LocalHTTPServer server;
};

std::string shellQuoted(const std::string& text) {
    return "'" + text + "'";
}

} // namespace

TEST(LocalHTTPServer, StartListensBeforeReturningAndATakenPortIsReported) {
    EchoServer first;
    ASSERT_NE(first.server.port(), 0);
    int fd = connectTo(first.server.port());
    ASSERT_GE(fd, 0) << "listening as soon as start() returned";
    close(fd);

    LocalHTTPServer second(first.server.port(), "test.http.second",
                           [](LocalHTTPServer::Request, LocalHTTPServer::Respond) {});
    try {
        second.start();
        FAIL() << "a taken port must make start() throw";
    } catch (const LocalHTTPServer::StartError& error) {
        EXPECT_STREQ(error.what(), "Address already in use");
        EXPECT_TRUE(error.platformError().isPOSIX(EADDRINUSE));
    }
    EXPECT_FALSE(second.isListening());
}

TEST(LocalHTTPServer, StopReleasesThePortAndStartBindsItAgain) {
    std::uint16_t port = 0;
    {
        EchoServer probe; // finds a free port
        port = probe.server.port();
        probe.server.stop();
        EXPECT_FALSE(probe.server.isListening());
        EXPECT_LT(connectTo(port), 0);
    }
    LocalHTTPServer fixed(port, "test.http.fixed",
                          [](LocalHTTPServer::Request request, LocalHTTPServer::Respond respond) {
                              respond({200, Json{{"target", request.target}}});
                          });
    fixed.start();
    fixed.stop();
    fixed.start();
    EXPECT_EQ(fixed.port(), port);
    auto result = run(cat("curl -s http://127.0.0.1:", std::to_string(port), "/again"));
    EXPECT_NE(result.output.find("\"/again\""), std::string::npos) << result.output;
}

TEST(LocalHTTPServer, CurlGetsTheReplyWithItsHeadersInOrder) {
    EchoServer echo;
    auto result = run(cat("curl -sv --data-binary 'a=1&b=2' ", shellQuoted(echo.url("/path?q=1"))));
    ASSERT_EQ(result.status, 0) << result.output;
    const auto& out = result.output;
    auto status = out.find("< HTTP/1.1 200 OK");
    auto type = out.find("< Content-Type: application/json");
    auto length = out.find("< Content-Length: ");
    auto connection = out.find("< Connection: close");
    ASSERT_NE(status, std::string::npos) << out;
    ASSERT_NE(type, std::string::npos) << out;
    ASSERT_NE(length, std::string::npos) << out;
    ASSERT_NE(connection, std::string::npos) << out;
    EXPECT_LT(status, type);
    EXPECT_LT(type, length);
    EXPECT_LT(length, connection);
    EXPECT_NE(out.find("\"body\": \"a=1&b=2\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"method\": \"POST\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"target\": \"/path?q=1\""), std::string::npos) << out;
}

TEST(LocalHTTPServer, ForeignHostsOriginsAndChunkedBodiesNeverReachTheHandler) {
    EchoServer echo;
    std::string port = std::to_string(echo.server.port());
    struct Case {
        std::string options;
        std::string status;
    };
    const Case cases[] = {
        {"-H 'Host: evil.test:" + port + "'", "403"},
        {"-H 'Host: 127.0.0.1:1'", "403"},
        {"-H 'Origin: http://evil.test'", "403"},
        {"-H 'Transfer-Encoding: chunked' --data-binary 'secret'", "400"},
        {"-H 'Host: localhost:" + port + "'", "200"},
    };
    for (const auto& c : cases) {
        auto result = run("curl -s -o /dev/null -w '%{http_code}' " + c.options + " " +
                          shellQuoted(echo.url("/config")));
        EXPECT_EQ(result.output, c.status) << c.options;
    }
    EXPECT_EQ(echo.calls, 1);

    // A request target that is not a path.
    int fd = connectTo(echo.server.port());
    sendAll(fd, "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto received = readUntilClosed(fd);
    close(fd);
    EXPECT_TRUE(received.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << received.bytes;
    EXPECT_EQ(echo.calls, 1);
}

TEST(LocalHTTPServer, PythonRequestSentInPiecesIsHandledOnce) {
    EchoServer echo;
    std::string script = R"(
import http.client, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.putrequest("POST", "/split")
c.putheader("Content-Length", "10")
c.endheaders()
for piece in (b"01234", b"56", b"789"):
    time.sleep(0.05)
    c.send(piece)
r = c.getresponse()
print(r.status, r.reason, r.getheader("Connection"))
print(r.read().decode())
)";
    auto result =
        run(cat("python3 -c ", shellQuoted(script), " ", std::to_string(echo.server.port())));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(result.output.starts_with("200 OK close\n")) << result.output;
    EXPECT_NE(result.output.find("\"body\": \"0123456789\""), std::string::npos) << result.output;
    EXPECT_EQ(echo.calls, 1);
}

TEST(LocalHTTPServer, HalfRequestsGetNoReplyAndDripsAreAnswered) {
    EchoServer echo({.requestTimeout = 0.3});
    // The peer gives up before the blank line.
    int half = connectTo(echo.server.port());
    sendAll(half, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    shutdown(half, SHUT_WR);
    auto closedByPeer = readUntilClosed(half);
    close(half);
    EXPECT_TRUE(closedByPeer.ended);
    EXPECT_EQ(closedByPeer.bytes, "");

    // The peer stalls inside the body: closed without a reply once the request time is up.
    int stalled = connectTo(echo.server.port());
    sendAll(stalled, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nab");
    auto timedOut = readUntilClosed(stalled);
    close(stalled);
    EXPECT_TRUE(timedOut.ended);
    EXPECT_EQ(timedOut.bytes, "");

    // A drip of single bytes that ends in time is answered.
    EchoServer patient;
    int drip = connectTo(patient.server.port());
    std::string request = "POST /drip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nxyz";
    for (char c : request) {
        sendAll(drip, std::string(1, c));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto answered = readUntilClosed(drip);
    close(drip);
    EXPECT_TRUE(answered.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << answered.bytes;
    EXPECT_NE(answered.bytes.find("\"body\": \"xyz\""), std::string::npos);
    EXPECT_EQ(echo.calls + patient.calls, 1);
}

TEST(LocalHTTPServer, BadContentLengthOrOversizedHeadClosesWithoutReply) {
    EchoServer echo;
    const std::string requests[] = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18446744073709551617\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194305\r\n\r\n",
        cat("GET / HTTP/1.1\r\nX: ", std::string(70000, 'a'), "\r\n\r\n"),
    };
    for (const auto& request : requests) {
        int fd = connectTo(echo.server.port());
        sendAll(fd, request);
        auto received = readUntilClosed(fd);
        close(fd);
        EXPECT_TRUE(received.ended);
        EXPECT_EQ(received.bytes, "") << request.substr(0, 80);
    }
    EXPECT_EQ(echo.calls, 0);
}

TEST(LocalHTTPServer, OnlyTheFirstReplyCountsAndASilentHandlerIsCutOff) {
    std::vector<LocalHTTPServer::Respond> kept;
    std::mutex keptMutex;
    EchoServer echo({.handlerTimeout = 0.3},
                    [&](LocalHTTPServer::Request request, LocalHTTPServer::Respond respond) {
                        if (request.target == "/twice") {
                            // From other threads, as a handler hopping to the main queue would.
                            std::thread([respond] {
                                respond({200, Json{{"first", true}}});
                                respond({500, Json{{"second", true}}});
                            }).join();
                            return;
                        }
                        std::lock_guard lock(keptMutex);
                        kept.push_back(std::move(respond)); // never called
                    });
    int twice = connectTo(echo.server.port());
    sendAll(twice, "GET /twice HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto once = readUntilClosed(twice);
    close(twice);
    EXPECT_TRUE(once.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << once.bytes;
    EXPECT_EQ(once.bytes.find("second"), std::string::npos);
    EXPECT_EQ(once.bytes.find("HTTP/1.1", 1), std::string::npos);

    int silent = connectTo(echo.server.port());
    sendAll(silent, "GET /silent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto cutOff = readUntilClosed(silent);
    close(silent);
    EXPECT_TRUE(cutOff.ended);
    EXPECT_EQ(cutOff.bytes, "");
    // A reply after the cut-off goes nowhere and breaks nothing.
    std::lock_guard lock(keptMutex);
    ASSERT_EQ(kept.size(), 1u);
    kept[0]({200, Json::object()});
}

TEST(LocalHTTPServer, ConnectionsBeyondSixtyFourAreClosedAtOnce) {
    EchoServer echo({.requestTimeout = 600});
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        int fd = connectTo(echo.server.port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    auto isClosed = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        return poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_PEEK) <= 0;
    };
    auto closedCount = [&] {
        int n = 0;
        for (int fd : idle)
            n += isClosed(fd);
        return n;
    };
    ASSERT_TRUE(eventually([&] { return closedCount() == 136; })) << closedCount();
    for (int i = 0; i < 64; ++i)
        EXPECT_FALSE(isClosed(idle[i])) << i;

    // Full: a curl is turned away, until idle clients go away and free their places.
    auto refused = run(cat("curl -s -o /dev/null -w '%{http_code}' ", shellQuoted(echo.url())));
    EXPECT_EQ(refused.output, "000");
    for (int i = 0; i < 10; ++i)
        close(idle[i]);
    bool answered = eventually([&] {
        return run(cat("curl -s -o /dev/null -w '%{http_code}' ", shellQuoted(echo.url())))
                   .output == "200";
    });
    EXPECT_TRUE(answered);
    for (std::size_t i = 10; i < idle.size(); ++i)
        close(idle[i]);
}

TEST(LocalHTTPServer, IdleSocketsTimeOutSoACurlStillGetsItsAnswer) {
    EchoServer echo({.requestTimeout = 0.5});
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i)
        idle.push_back(connectTo(echo.server.port()));
    // curl retries while the places are taken; the idle ones are dropped after the request time.
    auto result = run("curl -s --retry 20 --retry-all-errors --retry-delay 1 -o /dev/null "
                      "-w '%{http_code}' " +
                      shellQuoted(echo.url()));
    EXPECT_EQ(result.output, "200");
    for (int fd : idle)
        close(fd);
}

TEST(LocalHTTPServer, PeersOfAnotherUserAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as uid 65534";
    EchoServer echo;
    auto other = run("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null "
                     "-w '%{http_code}' " +
                     shellQuoted(echo.url()));
    EXPECT_EQ(other.output, "000");
    EXPECT_NE(other.status, 0);
    EXPECT_EQ(echo.calls, 0);
    auto same = run(cat("curl -s -o /dev/null -w '%{http_code}' ", shellQuoted(echo.url())));
    EXPECT_EQ(same.output, "200");
    EXPECT_EQ(echo.calls, 1);
}

TEST(LocalHTTPServer, DestroyingTheServerClosesItsConnections) {
    auto echo = std::make_unique<EchoServer>();
    int fd = connectTo(echo->server.port());
    sendAll(fd, "GET / HTTP/1.1\r\n");
    echo.reset();
    auto received = readUntilClosed(fd);
    close(fd);
    EXPECT_TRUE(received.ended);
}

// The listening socket and every accepted one are close-on-exec, so that no program started from
// this process keeps the port or a client's connection.
TEST(LocalHTTPServer, ItsSocketsAreCloseOnExec) {
    EchoServer echo;
    int client = connectTo(echo.server.port());
    ASSERT_GE(client, 0);
    fcntl(client, F_SETFD, FD_CLOEXEC);
    // Half a head: the server holds the connection open while it waits for the rest.
    std::string request = "GET / HTTP/1.1\r\n";
    ASSERT_EQ(write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto sockets = [] {
        std::vector<int> fds;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            auto target = std::filesystem::read_symlink(entry.path(), error);
            if (!error && target.string().starts_with("socket:"))
                fds.push_back(std::stoi(entry.path().filename().string()));
        }
        return fds;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sockets().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto fds = sockets();
    EXPECT_GE(fds.size(), 3u) << "listener, accepted connection and client";
    for (int fd : fds)
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    close(client);
}
