// The connection list under a busy rule: 10,000 connections and 1,000 hosts, refreshed once a
// second. Measures one activity update on the main thread, layout and painting included, when only
// counters change (rows keep their keys) and when a new connection arrives on top.

#include "ui/connections/ConnectionListModel.h"
#include "ui/connections/ConnectionListView.h"

#include <QApplication>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>

#include <benchmark/benchmark.h>

namespace tardigon {
namespace {

ConnectionActivity busyActivity(int connections, int hosts) {
    ConnectionActivity activity;
    activity.connections.reserve(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i) {
        ConnectionInfo info;
        info.id = UUID::random();
        info.host = "host" + std::to_string(i % hosts) + ".example.com";
        info.port = "443";
        info.bytesDownloaded = static_cast<std::uint64_t>(i) * 1000;
        info.duration = i % 500;
        info.details.tlsVersion = "TLS 1.3";
        if (i % 3 == 0)
            info.outcome = "Closed";
        activity.connections.push_back(std::move(info));
    }
    for (int i = 0; i < hosts; ++i) {
        HostActivity host;
        host.host = "host" + std::to_string(i) + ".example.com";
        host.connections = connections / hosts;
        host.lastSeenAgo = i;
        activity.hosts.push_back(std::move(host));
    }
    return activity;
}

struct Fixture {
    ConnectionListView list;
    ConnectionActivity activity = busyActivity(10000, 1000);
    Fixture() {
        list.resize(800, 420);
        list.QWidget::show();
        list.update(activity, "");
        QCoreApplication::processEvents();
        list.tableView()->selectRow(5000);
        list.tableView()->scrollTo(list.tableView()->model()->index(5000, 0));
        QCoreApplication::processEvents();
    }
};

void BM_ActivityUpdateCountersOnly(benchmark::State& state) {
    Fixture f;
    int scroll = f.list.tableView()->verticalScrollBar()->value();
    int resets = f.list.model()->resetCount();
    for (auto _ : state) {
        for (auto& connection : f.activity.connections)
            connection.bytesDownloaded += 512;
        f.list.update(f.activity, "");
        f.list.tableView()->viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.counters["resets"] = f.list.model()->resetCount() - resets;
    state.counters["scrollKept"] = f.list.tableView()->verticalScrollBar()->value() == scroll;
    state.counters["selectedRow"] =
        f.list.tableView()->selectionModel()->selectedRows().value(0).row();
}
BENCHMARK(BM_ActivityUpdateCountersOnly)->Unit(benchmark::kMillisecond);

void BM_ActivityUpdateNewConnectionOnTop(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        state.PauseTiming();
        ConnectionInfo fresh = f.activity.connections.back();
        fresh.id = UUID::random();
        f.activity.connections.pop_back();
        f.activity.connections.insert(f.activity.connections.begin(), fresh);
        state.ResumeTiming();
        f.list.update(f.activity, "");
        f.list.tableView()->viewport()->repaint();
        QCoreApplication::processEvents();
    }
    state.counters["selectionKept"] = !f.list.tableView()->selectionModel()->selectedRows().empty();
}
BENCHMARK(BM_ActivityUpdateNewConnectionOnTop)->Unit(benchmark::kMillisecond);

void BM_SearchKeystroke(benchmark::State& state) {
    Fixture f;
    bool flip = false;
    for (auto _ : state) {
        f.list.searchField()->setText(flip ? "host1" : "host12");
        flip = !flip;
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond);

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
