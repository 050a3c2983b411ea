// The main thread under a flood of reports: 16 simulator apps report 50 times a second in all,
// each from a sender of its own that keeps its own pace and waits for no other, over the probe
// server's HTTP endpoint as the probe library does, into a full request log (64 apps × 1,000
// events), while the request inspector shows a search and the main window shows a rule that
// covers every simulator app. Measures the longest time the main thread went without turning its
// event loop (a 2 ms timer that notes how late each of its ticks comes) and the CPU time the main
// thread spent, offscreen, on the real windows, log and probe server.

#include "core/http/ProbeServer.h"
#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "model/Base64.h"
#include "platform/ControlClient.h"
#include "platform/Defaults.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "qt/QtLoopMainQueue.h"
#include "ui/connections/ConnectionListView.h"
#include "ui/mainwindow/MainViewController.h"
#include "ui/requests/RequestInspectorWindowController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tardigon {
namespace {

constexpr int logApps = 64;
constexpr int eventsPerApp = 1000;
constexpr int floodApps = 16;
constexpr int reportsPerSecond = 50;
constexpr auto floodLength = std::chrono::seconds(20);

RequestEvent event(int app, int n, bool finished) {
    RequestEvent e;
    e.id = "a" + std::to_string(app) + "-" + std::to_string(n);
    e.state = finished ? RequestEvent::State::finished : RequestEvent::State::started;
    e.bundleID = "com.example.app" + std::to_string(app);
    e.device = "DEVICE-" + std::to_string(app % 4);
    e.method = n % 4 == 0 ? "POST" : "GET";
    e.url = "https://api" + std::to_string(app) + ".example.test/v1/items/" + std::to_string(n) +
            "?page=" + std::to_string(n % 7);
    e.startedAt = 1'700'000'000 + n * 0.02 + app * 0.0001;
    e.requestHeaders = RequestEvent::Headers{{"Accept", "application/json"}};
    if (finished) {
        e.status = n % 17 == 0 ? 503 : 200;
        e.duration = 0.01 * (n % 300);
        e.bytesReceived = 2048;
        e.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
        e.responseBody = base64Encode(std::string(1536, "{}[],:0123456789abcdef"[n % 22]));
    }
    return e;
}

// One report as the probe library sends it: a POST on a connection of its own. True when the
// server answered 200.
bool post(std::uint16_t port, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "POST /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        std::string reply;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
        ok = reply.starts_with("HTTP/1.1 200");
    }
    ::close(fd);
    return ok;
}

void flood(benchmark::State& state) {
    MainQueue::setBackend(std::make_shared<qttest::QtLoopMainQueue>());
    QTemporaryDir dir;
    auto defaults = std::make_shared<Defaults>("bench.flood", dir.path().toStdString());
    RuleStore store(defaults);
    PresetStore presets(defaults);
    RequestLog log([](std::string_view name, const RequestLog& l) {
        NotificationCenter::defaultCenter().post(std::string(name), &l);
    });
    for (int app = 0; app < logApps; ++app) {
        std::vector<RequestEvent> events;
        for (int n = 0; n < eventsPerApp; ++n)
            events.push_back(event(app, n, true));
        log.record(events);
    }
    ProbeServer probe([&store] { return store.configuration(); }, log,
                      [](std::function<void()> work) {
                          QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
                      },
                      {.port = 0});
    probe.start();
    if (!probe.server()) {
        state.SkipWithError("the probe server could not listen");
        return;
    }
    const std::uint16_t port = probe.server()->port();

    AppRule all;
    all.id = UUID::random();
    all.appIdentifier = "*";
    all.displayName = "All Apps";
    all.simulator = SimulatorScope();
    store.add(all);
    ControlClient::Options clientOptions;
    clientOptions.socketPath = (dir.path() + "/no-daemon.sock").toStdString();
    ProxyController::Options proxyOptions;
    proxyOptions.client = ControlClient::make(clientOptions);
    proxyOptions.submitActivation = [](std::shared_ptr<ExtensionActivationRequest>) {};
    auto proxy = ProxyController::make(std::move(proxyOptions));
    SimulatorCatalog::Services services;
    services.mainQueue = [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    services.postDidChange = [](const SimulatorCatalog&) {};
    services.locateTool = [] { return std::optional<std::string>(); };
    services.probeLibraryPath = [] { return std::optional<std::string>(); };
    auto catalog = SimulatorCatalog::create(std::move(services));

    MainViewController window(store, proxy, catalog, log, presets);
    window.resize(1240, 720);
    window.show();
    window.selectRule(all.id);
    RequestInspectorWindowController inspector(log, store, catalog);
    inspector.show(std::nullopt);
    inspector.searchField()->setText(QStringLiteral("api1"));
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    std::vector<double> gaps; // milliseconds between two ticks of the heartbeat
    int reports = 0, answered = 0;
    double mainThreadCPU = 0, seconds = 0;
    for (auto _ : state) {
        std::atomic<bool> stop = false;
        std::atomic<int> sendersDone = 0;
        std::atomic<int> sent = 0, ok = 0;
        // One sender per app, each at its own steady pace (50 reports a second in all), the
        // apps' turns spread evenly over the period: they wait for their own answers only, so a
        // slow main thread meets a queue of reports, as it does from busy apps. Each report
        // finishes the request the app started in its previous report and starts a new one.
        const auto start = std::chrono::steady_clock::now();
        const auto period = std::chrono::microseconds(1'000'000 * floodApps / reportsPerSecond);
        std::vector<std::thread> senders;
        for (int app = 0; app < floodApps; ++app)
            senders.emplace_back([&, app] {
                auto next = start + period * app / floodApps;
                for (int round = eventsPerApp; !stop; ++round) {
                    std::this_thread::sleep_until(next);
                    if (stop)
                        break;
                    std::string body = "[" + toJSON(event(app, round - 1, true)).dump() + "," +
                                       toJSON(event(app, round, false)).dump() + "]";
                    if (post(port, body))
                        ++ok;
                    ++sent;
                    next += period;
                }
                ++sendersDone;
            });
        auto threadCPU = [] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        };
        const double cpuBefore = threadCPU();
        QElapsedTimer clock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(2);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            gaps.push_back(static_cast<double>(now - last) / 1e6);
            last = now;
        });
        heartbeat.start();
        // An event loop of its own, which sleeps while nothing is due (processEvents with a time
        // limit never waits, and would count its polling as work).
        QEventLoop loop;
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(
                               start + floodLength - std::chrono::steady_clock::now()),
                           &loop, &QEventLoop::quit);
        loop.exec();
        mainThreadCPU = threadCPU() - cpuBefore;
        seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
        // Reports in flight wait for the main queue: keep turning it until every sender ends.
        stop = true;
        while (sendersDone < floodApps)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (auto& sender : senders)
            sender.join();
        heartbeat.stop();
        QCoreApplication::processEvents();
        reports = sent;
        answered = ok;
    }
    std::sort(gaps.begin(), gaps.end());
    const double longest = gaps.empty() ? 0 : gaps.back();
    const double p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
    state.counters["longestStall_ms"] = longest;
    state.counters["p99Gap_ms"] = p99;
    // Of one core, over the flood: the event loop's own waiting costs none.
    state.counters["mainThreadCPU_pct"] = seconds > 0 ? 100 * mainThreadCPU / seconds : 0;
    state.counters["reports"] = reports;
    state.counters["reportsPerSecond"] = seconds > 0 ? reports / seconds : 0;
    state.counters["answered"] = answered;
    state.counters["inspectorRows"] = static_cast<double>(inspector.requests().size());
    state.counters["mainWindowRows"] =
        static_cast<double>(window.editor()->connectionList()->requests().size());
    MainQueue::setBackend(nullptr);
}
BENCHMARK(flood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tardigon

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
