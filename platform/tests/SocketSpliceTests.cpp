// Moving bytes between two loopback TCP connections inside the kernel, with the far ends on
// plain blocking sockets.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <future>
#include <random>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "TestNetwork.h"
#include "platform/SocketSplice.h"

using namespace tardigon;

namespace {

// Both ends of a loopback TCP connection: `near` for the splice, `far` for the test.
struct Connection {
    int near = -1;
    int far = -1;
};

Connection connectedPair() {
    auto [near, far] = testnet::connectedLoopbackPair();
    return {near, far};
}

using testnet::eventually;

Bytes pattern(std::size_t size) {
    std::mt19937 generator(11);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

struct Outcome {
    SocketSplice::End end;
    std::optional<PlatformError> error;
};

// A splice from `source` to `destination` on its own queue, run by the test.
struct Splice {
    SerialQueue queue;
    Connection source = connectedPair(), destination = connectedPair();
    std::shared_ptr<asio::ip::tcp::socket> from, to;
    std::shared_ptr<SocketSplice> splice;
    std::atomic<std::size_t> moved{0};

    explicit Splice(ThreadPool& pool = ThreadPool::shared()) : queue("splice", pool) {
        from = std::make_shared<asio::ip::tcp::socket>(queue.executor(), asio::ip::tcp::v4(),
                                                       source.near);
        to = std::make_shared<asio::ip::tcp::socket>(queue.executor(), asio::ip::tcp::v4(),
                                                     destination.near);
        splice = SocketSplice::make({from, from.get()}, {to, to.get()}, queue);
    }
    ~Splice() {
        queue.sync([&] {
            asio::error_code ignored;
            from->close(ignored);
            to->close(ignored);
        });
        close(source.far);
        close(destination.far);
    }

    // Runs once; `mayMove` is asked on the queue before every batch.
    std::future<Outcome> run(std::function<bool()> mayMove = [] { return true; }) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        queue.async([this, promise, mayMove = std::move(mayMove)] {
            splice->run(
                mayMove, [this](std::size_t bytes) { moved += bytes; },
                [promise](SocketSplice::End end, std::optional<PlatformError> error) {
                    promise->set_value({end, std::move(error)});
                });
        });
        return future;
    }
};

} // namespace

TEST(SocketSplice, MovesEveryByteInOrderAndReportsTheSourcesEnd) {
    Splice s;
    ASSERT_TRUE(s.splice);
    const Bytes body = pattern(24 << 20);
    std::thread writer([&] {
        testnet::writeAll(s.source.far, std::string(body.begin(), body.end()));
        shutdown(s.source.far, SHUT_WR);
    });
    auto outcome = s.run();
    // The destination's reader is slow to start: the run waits for room with bytes in its pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string received;
    std::thread reader([&] { received = testnet::readAll(s.destination.far); });
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [end, error] = outcome.get();
    EXPECT_EQ(end, SocketSplice::End::sourceEnded);
    EXPECT_FALSE(error);
    EXPECT_EQ(s.moved, body.size());
    // The source's end is the caller's to pass on.
    s.queue.sync([&] { s.to->shutdown(asio::ip::tcp::socket::shutdown_send); });
    writer.join();
    reader.join();
    EXPECT_TRUE(received == std::string(body.begin(), body.end())) << received.size();
    EXPECT_LE(s.queue.sync([] { return SocketSplice::keptPipes(); }),
              SocketSplice::pipesKeptPerThread);
}

// Told to stop, a run ends with all it took delivered; the bytes it left are read in order
// after them by plain reads, and a later run goes on from there.
TEST(SocketSplice, AYieldedRunLeavesTheRestToPlainReadsWithNothingLostOrRepeated) {
    Splice s;
    ASSERT_TRUE(s.splice);
    const Bytes first = pattern(8 << 20);
    const Bytes second(4096, 0x5a), third(1 << 20, 0xa5);
    std::string received;
    std::thread reader([&] { received = testnet::readAll(s.destination.far); });
    std::atomic<bool> allowed{true};
    auto outcome = s.run([&] { return allowed.load(); });
    testnet::writeAll(s.source.far, std::string(first.begin(), first.end()));
    ASSERT_TRUE(eventually([&] { return s.moved == first.size(); }, 10));
    allowed = false;
    testnet::writeAll(s.source.far, std::string(second.begin(), second.end()));
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get().end, SocketSplice::End::yielded);
    EXPECT_EQ(s.moved, first.size());
    // The plain way: read the second part from the source and write it on.
    s.queue.sync([&] {
        Bytes buffer(second.size());
        s.from->native_non_blocking(false);
        asio::read(*s.from, asio::buffer(buffer));
        asio::write(*s.to, asio::buffer(buffer));
        s.from->native_non_blocking(true);
    });
    allowed = true;
    auto again = s.run([&] { return allowed.load(); });
    testnet::writeAll(s.source.far, std::string(third.begin(), third.end()));
    shutdown(s.source.far, SHUT_WR);
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(again.get().end, SocketSplice::End::sourceEnded);
    s.queue.sync([&] { s.to->shutdown(asio::ip::tcp::socket::shutdown_send); });
    reader.join();
    std::string all(first.begin(), first.end());
    all.append(second.begin(), second.end());
    all.append(third.begin(), third.end());
    EXPECT_TRUE(received == all) << received.size();
    EXPECT_EQ(s.moved, first.size() + third.size());
}

TEST(SocketSplice, ADestinationResetFailsTheRunWithItsError) {
    Splice s;
    ASSERT_TRUE(s.splice);
    linger reset{1, 0};
    setsockopt(s.destination.far, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(s.destination.far);
    s.destination.far = -1;
    auto outcome = s.run();
    const Bytes body = pattern(1 << 20);
    testnet::writeAll(s.source.far, std::string(body.begin(), body.end()));
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [end, error] = outcome.get();
    EXPECT_EQ(end, SocketSplice::End::failed);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->code == ECONNRESET || error->code == EPIPE) << error->code;
}

// Short of descriptors, a run gives up before taking a byte, so the caller's plain path finds
// every byte still at the source.
TEST(SocketSplice, WithoutDescriptorsForAPipeNothingIsTaken) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's own checks need descriptors";
#endif
    ThreadPool pool(1); // a thread whose kept pipes are none
    Splice s(pool);
    ASSERT_TRUE(s.splice);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    std::vector<int> fillers;
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = fcntl(s.source.far, F_DUPFD_CLOEXEC, 0)) >= 0;)
        fillers.push_back(fd);
    auto outcome = s.run();
    (void)!write(s.source.far, "x", 1);
    auto status = outcome.wait_for(std::chrono::seconds(10));
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(outcome.get().end, SocketSplice::End::unavailable);
    EXPECT_EQ(s.moved, 0u);
    char byte = 0;
    EXPECT_EQ(s.queue.sync([&] { return ::read(s.source.near, &byte, 1); }), 1);
    EXPECT_EQ(byte, 'x');
}
