#include "AllocationCounter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/SerialQueue.h"
#include "platform/TcpConnection.h"

namespace tardigon {
namespace {

// Work handed to a relay's queue: the hop every flow and connection completion makes.
void BM_QueueAsync(benchmark::State& state) {
    SerialQueue queue("bench.async");
    const int batch = 1000;
    long long start = gAllocations.load();
    for (auto _ : state) {
        std::promise<void> done;
        for (int i = 0; i < batch - 1; ++i)
            queue.async([] {});
        queue.async([&] { done.set_value(); });
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["allocs/item"] =
        benchmark::Counter(static_cast<double>(gAllocations.load() - start) /
                           static_cast<double>(state.iterations() * batch));
}
BENCHMARK(BM_QueueAsync)->UseRealTime();

// Timed work on one queue (pump steps, watchdogs): due items, run in time order.
void BM_QueueScheduleDue(benchmark::State& state) {
    SerialQueue queue("bench.schedule");
    const int batch = 1000;
    long long start = gAllocations.load();
    for (auto _ : state) {
        std::promise<void> done;
        double now = MonotonicClock::now();
        for (int i = 0; i < batch - 1; ++i)
            queue.schedule(now - 1e-6 * (i % 7), [] {});
        queue.schedule(now, [&] { done.set_value(); });
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["allocs/item"] =
        benchmark::Counter(static_cast<double>(gAllocations.load() - start) /
                           static_cast<double>(state.iterations() * batch));
}
BENCHMARK(BM_QueueScheduleDue)->UseRealTime();

// Many future items waiting on one queue behind its single timer: the cost of placing them.
void BM_QueueScheduleFuture(benchmark::State& state) {
    SerialQueue queue("bench.future");
    double far = MonotonicClock::now() + 3600;
    for (auto _ : state)
        queue.schedule(far, [] {});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueScheduleFuture)->Iterations(200000);

// Bytes through one loopback connection to a reading sink, 64 KiB sends, 8 in flight.
void BM_TcpLoopbackSend(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread sink([listener] {
        int fd = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        close(fd);
    });
    SerialQueue queue("bench.tcp");
    TcpConnection connection({"127.0.0.1", ntohs(address.sin_port)});
    connection.start(queue);
    const Bytes block(65536, 0x5a);
    const int perIteration = 256; // 16 MiB
    for (auto _ : state) {
        std::promise<void> done;
        int left = perIteration, inFlight = 0, issued = 0;
        std::function<void()> more = [&] {
            while (inFlight < 8 && issued < perIteration) {
                ++inFlight, ++issued;
                connection.send(block, [&](std::optional<PlatformError>) {
                    --inFlight;
                    if (--left == 0)
                        return done.set_value();
                    more();
                });
            }
        };
        queue.async(more);
        done.get_future().wait();
    }
    state.SetBytesProcessed(state.iterations() * perIteration * static_cast<long>(block.size()));
    connection.cancel();
    queue.sync([] {});
    shutdown(listener, SHUT_RDWR);
    sink.join();
    close(listener);
}
BENCHMARK(BM_TcpLoopbackSend)->UseRealTime();

} // namespace
} // namespace tardigon

BENCHMARK_MAIN();
