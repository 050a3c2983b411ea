// The request inspector at the request log's full size (64 apps × 1,000 events), measured on the
// real window, list model and view, offscreen: opening, a reload after new events, a search
// keystroke, and painting one scroll step of the list.

#include "core/http/RequestLog.h"
#include "core/store/RuleStore.h"
#include "model/Base64.h"
#include "platform/Defaults.h"
#include "requests/SearchText.h"
#include "ui/requests/RequestInspectorView.h"
#include "ui/requests/RequestInspectorWindowController.h"
#include "ui/requests/SegmentedControl.h"
#include "viewmodels/connections/ConnectionListState.h"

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

// Selecting a request whose 512 KB response body is one line: what the detail pane holds the
// main thread for, from the request to the pane painted. Text and HTML show as text, JSON as its
// tree or, chosen, as its pretty text: one line per member, so the editor gets some 130,000.
void bodyShown(benchmark::State& state, const char* contentType, bool asText = false) {
    const std::string type(contentType);
    std::string body;
    if (type == "application/json") {
        body = "[";
        for (int n = 0; body.size() < 512 * 1024 - 64; ++n)
            body += (n ? "," : "") + std::string(R"({"id":)") + std::to_string(n) +
                    R"(,"name":"Item )" + std::to_string(n) + R"(","tags":["a","b"]})";
        body += "]";
    } else {
        for (int n = 0; body.size() < 512 * 1024 - 64; ++n)
            body += type == "text/html" ? "<div class=\"item\">Item " + std::to_string(n) + "</div>"
                                        : "item " + std::to_string(n) + " of the list, ";
    }
    RequestEvent e;
    e.id = "body";
    e.state = RequestEvent::State::finished;
    e.method = "GET";
    e.url = "https://api.example.test/v1/page";
    e.status = 200;
    e.startedAt = 1'700'000'000;
    e.duration = 0.3;
    e.bytesReceived = static_cast<std::int64_t>(body.size());
    e.responseHeaders = RequestEvent::Headers{{"Content-Type", type}};
    e.responseBody = base64Encode(body);
    RequestInspectorView pane;
    pane.resize(640, 420);
    pane.QWidget::show();
    pane.layoutIfNeeded();
    QPixmap canvas(pane.size());
    if (asText) {
        // JSON as its pretty text, coloured: the choice stays for the next request.
        pane.show(e);
        pane.formatControl()->setSelectedSegment(1);
        emit pane.formatControl()->changed(1);
    }
    for (auto _ : state) {
        state.PauseTiming();
        pane.show(std::nullopt);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        pane.show(e);
        pane.layoutIfNeeded();
        pane.render(&canvas);
        QCoreApplication::processEvents();
    }
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK_CAPTURE(bodyShown, text, "text/plain")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bodyShown, html, "text/html")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bodyShown, json, "application/json")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bodyShown, jsonAsText, "application/json", true)->Unit(benchmark::kMillisecond);

// The main window's request list with a word typed in its search, following the log as the
// window does (by its changes, or anew when they are many), while one app reports 3,000 events
// with 300 KB text bodies in reports of ten; then Clear and 100 small events. What the list's
// cached search texts hold, in MiB, at most and at the end, beside what the log holds.
void searchCacheOverAnAppsHistory(benchmark::State& state) {
    const std::string body = "<p>needle</p>" + std::string(300 * 1024, 'x');
    auto events = [&](int from, int count, bool large) {
        std::vector<RequestEvent> out;
        for (int n = from; n < from + count; ++n) {
            RequestEvent e;
            e.id = "r" + std::to_string(n);
            e.state = RequestEvent::State::finished;
            e.bundleID = "com.example.shop";
            e.method = "GET";
            e.url = "https://shop.example.test/needle/" + std::to_string(n);
            e.status = 200;
            e.startedAt = 1'700'000'000 + n;
            e.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/html"}};
            if (large)
                e.responseBody = base64Encode(body);
            out.push_back(std::move(e));
        }
        return out;
    };
    constexpr double MiB = 1024 * 1024;
    // The sanitizer tree's smoke run only checks that the row runs: a tenth of the history.
    const int history = std::getenv("TARDIGON_BENCH_SMOKE") ? 300 : 3000;
    double peak = 0, peakLog = 0, afterClear = 0, afterSmall = 0;
    for (auto _ : state) {
        RequestLog log;
        ConnectionListState list;
        list.setModes({ConnectionListMode::requests});
        list.setSearchText("needle");
        std::uint64_t listed = 0;
        auto follow = [&] {
            auto changes = log.changesSince(listed);
            if (!changes || changes->size() > log.count() / 4 + 64 ||
                !list.changeRequests(*changes, "", false)) {
                const auto listing = log.listing();
                list.updateRequests(
                    std::shared_ptr<const SharedRequests>(listing, &listing->events), "", false,
                    listing->positions);
            }
            listed = log.revision();
        };
        for (int n = 0; n < history; n += 10) {
            log.record(events(n, 10, true));
            follow();
            if (list.searchCacheBytes() / MiB > peak) {
                peak = list.searchCacheBytes() / MiB;
                std::size_t held = 0;
                const auto listing = log.listing();
                for (std::size_t i = 0; i < listing->events.size(); ++i)
                    held += RequestLog::footprint(*listing->events[i], *listing->searchTexts[i]);
                peakLog = held / MiB;
            }
        }
        AppRule all;
        all.appIdentifier = "*";
        all.simulator = SimulatorScope();
        log.clear(all);
        follow();
        afterClear = list.searchCacheBytes() / MiB;
        log.record(events(history, 100, false));
        follow();
        afterSmall = list.searchCacheBytes() / MiB;
    }
    state.counters["peak_MiB"] = peak;
    state.counters["log_at_peak_MiB"] = peakLog;
    state.counters["after_clear_MiB"] = afterClear;
    state.counters["after_clear_and_100_small_MiB"] = afterSmall;
}
BENCHMARK(searchCacheOverAnAppsHistory)->Iterations(1)->Unit(benchmark::kMillisecond);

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
