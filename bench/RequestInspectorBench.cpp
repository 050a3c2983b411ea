// The request inspector at the request log's full size (64 apps × 1,000 events), measured on the
// real window, list model and view, offscreen: opening, a reload after new events, a search
// keystroke, and painting one scroll step of the list.

#include "core/http/RequestLog.h"
#include "core/store/RuleStore.h"
#include "model/Base64.h"
#include "platform/Defaults.h"
#include "requests/SearchText.h"
#include "ui/requests/RequestInspectorWindowController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace tardigon {
namespace {

constexpr int apps = 64;
constexpr int eventsPerApp = 1000;

std::vector<RequestEvent> batch(int app, int from, int to) {
    std::vector<RequestEvent> events;
    for (int n = from; n < to; ++n) {
        RequestEvent e;
        e.id = "a" + std::to_string(app) + "-" + std::to_string(n);
        e.state = RequestEvent::State::finished;
        e.bundleID = "com.example.app" + std::to_string(app);
        e.device = "DEVICE-" + std::to_string(app % 4);
        e.method = n % 4 == 0 ? "POST" : "GET";
        e.url = "https://api" + std::to_string(app) + ".example.test/v1/items/" +
                std::to_string(n) + "?page=" + std::to_string(n % 7);
        e.status = n % 17 == 0 ? 503 : 200;
        e.startedAt = 1'700'000'000 + n * 0.5 + app * 0.001;
        e.duration = 0.01 * (n % 300);
        e.bytesReceived = 200 + n;
        e.requestHeaders = RequestEvent::Headers{{"Accept", "application/json"}};
        e.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
        if (n % 10 == 0)
            e.responseBody = base64Encode(std::string_view(R"({"items":[1,2,3],"next":null})"));
        events.push_back(std::move(e));
    }
    return events;
}

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<Defaults> defaults =
        std::make_shared<Defaults>("bench.inspector", dir.path().toStdString());
    RuleStore store{defaults};
    RequestLog log;
    Fixture() {
        for (int app = 0; app < apps; ++app)
            log.record(batch(app, 0, eventsPerApp));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Lets the window finish what it does between events after opening, as it would while a person
// moves to the search field.
void settle() {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void openWindow(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        RequestInspectorWindowController controller(f.log, f.store, nullptr);
        controller.show(std::nullopt);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(controller.requests().size());
    }
}
BENCHMARK(openWindow)->Unit(benchmark::kMillisecond);

void reloadAfterNewEvents(benchmark::State& state) {
    Fixture& f = fixture();
    RequestInspectorWindowController controller(f.log, f.store, nullptr);
    controller.show(std::nullopt);
    int n = eventsPerApp;
    for (auto _ : state) {
        state.PauseTiming();
        f.log.record(batch(n % apps, n, n + 1)); // the log drops the oldest of that app
        ++n;
        state.ResumeTiming();
        controller.reload();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(reloadAfterNewEvents)->Unit(benchmark::kMillisecond);

void searchKeystroke(benchmark::State& state) {
    Fixture& f = fixture();
    RequestInspectorWindowController controller(f.log, f.store, nullptr);
    controller.show(std::nullopt);
    settle();
    const QString words[] = {"i", "it", "ite", "item", "items", "items/9", "status:5xx", "api3"};
    std::size_t i = 0;
    for (auto _ : state) {
        controller.searchField()->setText(words[i++ % std::size(words)]);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(searchKeystroke)->Unit(benchmark::kMillisecond);

// A search typed at once after opening, with nothing done between the two.
void firstSearchKeystroke(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto controller =
            std::make_unique<RequestInspectorWindowController>(f.log, f.store, nullptr);
        controller->show(std::nullopt);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        controller->searchField()->setText(QStringLiteral("items"));
        QCoreApplication::processEvents();
        state.PauseTiming();
        controller.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(firstSearchKeystroke)->Unit(benchmark::kMillisecond);

// What making a request's whole search text costs, with an app label as the catalog gives it
// (name and device) and with a bundle identifier: paid once per report as it arrives (without
// the label), or in a search whose needle spans lines.
void searchTextsOfTheWholeLog(benchmark::State& state, const char* label) {
    Fixture& f = fixture();
    const auto all = f.log.sharedEvents();
    const std::optional<std::string> appName(label);
    for (auto _ : state)
        for (const auto& e : *all)
            benchmark::DoNotOptimize(search_text::ofRequest(*e, appName).size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all->size()));
}
BENCHMARK_CAPTURE(searchTextsOfTheWholeLog, deviceLabel, "Weather · iPhone 15")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(searchTextsOfTheWholeLog, bundleID, "com.example.weather")
    ->Unit(benchmark::kMillisecond);

// What the log's search texts hold for a full log, beside the events themselves.
void searchTextMemory(benchmark::State& state) {
    Fixture& f = fixture();
    const auto texts = f.log.sharedSearchTexts();
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        // The text's buffer, its shared block, and a pointer to it in the stored entry, the
        // ordered index and the shared list.
        for (const auto& text : *texts)
            bytes += text->text.capacity() + 1 + sizeof(*text) + 16 + 3 * sizeof(text);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_event"] = static_cast<double>(bytes) / texts->size();
    state.counters["MiB"] = static_cast<double>(bytes) / (1024 * 1024);
}
BENCHMARK(searchTextMemory)->Iterations(1);

void allEventsCopy(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.log.allEvents().size());
}
BENCHMARK(allEventsCopy)->Unit(benchmark::kMillisecond);

// What a reader of the whole log pays after one new event: the shared list is rebuilt once.
void sharedEventsAfterNewEvent(benchmark::State& state) {
    Fixture& f = fixture();
    int n = 2 * eventsPerApp;
    for (auto _ : state) {
        state.PauseTiming();
        f.log.record(batch(n % apps, n, n + 1));
        ++n;
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.log.sharedEvents()->size());
    }
}
BENCHMARK(sharedEventsAfterNewEvent)->Unit(benchmark::kMillisecond);

void scrollStep(benchmark::State& state) {
    Fixture& f = fixture();
    RequestInspectorWindowController controller(f.log, f.store, nullptr);
    controller.show(std::nullopt);
    QTableView* table = controller.tableView();
    QScrollBar* bar = table->verticalScrollBar();
    QPixmap canvas(table->viewport()->size());
    int value = 0;
    for (auto _ : state) {
        value = (value + 66) % std::max(1, bar->maximum());
        bar->setValue(value);
        table->viewport()->render(&canvas);
    }
}
BENCHMARK(scrollStep)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tardigon

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
