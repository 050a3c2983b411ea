#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "HTTPTestSupport.h"
#include "core/http/LocalHTTPServer.h"

using namespace tardigon;
using namespace tardigon::testing;

TEST(LocalHTTPServerConcurrency, RepliesRacingFromOtherThreadsAnswerEachRequestOnce) {
    LocalHTTPServer server(0, "test.http.race",
                           [](LocalHTTPServer::Request request, LocalHTTPServer::Respond respond) {
                               // Two threads race to answer; only one reply may go out.
                               std::thread a([respond, target = request.target] {
                                   respond({200, Json{{"target", target}}});
                               });
                               std::thread b([respond] { respond({500, Json::object()}); });
                               a.detach();
                               b.detach();
                           });
    server.start();
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 10; ++i) {
                int fd = connectTo(server.port());
                std::string target = cat("/", std::to_string(c), "-", std::to_string(i));
                sendAll(fd, cat("GET ", target, " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
                auto received = readUntilClosed(fd);
                close(fd);
                bool one = received.bytes.find("HTTP/1.1", 1) == std::string::npos;
                bool answered = (received.bytes.starts_with("HTTP/1.1 200 OK") &&
                                 received.bytes.find("\"" + target + "\"") != std::string::npos) ||
                                received.bytes.starts_with("HTTP/1.1 500 Error");
                (one && answered ? ok : failed)++;
            }
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(ok, 40);
    EXPECT_EQ(failed, 0);
}

TEST(LocalHTTPServerConcurrency, RepliesAfterTheServerIsGoneDoNothing) {
    std::mutex mutex;
    std::vector<LocalHTTPServer::Respond> pending;
    auto server = std::make_unique<LocalHTTPServer>(
        0, "test.http.gone", [&](LocalHTTPServer::Request, LocalHTTPServer::Respond respond) {
            std::lock_guard lock(mutex);
            pending.push_back(std::move(respond));
        });
    server->start();
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(connectTo(server->port()));
        sendAll(fds.back(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return pending.size() == 5;
    }));
    std::thread replier([&] {
        std::lock_guard lock(mutex);
        for (auto& respond : pending)
            respond({200, Json::object()});
    });
    server.reset();
    replier.join();
    for (int fd : fds) {
        auto received = readUntilClosed(fd);
        EXPECT_TRUE(received.ended);
        close(fd);
    }
}
