#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "platform/SerialQueue.h"
#include "platform/ThreadPool.h"
#include "platform/linux/LinuxTcpFlow.h"
#include "platform/tests/TestNetwork.h"

using namespace tardigon;
using testnet::Inbox;

namespace {

// A caught flow on a one-thread pool, and a queue of the same thread to call it from, as a
// relay does. `app` is the app's end of the connection.
struct FlowOnOneThread {
    ThreadPool pool{1};
    SerialQueue caller{"test.flow.caller", pool};
    std::shared_ptr<detail::LinuxTcpFlow> flow;
    int app = -1;

    FlowOnOneThread() {
        auto [accepted, appEnd] = testnet::connectedLoopbackPair();
        app = appEnd;
        flow = caller.sync([&, accepted = accepted] {
            auto& context = *pool.currentContext();
            return std::make_shared<detail::LinuxTcpFlow>(
                asio::ip::tcp::socket(context, asio::ip::tcp::v4(), accepted), FlowMetadata{},
                HostEndpoint{"127.0.0.1", "9"});
        });
    }
    ~FlowOnOneThread() {
        caller.sync([this] { flow.reset(); });
        close(app);
    }
};

} // namespace

TEST(LinuxTcpFlow, CallsFromItsThreadRunAtOnceButCompleteOnlyAfterTheCall) {
    FlowOnOneThread f;
    Inbox<std::string> reports;
    bool inside = false; // on the pool's one thread only
    auto note = [&](const std::string& what) {
        reports.put(inside ? what + " inside the call" : what);
    };
    auto failed = [&](const char* what) {
        return [&, what](std::optional<PlatformError> error) {
            note(error && error->isAppProxy(AppProxyErrorCode::notConnected) ? what : "?");
        };
    };

    // A write starts inside the call: the app can read the bytes before the call's work ends.
    std::string seenAtOnce = f.caller.sync([&] {
        f.flow->write(Bytes{'h', 'i'}, [&](auto error) { note(error ? "write?" : "written"); });
        char buffer[8];
        ssize_t n = recv(f.app, buffer, sizeof buffer, MSG_DONTWAIT);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    EXPECT_EQ(seenAtOnce, "hi");
    ASSERT_EQ(reports.waitFor(1).size(), 1u);

    // Fill the app's side so that one write stays in flight and the next waits behind it.
    const int small = 4096;
    setsockopt(f.app, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    f.caller.sync([&] {
        inside = true;
        f.flow->write(Bytes(16 << 20, 'x'), [&](auto error) { note(error ? "cut" : "?"); });
        f.flow->write(Bytes{'q'}, failed("queued write failed"));
        // Closing with an error fails what waits; the write in flight ends through its own.
        f.flow->closeWrite(PlatformError::posix(ECONNRESET));
        f.flow->write(Bytes{'l'}, failed("late write failed"));
        f.flow->closeRead(std::nullopt);
        f.flow->read([&](auto, std::optional<PlatformError> error) {
            note(error && error->isAppProxy(AppProxyErrorCode::notConnected) ? "read failed"
                                                                             : "read?");
        });
        inside = false;
    });
    auto all = reports.waitFor(5);
    std::sort(all.begin() + 1, all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"written", "cut", "late write failed",
                                             "queued write failed", "read failed"}));
}
