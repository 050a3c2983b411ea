// The probe library preloaded into the real curl, reporting to the real probe server and request
// log over loopback: what a monitored app's requests go through on their way to the inspector.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "HTTPTestSupport.h"
#include "core/http/ProbeServer.h"
#include "platform/SerialQueue.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

// An app's server whose every answer carries `headerBytes` of header fields, over keep-alive
// connections, one at a time: what curl fetches.
class BigHeadServer {
public:
    explicit BigHeadServer(std::size_t headerBytes) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        answer_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n";
        for (std::size_t i = 0; answer_.size() < headerBytes; ++i)
            answer_ += cat("X-Padding-", std::to_string(i), ": ", std::string(8000, 'h'), "\r\n");
        answer_ += "\r\nok";
        thread_ = std::thread([this] { serve(); });
    }
    ~BigHeadServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stopping_) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::string received;
            char buffer[16384];
            for (;;) {
                std::size_t end = received.find("\r\n\r\n");
                if (end != std::string::npos) {
                    received.erase(0, end + 4);
                    sendAll(fd, answer_);
                    continue;
                }
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            close(fd);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::string answer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

TEST(ProbeReportsEndToEnd, EveryRequestOfABurstWithLargeHeadersReachesTheLog) {
    SerialQueue main("test.main");
    RequestLog log;
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [main](std::function<void()> work) { main.async(std::move(work)); },
                      {.port = 0});
    probe.start();
    ASSERT_NE(probe.server(), nullptr);
    constexpr int requests = 300;
    BigHeadServer site(270 * 1024);

    // One curl, 300 requests in a row: far more than one report may carry.
    auto curl = run(cat("{ LD_PRELOAD=", PROBE_LIBRARY,
                        " ZR_PROBE_PORT=", std::to_string(probe.server()->port()),
                        " curl -sS --fail 'http://127.0.0.1:", std::to_string(site.port()),
                        "/item[1-", std::to_string(requests), "]' > /dev/null; }"));
    ASSERT_EQ(curl.status, 0) << curl.output;

    auto finishedURLs = [&] {
        return main.sync([&] {
            std::set<std::string> urls;
            for (const auto& event : *log.sharedEvents())
                if (event->bundleID == "curl" && event->isFinished() && event->status == 200)
                    urls.insert(event->url);
            return urls;
        });
    };
    EXPECT_TRUE(eventually([&] { return finishedURLs().size() == requests; }, 120))
        << finishedURLs().size() << " of " << requests << " requests reached the log";
    // Over its budget the log slims the oldest events first; the last one recorded stays whole.
    // Which one that is depends on how the reports arrived, so any whole one will do.
    auto whole = main.sync([&] {
        std::size_t count = 0;
        for (const auto& event : *log.sharedEvents()) {
            std::size_t headerBytes = 0;
            if (event->responseHeaders)
                for (const auto& [name, value] : *event->responseHeaders)
                    headerBytes += name.size() + value.size();
            count += headerBytes > 260'000u ? 1 : 0;
        }
        return count;
    });
    EXPECT_GE(whole, 1u) << "no request kept its headers whole";
}
