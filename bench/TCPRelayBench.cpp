// Unshaped throughput of one TCP relay between two loopback sockets, against a plain copy loop
// between the same kind of sockets, with the process CPU time spent per GB moved. The far side
// is a loopback server that sends `bytes`; the app side is a loopback connection whose reader
// counts what arrives. Everything (source, relay or copy, sink) runs in this process, so the CPU
// figures compare like with like.

#include <benchmark/benchmark.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "TCPRelay.h"
#include "platform/tests/TestNetwork.h"
#include "shaping/LinkShaper.h"
#include "shaping/MonotonicClock.h"

using namespace tardigon;

namespace {

constexpr std::size_t transferBytes = 128u << 20;

void writeBytes(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A thread that runs posted work in order: blocking socket calls of one direction.
class Worker {
public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
        post(nullptr);
        thread_.join();
    }
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        changed_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !work_.empty(); });
                work = std::move(work_.front());
                work_.pop_front();
            }
            if (!work)
                return;
            work();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
    std::thread thread_;
};

// The app's side of an intercepted flow on a real socket, as a kernel-backed flow would be.
class SocketFlow : public AppProxyTcpFlow {
public:
    SocketFlow(int fd, std::uint16_t port)
        : fd_(fd), endpoint_{"127.0.0.1", std::to_string(port)} {}
    ~SocketFlow() override {
        // Work still queued may use the socket: let it finish before the descriptor goes.
        reader_.reset();
        writer_.reset();
        ::close(fd_);
    }

    const FlowMetadata& metadata() const override { return metadata_; }
    std::optional<std::string> remoteHostname() const override { return "bench.example.test"; }
    std::optional<HostEndpoint> remoteEndpoint() const override { return endpoint_; }
    void open(std::optional<HostEndpoint>, OpenCompletion completion) override {
        writer_->post([completion] { completion(std::nullopt); });
    }
    void read(ReadCompletion completion) override {
        reader_->post([this, completion] {
            Bytes bytes(65536);
            ssize_t n = ::read(fd_, bytes.data(), bytes.size());
            if (n < 0)
                return completion(std::nullopt, PlatformError::posix(errno));
            bytes.resize(static_cast<std::size_t>(n));
            completion(n > 0 ? std::optional(std::move(bytes)) : std::nullopt, std::nullopt);
        });
    }
    void write(Bytes data, WriteCompletion completion) override {
        writer_->post([this, data = std::move(data), completion] {
            writeBytes(fd_, reinterpret_cast<const char*>(data.data()), data.size());
            completion(std::nullopt);
        });
    }
    void closeRead(std::optional<PlatformError>) override { ::shutdown(fd_, SHUT_RD); }
    void closeWrite(std::optional<PlatformError>) override {
        writer_->post([this] { ::shutdown(fd_, SHUT_WR); });
    }

private:
    int fd_;
    FlowMetadata metadata_;
    HostEndpoint endpoint_;
    std::unique_ptr<Worker> reader_ = std::make_unique<Worker>();
    std::unique_ptr<Worker> writer_ = std::make_unique<Worker>();
};

int connectToLoopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    return fd;
}

// A loopback connection: the app's end (it sends nothing and counts what it reads) and the
// other end, handed to whoever plays the middle.
struct AppConnection {
    int middle = -1;
    std::thread sink;
    std::size_t received = 0;

    AppConnection() {
        std::uint16_t port = 0;
        int listener = testnet::listenOnLoopback(SOCK_STREAM, 1, port);
        int app = connectToLoopback(port);
        middle = accept(listener, nullptr, nullptr);
        ::close(listener);
        sink = std::thread([this, app] {
            ::shutdown(app, SHUT_WR);
            std::vector<char> buffer(1 << 16);
            ssize_t n;
            while ((n = ::read(app, buffer.data(), buffer.size())) > 0)
                received += static_cast<std::size_t>(n);
            ::close(app);
        });
    }
    void finish() {
        if (sink.joinable())
            sink.join();
    }
};

std::unique_ptr<testnet::TcpServer> source() {
    return std::make_unique<testnet::TcpServer>([](int fd) {
        static const std::string chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent < transferBytes; sent += chunk.size())
            testnet::writeAll(fd, chunk);
        ::shutdown(fd, SHUT_WR);
        testnet::readAll(fd);
    });
}

// Moves one transfer per iteration: `middle` takes the source's port and the app's connection,
// carries everything across and lets go of the app's middle socket.
template <class Middle> void measure(benchmark::State& state, Middle middle) {
    // A peer that went away must show as a short transfer, not end the program.
    signal(SIGPIPE, SIG_IGN);
    double cpu = 0;
    std::size_t moved = 0;
    for (auto _ : state) {
        auto server = source();
        AppConnection app;
        const double before = cpuSeconds();
        middle(server->port(), app);
        app.finish();
        cpu += cpuSeconds() - before;
        moved += app.received;
        if (app.received != transferBytes) {
            state.SkipWithError("the app did not receive every byte");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
    state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(moved) / 1e9);
}

void BM_DirectCopy(benchmark::State& state) {
    measure(state, [](std::uint16_t port, AppConnection& app) {
        int far = connectToLoopback(port);
        std::vector<char> buffer(65536);
        ssize_t n;
        while ((n = ::read(far, buffer.data(), buffer.size())) > 0)
            writeBytes(app.middle, buffer.data(), static_cast<std::size_t>(n));
        ::shutdown(app.middle, SHUT_WR);
        ::close(far);
        app.finish();
        ::close(app.middle);
    });
}
BENCHMARK(BM_DirectCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// range(0): 0 relays without a rule (the unshaped path), 1 under a rule without limits.
void BM_Relay(benchmark::State& state) {
    const bool underRule = state.range(0) == 1;
    measure(state, [underRule](std::uint16_t port, AppConnection& app) {
        auto flow = std::make_shared<SocketFlow>(app.middle, port);
        RuleChoice rule{RuleChoice::Deferred{[](const auto&) { return nullptr; }}};
        if (underRule)
            rule = {RuleChoice::Chosen{std::make_shared<LinkShaper>(
                UUID::random(), ThrottleProfile{ConstantShape{}}, std::nullopt, std::nullopt,
                MonotonicClock::now(), [] { return 0.5; })}};
        std::mutex mutex;
        std::condition_variable closed;
        bool isClosed = false;
        auto relay = TCPRelay::make(flow, std::move(rule), std::nullopt,
                                    std::make_shared<ConnectionLog>(), [&](FlowRelay&) {
                                        std::lock_guard lock(mutex);
                                        isClosed = true;
                                        closed.notify_all();
                                    });
        relay->start();
        std::unique_lock lock(mutex);
        closed.wait(lock, [&] { return isClosed; });
    });
}
BENCHMARK(BM_Relay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
