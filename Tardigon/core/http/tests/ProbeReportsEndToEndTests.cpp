// The probe library preloaded into the real curl, reporting to the real probe server and request
// log over loopback: what a monitored app's requests go through on their way to the inspector.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "HTTPTestSupport.h"
#include "core/http/ProbeServer.h"
#include "platform/SerialQueue.h"
#include "requests/EventBounds.h"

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
            const auto events = log.sharedEvents();
            for (const auto& event : *events)
                if (event->bundleID == "curl" && event->isFinished() && event->status == 200)
                    urls.insert(event->url);
            return urls;
        });
    };
    EXPECT_TRUE(eventually([&] { return finishedURLs().size() == requests; }, 120))
        << finishedURLs().size() << " of " << requests << " requests reached the log";
    // Each event keeps the smallest of its header fields up to its bound, and says it was cut;
    // over its budget the log slims the oldest events further. The last one recorded keeps what
    // arrived; which one that is depends on how the reports arrived, so any such one will do.
    auto cut = main.sync([&] {
        std::size_t count = 0;
        const auto events = log.sharedEvents();
        for (const auto& event : *events) {
            std::size_t headerBytes = 0;
            if (event->responseHeaders)
                for (const auto& [name, value] : *event->responseHeaders)
                    headerBytes += name.size() + value.size();
            EXPECT_LE(headerBytes, EventBounds::headerBytes);
            count += headerBytes > EventBounds::headerBytes - 8100 &&
                             event->cutNote.value_or("").starts_with(
                                 "Cut to fit the log: the response headers (27")
                         ? 1
                         : 0;
        }
        return count;
    });
    EXPECT_GE(cut, 1u) << "no request kept its headers up to the bound, saying so";
}

#ifdef PROBE_CLIENT
// One request with a 1.5 MB URL once cut a libcurl client's 302 kept requests to 2: it cost more
// than its app's whole budget. Cut to its bound on arrival, it leaves the others in place.
TEST(ProbeReportsEndToEnd, OneLongURLLeavesTheAppsEarlierRequests) {
    SerialQueue main("test.main");
    RequestLog log;
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [main](std::function<void()> work) { main.async(std::move(work)); },
                      {.port = 0});
    probe.start();
    ASSERT_NE(probe.server(), nullptr);
    BigHeadServer site(0);
    // URLs of 6 KB, within their bound: 301 such requests take most of the app's budget.
    const std::string origin =
        cat("http://127.0.0.1:", std::to_string(site.port()), "/p?", std::string(6000, 'p'));

    // One libcurl app: 301 requests, then one with a URL of 1.5 MB (no command line takes it,
    // and libcurl may not send it: the probe reports it either way).
    auto client = run(cat("LD_PRELOAD=", PROBE_LIBRARY,
                          " ZR_PROBE_PORT=", std::to_string(probe.server()->port()), " ",
                          PROBE_CLIENT, " long ", origin, " 301 1500000"));
    ASSERT_EQ(client.status, 0) << client.output.substr(
        client.output.size() - std::min<std::size_t>(client.output.size(), 600));

    struct Kept {
        std::size_t finished = 0;
        std::optional<RequestEvent> longOne;
    };
    auto kept = [&] {
        return main.sync([&] {
            Kept out;
            const auto events = log.sharedEvents();
            for (const auto& event : *events) {
                if (event->url.starts_with(origin + "/long?"))
                    out.longOne = *event;
                else if (event->isFinished() && event->status == 200)
                    ++out.finished;
            }
            return out;
        });
    };
    EXPECT_TRUE(eventually(
        [&] {
            auto now = kept();
            return now.finished == 301 && now.longOne && now.longOne->isFinished();
        },
        120))
        << kept().finished << " of the 301 earlier requests kept";
    auto longOne = kept().longOne;
    ASSERT_TRUE(longOne);
    EXPECT_EQ(longOne->url.size(), EventBounds::urlBytes);
    EXPECT_TRUE(longOne->url.starts_with(origin + "/long?q=uuu")) << longOne->url.substr(0, 80);
    EXPECT_EQ(longOne->cutNote, "Cut to fit the log: the URL (1.4 MB)");
}
#endif
