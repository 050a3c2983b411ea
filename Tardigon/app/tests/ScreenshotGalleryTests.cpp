// Every window in its main states, light and dark, written to <build>/screenshots/ for people to
// look at. The application's own delegate opens the windows, with sample rules, requests and
// traffic, so each picture shows what a user meets. Nothing here compares pixels.

#include "qt/QtTestHarness.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <functional>
#include <optional>

#include "AppDelegate.h"
#include "OfflineDelegate.h"
#include "QtMainQueue.h"
#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/store/RuleStore.h"
#include "model/Base64.h"
#include "platform/ControlClient.h"
#include "platform/Defaults.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/ViewHelpers.h"
#include "ui/connections/ConnectionListView.h"
#include "ui/mainwindow/MainViewController.h"
#include "ui/mainwindow/RuleEditorView.h"
#include "ui/mainwindow/StripButton.h"
#include "ui/mainwindow/StripPopover.h"
#include "ui/minimonitor/MiniMonitorView.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "viewmodels/connections/tests/ConnectionFixtures.h"
#include "viewmodels/guide/GuideContent.h"

namespace tardigon {
namespace {

using namespace std::chrono_literals;
using namespace fixtures;
using State = ProxyController::ExtensionState;

NetworkConditions preset(const std::string& name) {
    for (const NetworkPreset& p : NetworkConditions::presets())
        if (p.name == name)
            return p.conditions;
    return {};
}

AppRule appRule(std::string identifier, std::string name, const std::string& conditions) {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = std::move(identifier);
    r.displayName = std::move(name);
    r.profile = ThrottleProfile{ConstantShape{preset(conditions)}};
    return r;
}

AppRule simulatorRule(std::string identifier, std::string name, const std::string& conditions) {
    AppRule r = appRule(std::move(identifier), std::move(name), conditions);
    r.simulator = SimulatorScope{};
    return r;
}

// The same connections at every call, so a refresh keeps the row selected.
const ConnectionActivity& traffic() {
    static const ConnectionActivity activity = [] {
        ConnectionActivity activity;
        auto lookup = closed(dnsLookup("10.0.0.53", "api.example.com"), "Answered", false);
        lookup.details.dns->answers = {"93.184.216.34"};
        auto https = tls("api.example.com");
        https.bytesDownloaded = 182 * 1024;
        https.bytesUploaded = 3 * 1024;
        https.duration = 12.4;
        auto refused = closed(connection("ads.tracker.example", "443"), "Refused by rule", true);
        auto quic = connection("video.cdn.example", "443", Transport::udp);
        quic.bytesDownloaded = 4 * 1024 * 1024;
        quic.duration = 75;
        activity.connections = {https, quic, lookup, refused};
        auto api = host("api.example.com", 5, 1);
        api.bytesDownloaded = 190 * 1024;
        auto ads = host("ads.tracker.example", 3, 0, 3);
        ads.lastSeenAgo = 75;
        activity.hosts = {api, host("video.cdn.example", 1, 1), ads};
        return activity;
    }();
    return activity;
}

// Twelve requests of a simulator app: successes, a 404, a mocked answer, a cancelled one and one
// still running.
std::vector<RequestEvent> requests(double startedAt) {
    std::vector<RequestEvent> events;
    for (int n = 0; n < 12; ++n) {
        RequestEvent e;
        e.id = "gallery-" + std::to_string(n);
        e.state = RequestEvent::State::finished;
        e.bundleID = "com.example.weather";
        e.device = "DEV-1";
        e.method = n % 3 == 0 ? "POST" : "GET";
        e.url = "https://api.weather.example/v1/forecast/" + std::to_string(n) + "?units=metric";
        e.status = n == 4 ? 404 : 200;
        e.startedAt = startedAt + n;
        e.duration = 0.05 * (n + 1);
        e.bytesReceived = 1200 + 40 * n;
        e.requestHeaders = RequestEvent::Headers{{"Accept", "application/json"}};
        e.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
        e.responseBody = base64Encode(std::string_view(R"({"city":"Oslo","temp":4,"wind":[3,5]})"));
        if (n == 7)
            e.injected = "Mocked";
        if (n == 9) {
            e.status.reset();
            e.errorCode = -999;
            e.error = "cancelled";
        }
        if (n == 11) {
            e.state = RequestEvent::State::started;
            e.status.reset();
            e.duration.reset();
        }
        events.push_back(std::move(e));
    }
    return events;
}

class Gallery : public ::testing::Test {
protected:
    void SetUp() override {
        static bool installed = false;
        if (!installed) {
            MainQueue::setBackend(std::make_shared<QtMainQueue>());
            installed = true;
        }
        folder = std::filesystem::temp_directory_path() /
                 ("gallery-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        defaults = std::make_shared<Defaults>("com.orvendal.Tardigon", folder);
    }
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMenu*>(widget))
                widget->close();
        delegate.reset();
        qttest::setDarkMode(false);
        // Closing the domain writes what is still queued and stops its folder watcher, which
        // would otherwise take the lock file again while the folder is being removed.
        defaults.reset();
        std::filesystem::remove_all(folder);
    }

    AppDelegate& launch(bool onboarded) {
        defaults->set("OnboardingCompleted", onboarded);
        delegate = std::make_unique<AppDelegate>(offlineDelegateOptions(defaults, folder));
        delegate->finishLaunching(false);
        settle();
        return *delegate;
    }
    // The controller's state as a daemon would leave it; with no daemon here, a start the
    // windows ask for fails, so pictures of a connected proxy put this back first.
    void proxyState(State state, VPNStatus status) {
        ProxyController& proxy = *delegate->proxy();
        proxy.extensionState = std::move(state);
        proxy.proxyStatus = status;
        proxy.hasConfiguration = true;
        proxy.isStarting = false;
        proxy.lastError.reset();
        proxy.notifyChange();
        settle();
    }
    void connected() { proxyState(State{State::Ready{}}, VPNStatus::connected); }
    void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            // Replaced rows go at the next turn of a running loop, as they would in the program.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        if (delegate && delegate->mainViewController())
            delegate->mainViewController()->layoutIfNeeded();
    }
    // `widget` in the light and the dark mode, as <name>-light and <name>-dark; `prepare` runs
    // in each mode before the picture (to put back what a refresh may have replaced).
    void shoot(QWidget* widget, const QString& name, const std::function<void()>& prepare = {}) {
        for (bool dark : {false, true}) {
            qttest::setDarkMode(dark);
            settle();
            if (prepare) {
                // Right before the picture, with no timer let in between to refresh it away.
                prepare();
                QCoreApplication::sendPostedEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                if (delegate && delegate->mainViewController())
                    delegate->mainViewController()->layoutIfNeeded();
            }
            qttest::saveScreenshot(widget, name + (dark ? "-dark" : "-light"));
        }
        qttest::setDarkMode(false);
    }
    RuleEditorView& editor() { return *delegate->mainViewController()->editor(); }

    std::filesystem::path folder;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(Gallery, MainWindow) {
    AppDelegate& app = launch(true); // at the size a first launch gives it
    connected();
    shoot(app.window(), "empty");

    AppRule browser = appRule("org.example.Browser", "Browser", "3G");
    AppRule every = simulatorRule("*", "All Apps", "LTE");
    every.failure = FailureMode::NoResponse{};
    AppRule weather = simulatorRule("com.example.weather", "Weather", "Edge");
    weather.endpointFailures =
        std::vector<EndpointFailure>{EndpointFailure::suggestions("api.weather.example/v1")[3]};
    weather.hosts = HostFilter{HostFilter::Mode::except, {"ads.example.com"}};
    for (const AppRule& rule : {browser, every, weather})
        app.store().add(rule);
    settle();

    app.mainViewController()->selectRule(browser.id);
    ConnectionListView* list = editor().connectionList();
    // What the daemon would have sent by now: the statistics and the rule's traffic.
    const auto live = [&](const std::function<void()>& fill, std::optional<int> selected) {
        return [&, fill, selected] {
            connected();
            RuleStats stats;
            stats.activeFlows = 2;
            editor().updateStats(stats, 182 * 1024, 12 * 1024);
            fill();
            if (selected)
                list->tableView()->selectRow(*selected);
        };
    };
    const auto traffic_ = [&] { list->update(traffic(), "Nothing yet."); };
    const auto requests_ = [&] {
        list->update(requests(1'800'000'000), "No requests yet.", false);
    };
    shoot(app.window(), "connections", live(traffic_, std::nullopt));
    auto* modes = list->findChild<QWidget*>("modeControl");
    ASSERT_NE(modes, nullptr);
    modes->findChildren<QToolButton*>().at(1)->click();
    shoot(app.window(), "hosts", live(traffic_, std::nullopt));
    modes->findChildren<QToolButton*>().at(0)->click();
    shoot(app.window(), "connection-details", live(traffic_, 0));

    app.mainViewController()->selectRule(weather.id);
    shoot(app.window(), "requests", live(requests_, std::nullopt));
    shoot(app.window(), "request-details", live(requests_, 1));
    list->searchField()->setText("zzz");
    shoot(app.window(), "requests-no-match", live(requests_, std::nullopt));
    list->clearSearch();
    // The smallest window the program allows, after the details pane was opened.
    app.window()->resize(app.window()->minimumSize());
    shoot(app.window(), "request-details-smallest", live(requests_, 1));
    app.window()->resize(1000, 720);
    shoot(app.window(), "request-details-narrow", live(requests_, 1));
    app.window()->resize(1240, 720 + app.window()->menuBar()->height());

    app.mainViewController()->selectRule(every.id);
    shoot(app.window(), "all-apps", live([] {}, std::nullopt));
    app.mainViewController()->selectRule(weather.id);

    struct Pane {
        StripButton* button;
        StripPopover* popover;
        const char* name;
    };
    for (const Pane& pane :
         {Pane{editor().networkButton(), editor().networkPopover(), "network-popover"},
          Pane{editor().failuresButton(), editor().failuresPopover(), "failures-popover"},
          Pane{editor().hostsButton(), editor().hostsPopover(), "hosts-popover"}}) {
        QTest::mouseClick(pane.button, Qt::LeftButton, {}, QPoint(20, 10));
        ASSERT_TRUE(qttest::waitUntil([&] { return pane.popover->isShown(); })) << pane.name;
        shoot(pane.popover->popover(), pane.name);
        pane.popover->popover()->close();
    }
}

TEST_F(Gallery, Onboarding) {
    AppDelegate& app = launch(false);
    OnboardingWindowController* onboarding = app.onboarding();
    ASSERT_NE(onboarding, nullptr);
    QWidget* window = onboarding->window();
    shoot(window, "welcome");
    onboarding->goToAllow();
    QTest::qWait(400); // the pages cross-fade
    shoot(window, "allow");
    proxyState(State{State::NeedsApproval{}}, VPNStatus::invalid);
    shoot(window, "password");
    proxyState(State{State::Failed{"The extension was not installed: the password prompt was "
                                   "dismissed."}},
               VPNStatus::invalid);
    shoot(window, "failed");
    proxyState(State{State::Ready{}}, VPNStatus::disconnected);
    shoot(window, "allowed");
    ASSERT_TRUE(qttest::waitUntil([&] { return onboarding->page() == onboarding::Page::done; }));
    QTest::qWait(400);
    shoot(window, "done");
}

// An application run as root says what its install puts where, with the remove command in a field
// of its own: the onboarding's allow page and the main window's first step, before the install and
// after a failure whose own command comes first.
TEST_F(Gallery, AsRoot) {
    const std::string helper = "/usr/libexec/tardigon/tardigon-privileged-helper";
    AppDelegate& app = launch(false);
    OnboardingWindowController* onboarding = app.onboarding();
    ASSERT_NE(onboarding, nullptr);
    onboarding->setInstallCommandContext(helper, true);
    onboarding->goToAllow();
    QTest::qWait(400); // the pages cross-fade
    shoot(onboarding->window(), "allow-as-root");
    onboarding->skip();
    settle();
    app.showMainWindow();
    settle();
    ASSERT_NE(app.mainViewController(), nullptr);
    app.mainViewController()->setInstallCommandContext(helper, true);
    proxyState(State{State::Unknown{}}, VPNStatus::invalid);
    shoot(app.window(), "first-step-as-root");
    proxyState(State{State::Failed{"A Tardigon extension is running for another user."}},
               VPNStatus::invalid);
    shoot(app.window(), "first-step-as-root-failed");
}

TEST_F(Gallery, RequestInspector) {
    AppDelegate& app = launch(true);
    app.store().add(simulatorRule("com.example.weather", "Weather", "3G"));
    app.openRequestInspector();
    RequestInspectorWindowController& inspector = app.requestInspector();
    shoot(inspector.window(), "empty");
    app.requestLog().record(requests(1'800'000'000));
    ASSERT_TRUE(qttest::waitUntil([&] { return inspector.requests().size() == 12; }));
    shoot(inspector.window(), "rows");
    inspector.tableView()->selectRow(2);
    shoot(inspector.window(), "selected");
    inspector.searchField()->setText("zzz");
    shoot(inspector.window(), "no-match");
}

TEST_F(Gallery, StatusMenus) {
    AppDelegate& app = launch(true);
    connected();
    AppRule browser = appRule("org.example.Browser", "Browser", "3G");
    app.store().add(browser);
    app.store().add(simulatorRule("*", "All Apps", "LTE"));
    connected();
    QMenu* status = app.statusMenu()->menu();
    status->popup(QPoint(100, 100));
    ASSERT_TRUE(qttest::waitUntil([&] { return status->isVisible(); }));
    shoot(status, "status-menu");
    status->hide();
    // Without a tray the status menu's items sit in the main window's "Tardigon" menu.
    QMenu* fallback = app.window()->menuBar()->actions().at(0)->menu();
    ASSERT_NE(fallback, nullptr);
    fallback->popup(QPoint(100, 100));
    ASSERT_TRUE(qttest::waitUntil([&] { return fallback->isVisible(); }));
    shoot(fallback, "no-tray-menu");
    fallback->hide();
}

TEST_F(Gallery, AutomationGuide) {
    AppDelegate& app = launch(true);
    app.openAutomationGuide();
    AutomationGuideWindowController& guide = app.automationGuide();
    guide.window()->resize(720, 620);
    for (guide::Tab tab : guide::allTabs) {
        guide.tabControl()->setCurrentIndex(static_cast<int>(tab));
        shoot(guide.window(), QString::fromUtf8(guide::tabName(tab).data()));
    }
}

TEST_F(Gallery, MiniMonitor) {
    MiniMonitorView view;
    AppRule weather = appRule("org.gnome.Weather", "Weather", "3G");
    view.nameLabel->setText("Weather");
    view.deviceLabel->setText("This computer");
    view.showNetwork(&weather);
    view.setIcon(appIcon(QStringLiteral("org.gnome.Weather")));
    std::vector<MiniMonitorView::Row> rows;
    for (ConnectionInfo c : traffic().connections)
        rows.emplace_back(std::move(c));
    view.setRows(rows);
    view.emptyLabel->hide();
    view.summaryLabel->setText("↓ 12 KB/s  ↑ 2 KB/s  ·  2 open · click for details");
    view.layoutContent();
    view.show();
    shoot(&view, "connections");

    rows.clear();
    for (RequestEvent e : requests(1'800'000'000))
        rows.emplace_back(std::move(e));
    view.setIcon(appIcon(QStringLiteral("com.example.weather")));
    view.nameLabel->setText("com.example.weather");
    view.deviceLabel->setText("iPhone 15");
    view.setRows(rows);
    view.summaryLabel->setText("12 requests · 2 failed · click to inspect");
    view.layoutContent();
    shoot(&view, "requests");
}

} // namespace
} // namespace tardigon
