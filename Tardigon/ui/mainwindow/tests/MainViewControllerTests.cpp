#include "ui/mainwindow/MainViewController.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include "core/analytics/Analytics.h"
#include "core/analytics/tests/RecordingSink.h"
#include "core/http/RequestLog.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "core/store/tests/StoreTestSupport.h"
#include "model/Base64.h"
#include "platform/ControlClient.h"
#include "qt/AccessibilityAudit.h"
#include "qt/MarkupBait.h"
#include "qt/QtLoopMainQueue.h"
#include "qt/QtTestHarness.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/FocusAnnouncements.h"
#include "ui/common/SectionBox.h"
#include "ui/common/StatusPill.h"
#include "ui/connections/ConnectionDetailsView.h"
#include "ui/connections/ConnectionListModel.h"
#include "ui/connections/ConnectionListView.h"
#include "ui/editor/ConditionsPickerView.h"
#include "ui/editor/ConditionsSheet.h"
#include "ui/editor/EndpointFailuresView.h"
#include "ui/editor/FailurePickerView.h"
#include "ui/editor/HostFilterView.h"
#include "ui/editor/MockEditorController.h"
#include "ui/editor/PresetTileView.h"
#include "ui/mainwindow/EmptyStateView.h"
#include "ui/mainwindow/RuleEditorView.h"
#include "ui/mainwindow/SidebarList.h"
#include "ui/mainwindow/SidebarView.h"
#include "ui/mainwindow/StripButton.h"
#include "ui/mainwindow/StripPopover.h"
#include "ui/mainwindow/tests/SilentDaemon.h"
#include "ui/requests/BodyTextView.h"
#include "ui/requests/RequestInspectorView.h"
#include "ui/requests/SegmentedControl.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

using State = ProxyController::ExtensionState;

struct MainWindowTest : ::testing::Test {
    TestDefaults d;
    FakeSimulator fake;
    TestMainQueue unused;
    std::shared_ptr<SimulatorCatalog> catalog;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<PresetStore> presets;
    // Posts its change as the application's log does.
    RequestLog requestLog{[](std::string_view name, const RequestLog& log) {
        NotificationCenter::defaultCenter().post(std::string(name), &log);
    }};
    SilentDaemon daemon;
    std::shared_ptr<ProxyController> proxy;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<MainViewController> view;
    double now = 1'800'000'000;

    // The proxy controller answers on the main queue, which the window expects on its own
    // thread, as in the application.
    static void SetUpTestSuite() {
        MainQueue::setBackend(std::make_shared<qttest::QtLoopMainQueue>());
    }
    static void TearDownTestSuite() { MainQueue::setBackend(nullptr); }
    void SetUp() override {
        Analytics::startWith(sink);
        auto services = fake.services(unused);
        services.mainQueue = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        catalog = SimulatorCatalog::create(std::move(services));
        store = std::make_unique<RuleStore>(d.defaults);
        presets = std::make_unique<PresetStore>(d.defaults);
        daemon.start("mainwindow");
        if (::testing::Test::HasFatalFailure())
            return;
        ProxyController::Options options;
        options.client = daemon.client;
        options.submitActivation = [](std::shared_ptr<ExtensionActivationRequest>) {};
        proxy = ProxyController::make(std::move(options));
    }
    void TearDown() override {
        view.reset();
        proxy.reset();
        daemon.stop();
        Analytics::reset();
        qttest::setDarkMode(false);
    }
    MainViewController& open(int width = 900, int height = 620) {
        view = std::make_unique<MainViewController>(
            *store, proxy, catalog, requestLog, *presets,
            MainViewController::Clocks{[this] { return now; }, [this] { return now; }});
        view->resize(width, height);
        view->show();
        view->layoutIfNeeded();
        return *view;
    }
    // Past the starting window, news from the log brings "Turn On Request Monitoring": the
    // prompt once shown, else null.
    QPushButton* monitoringPrompt(MainViewController& v) {
        now += 60;
        RequestEvent other;
        other.id = "other";
        other.bundleID = "com.example.Other";
        other.method = "GET";
        other.url = "https://example.com/";
        requestLog.record({other});
        QPushButton* prompt = nullptr;
        for (auto* button : v.findChildren<QPushButton*>())
            if (button->text() == "Turn On Request Monitoring")
                prompt = button;
        if (!prompt || !qttest::waitUntil([&] { return prompt->isVisible(); }))
            return nullptr;
        return prompt;
    }
    AppRule add(const std::string& name, bool simulator = false) {
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = simulator ? "com.example." + name : "org.example." + name;
        rule.displayName = name;
        if (simulator)
            rule.simulator = SimulatorScope();
        store->add(rule);
        return rule;
    }
    // A rule for every simulator app.
    AppRule addAllApps() {
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "*";
        rule.displayName = "All Apps";
        rule.simulator = SimulatorScope();
        store->add(rule);
        return rule;
    }
    void proxyState(State state, VPNStatus status) {
        proxy->extensionState = state;
        proxy->proxyStatus = status;
        view->proxyControllerDidChange(*proxy);
        view->layoutIfNeeded();
    }
    // Whether the connection list shows down to 16 above the editor viewport's bottom once the
    // posted layout work has run (not some later relayout, such as the statistics tick's).
    bool listReachesTheBottom() const {
        QTest::qWait(50);
        QWidget* list = view->editor()->connectionList();
        QWidget* viewport = view->editorScrollView()->viewport();
        const int bottom = list->mapTo(viewport, QPoint(0, list->height())).y();
        return bottom == viewport->height() - 16 &&
               view->editor()->height() >= list->geometry().bottom() + 1;
    }
    std::vector<std::string> stepTitles() const {
        std::vector<std::string> out;
        for (const auto& step : view->emptyState()->steps())
            out.push_back(step.title.toStdString());
        return out;
    }
};

TEST_F(MainWindowTest, FirstRunShowsTheStepsAndTheSidebarComesWithTheFirstRule) {
    MainViewController& v = open();
    EXPECT_FALSE(v.selectedRule());
    EXPECT_TRUE(v.emptyState()->isVisible());
    EXPECT_FALSE(v.editorScrollView()->isVisible());
    EXPECT_FALSE(v.sidebar()->isVisible());
    EXPECT_EQ(v.emptyState()->geometry(), QRect(0, 52, 900, 568));
    EXPECT_EQ(v.statusPill()->text(), "Needs setup");
    EXPECT_EQ(stepTitles(), (std::vector<std::string>{"Allow the network extension", "Add an app",
                                                      "Choose how its network behaves"}));
    ASSERT_EQ(v.emptyState()->buttons(0).size(), 1u);
    EXPECT_EQ(v.emptyState()->buttons(0)[0]->text(), "Allow…");

    // A rule added by automation: the sidebar shows, nothing gets selected, the steps move.
    AppRule firefox = add("Firefox");
    v.layoutIfNeeded();
    EXPECT_TRUE(v.sidebar()->isVisible());
    EXPECT_FALSE(v.selectedRule());
    EXPECT_EQ(v.emptyState()->geometry(), QRect(271, 52, 629, 568));
    EXPECT_EQ(v.emptyState()->steps()[1].detail, "Your apps are in the sidebar.");
    EXPECT_FALSE(v.sidebar()->removeButton()->isEnabled());

    // Its conditions set from outside too (as a link does): no step is left to offer.
    firefox.profile.shape = ConstantShape{NetworkConditions{780.0, 330.0, 200, 0, 0}};
    store->update(firefox);
    v.layoutIfNeeded();
    EXPECT_EQ(v.emptyState()->steps()[2].state, StepState::done);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QTest::qWait(50);
        qttest::saveScreenshot(&v, dark ? "steps-conditions-chosen-dark"
                                        : "steps-conditions-chosen-light");
    }
    qttest::setDarkMode(false);
}

TEST_F(MainWindowTest, RuleEditsGoThroughTheStoreAndKeepTheSelection) {
    AppRule firefox = add("Firefox");
    AppRule curl = add("curl");
    MainViewController& v = open();
    // No remembered rule: the store's first.
    ASSERT_TRUE(v.selectedRule());
    EXPECT_EQ(v.selectedRule()->id, firefox.id);
    v.selectRule(curl.id);
    EXPECT_EQ(v.editor()->rule()->id, curl.id);
    EXPECT_TRUE(v.sidebar()->removeButton()->isEnabled());

    // The editor's change reaches the store; a change elsewhere keeps curl selected.
    AppRule edited = curl;
    edited.displayName = "curl (edited)";
    v.editor()->onChange(edited);
    EXPECT_EQ(store->rule(curl.id)->displayName, "curl (edited)");
    EXPECT_EQ(v.editor()->rule()->displayName, "curl (edited)");
    AppRule other = firefox;
    other.isEnabled = false;
    store->update(other);
    EXPECT_EQ(v.selectedRule()->id, curl.id);

    // Removing the selected rule leaves the empty state only when none is left.
    store->remove(curl.id);
    store->remove(firefox.id);
    v.layoutIfNeeded();
    EXPECT_TRUE(v.emptyState()->isVisible());
    EXPECT_FALSE(v.sidebar()->isVisible());
}

TEST_F(MainWindowTest, RememberedRuleIsSelectedAndAStaleOneFallsBackToTheFirst) {
    AppRule firefox = add("Firefox");
    AppRule curl = add("curl");
    for (auto [remembered, expected] : {std::pair{curl.id.uuidString(), curl.id},
                                        std::pair{UUID::random().uuidString(), firefox.id},
                                        std::pair{std::string("not a uuid"), firefox.id}}) {
        d.defaults->set(SidebarView::lastSelectedRuleKey, DefaultsValue(remembered));
        MainViewController& v = open();
        ASSERT_TRUE(v.selectedRule()) << remembered;
        EXPECT_EQ(v.selectedRule()->id, expected) << remembered;
    }
}

TEST_F(MainWindowTest, StatusFollowsTheProxyAndTimersRunOnlyWhileConnected) {
    add("Firefox");
    MainViewController& v = open();
    proxyState(State{State::Ready{}}, VPNStatus::disconnected);
    EXPECT_EQ(v.statusPill()->text(), "Proxy off");
    EXPECT_TRUE(v.noticeBox()->isVisible());
    EXPECT_TRUE(v.turnOnButton()->isVisible());
    EXPECT_FALSE(v.installButton()->isVisible());
    EXPECT_EQ(v.turnOnButton()->geometry().right() + 1 + 8, v.statusPill()->geometry().left());
    EXPECT_EQ(v.noticeBox()->geometry().topLeft(), QPoint(271 + 28, 68));
    EXPECT_EQ(v.editorScrollView()->geometry().top(), v.noticeBox()->geometry().bottom() + 1);
    EXPECT_FALSE(v.timersRunning());

    proxyState(State{State::Ready{}}, VPNStatus::connected);
    EXPECT_TRUE(v.timersRunning());
    for (const char* name : {"statsTimer", "coverageTimer"}) {
        auto* timer = v.findChild<QTimer*>(name);
        ASSERT_NE(timer, nullptr) << name;
        EXPECT_TRUE(timer->isActive()) << name;
    }
    EXPECT_FALSE(v.noticeBox()->isVisible());
    EXPECT_EQ(v.editorScrollView()->geometry().top(), 52);

    // An error while connected: red with the error, no Turn On; disconnected: Turn On.
    proxy->lastError = "The proxy configuration could not be saved.";
    proxyState(State{State::Ready{}}, VPNStatus::connected);
    EXPECT_EQ(v.noticeLabel()->text(), "The proxy configuration could not be saved.");
    EXPECT_FALSE(v.turnOnButton()->isVisible());
    proxyState(State{State::Ready{}}, VPNStatus::disconnecting);
    EXPECT_TRUE(v.turnOnButton()->isVisible());
    EXPECT_FALSE(v.timersRunning());
    // Both timers stop, the five-second coverage check with the statistics.
    for (const char* name : {"statsTimer", "coverageTimer"}) {
        auto* timer = v.findChild<QTimer*>(name);
        EXPECT_TRUE(!timer || !timer->isActive()) << name;
    }
}

// The notice takes height from the editor's viewport and gives it back; the list follows both ways
// (it used to keep a height measured before the notice went away).
TEST_F(MainWindowTest, ConnectionListFollowsTheViewportAsTheNoticeComesAndGoes) {
    AppRule firefox = add("Firefox");
    add("Terminal");
    // Opened with the proxy off and an error, both gone before the event loop runs.
    proxy->extensionState = State{State::Ready{}};
    proxy->proxyStatus = VPNStatus::disconnected;
    proxy->lastError = "The proxy could not be started.";
    MainViewController& v = open(1240, 720);
    proxy->lastError.reset();
    proxyState(State{State::Ready{}}, VPNStatus::connected);
    v.selectRule(firefox.id);
    EXPECT_TRUE(listReachesTheBottom()) << "the notice gone at once";
    for (int round = 0; round < 2; ++round) {
        proxyState(State{State::NeedsApproval{}}, VPNStatus::invalid);
        ASSERT_TRUE(v.noticeBox()->isVisible());
        EXPECT_TRUE(listReachesTheBottom()) << "with the notice, round " << round;
        proxyState(State{State::Activating{}}, VPNStatus::invalid);
        ASSERT_FALSE(v.noticeBox()->isVisible());
        EXPECT_TRUE(listReachesTheBottom()) << "without it, round " << round;
    }
    v.resize(1240, 900);
    EXPECT_TRUE(listReachesTheBottom()) << "a taller window";
    v.resize(1240, 600);
    EXPECT_TRUE(listReachesTheBottom()) << "a shorter one";
}

TEST_F(MainWindowTest, DetailsPaneOpensForTheSelectedKindAndClosesWithAnotherRule) {
    AppRule app = add("Simulator App", true);
    AppRule desktop = add("Firefox");
    MainViewController& v = open();
    v.selectRule(app.id);
    RequestEvent request;
    request.id = "r1";
    request.method = "GET";
    request.url = "https://api.example.com/items";
    v.showRequestDetails(request);
    v.showRequestDetails(request);
    v.layoutIfNeeded();
    EXPECT_TRUE(v.detailsPane()->isVisible());
    EXPECT_FALSE(v.connectionDetailsPane()->isVisible());
    // C = 629: the pane is 283 wide and the editor takes the rest less the separator.
    EXPECT_EQ(v.detailsPane()->geometry().width(), 283);
    EXPECT_EQ(v.editorScrollView()->geometry().width(), 345);
    int opened = 0;
    for (const auto& event : sink->take())
        opened += event.first == "Request.opened" ? 1 : 0;
    EXPECT_EQ(opened, 1);

    // The switch hides the pane; the menu item's title follows it.
    EXPECT_EQ(v.detailsAction()->text(), "Hide Details");
    v.toggleRequestDetails();
    v.layoutIfNeeded();
    EXPECT_FALSE(v.detailsPane()->isVisible());
    EXPECT_EQ(v.detailsAction()->text(), "Show Details");
    EXPECT_EQ(v.editorScrollView()->geometry().width(), 629);
    v.toggleRequestDetails();

    // A desktop-app rule: the pane goes, and its value with it.
    v.selectRule(desktop.id);
    v.layoutIfNeeded();
    EXPECT_FALSE(v.detailsPane()->isVisible());
    EXPECT_FALSE(v.detailsAction()->isEnabled());
    EXPECT_FALSE(v.exportAction()->isEnabled());
    v.selectRule(app.id);
    v.layoutIfNeeded();
    EXPECT_FALSE(v.detailsPane()->isVisible());
}

TEST_F(MainWindowTest, ExportSavesTheListedRequestsOfTheSelectedSimulatorRule) {
    AppRule app = add("Maps", true);
    MainViewController& v = open();
    std::vector<std::pair<std::size_t, std::string>> exports;
    v.onExportHAR = [&](const SharedRequests& requests, const std::string& title, QWidget*) {
        exports.emplace_back(requests.size(), title);
    };
    v.selectRule(app.id);
    EXPECT_FALSE(v.exportAction()->isEnabled());
    RequestEvent request;
    request.id = "r1";
    request.bundleID = app.appIdentifier;
    request.method = "GET";
    request.url = "https://api.example.com/items";
    requestLog.record({request});
    EXPECT_TRUE(qttest::waitUntil([&] { return v.exportAction()->isEnabled(); }));
    v.exportAction()->trigger();
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(exports[0], (std::pair<std::size_t, std::string>{1, "Maps"}));

    // The search typed into the list leaves nothing: disabled at once, and enabled again as
    // the search is cleared.
    QLineEdit* search = v.editor()->connectionList()->searchField();
    search->setFocus();
    QTest::keyClicks(search, "nothing matches this");
    EXPECT_FALSE(v.exportAction()->isEnabled());
    search->selectAll();
    QTest::keyClick(search, Qt::Key_Backspace);
    EXPECT_TRUE(v.exportAction()->isEnabled());
}

// The list's search finds each request by what it holds now: a request reported again with a new
// URL by its new words only, and each of two apps that report the same request id by its own.
TEST_F(MainWindowTest, RequestSearchFindsEachRequestByItsCurrentWordsAndItsOwnApp) {
    AppRule all = addAllApps();
    MainViewController& v = open();
    v.selectRule(all.id);
    ConnectionListView& list = *v.editor()->connectionList();
    auto report = [&](const std::string& id, const std::string& bundleID, const std::string& url,
                      std::optional<std::int64_t> status, double startedAt) {
        RequestEvent e;
        e.id = id;
        e.state = RequestEvent::State::finished;
        e.bundleID = bundleID;
        e.method = "GET";
        e.url = url;
        e.status = status;
        e.startedAt = startedAt;
        requestLog.record({e});
    };
    auto listedURLs = [&] {
        std::vector<std::string> urls;
        for (const auto& request : list.requests())
            urls.push_back(request->url);
        return urls;
    };
    using URLs = std::vector<std::string>;
    QLineEdit* search = list.searchField();
    auto type = [&](const char* text) {
        search->selectAll();
        QTest::keyClicks(search, text);
    };

    report("r", "com.example.shop", "https://old-host.test/first", 200, 1);
    ASSERT_TRUE(qttest::waitUntil([&] { return list.requests().size() == 1; }));
    search->setFocus();
    type("old-host");
    EXPECT_EQ(listedURLs(), URLs{"https://old-host.test/first"});
    // Reported again while the search stands, then searched anew.
    report("r", "com.example.shop", "https://new-host.test/second", 500, 1);
    EXPECT_TRUE(qttest::waitUntil([&] { return list.requests().empty(); }));
    type("new-host");
    EXPECT_EQ(listedURLs(), URLs{"https://new-host.test/second"});
    type("old-host");
    EXPECT_EQ(listedURLs(), URLs{});

    search->selectAll();
    QTest::keyClick(search, Qt::Key_Backspace);
    report("1", "com.example.alpha", "https://alpha.test/", 200, 2);
    report("1", "com.example.beta", "https://beta.test/", 200, 3);
    ASSERT_TRUE(qttest::waitUntil([&] { return list.requests().size() == 3; }));
    type("alpha.test");
    EXPECT_EQ(listedURLs(), URLs{"https://alpha.test/"});
    type("beta.test");
    EXPECT_EQ(listedURLs(), URLs{"https://beta.test/"});
    v.layoutIfNeeded();
    QTest::qWait(50);
    qttest::saveScreenshot(&v, "searched-by-app-light");
    qttest::setDarkMode(true);
    QTest::qWait(50);
    qttest::saveScreenshot(&v, "searched-by-app-dark");
}

// With a search typed, the list's cached texts hold about what the log still holds of an app that
// sends large text bodies, measured in bytes: the texts of events the log slims or drops go with
// them, and Clear releases all of them, also after new small events and when more than 64 go.
TEST_F(MainWindowTest, RequestSearchHoldsTheTextsOfWhatTheLogHoldsAndReleasesThemOnClear) {
    AppRule all = addAllApps();
    MainViewController& v = open();
    v.selectRule(all.id);
    ConnectionListView& list = *v.editor()->connectionList();
    QLineEdit* search = list.searchField();
    search->setFocus();
    QTest::keyClicks(search, "needle");
    const std::string body = "<p>needle</p>" + std::string(300 * 1024, 'x');
    int sent = 0;
    auto send = [&](int count, bool large) {
        std::vector<RequestEvent> events;
        for (int i = 0; i < count; ++i, ++sent) {
            RequestEvent e;
            e.id = "r" + std::to_string(sent);
            e.state = RequestEvent::State::finished;
            e.bundleID = "com.example.shop";
            e.method = "GET";
            e.url = "https://shop.test/needle/" + std::to_string(sent);
            e.status = 200;
            e.startedAt = sent;
            e.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/html"}};
            if (large)
                e.responseBody = base64Encode(body);
            events.push_back(std::move(e));
        }
        requestLog.record(events);
    };
    auto listed = [&](std::size_t count) {
        return qttest::waitUntil([&] {
            return list.state().allRequests().size() == count &&
                   (count == 0 ||
                    list.state().allRequests().front()->id == "r" + std::to_string(sent - 1));
        });
    };
    for (int batch = 0; batch < 12; ++batch) {
        send(5, true);
        ASSERT_TRUE(listed(requestLog.count()));
        EXPECT_LE(list.state().searchCacheBytes(), RequestLog::maximumBytesPerKey) << batch;
    }
    // The newest events keep their bodies, and the search holds their texts.
    EXPECT_GE(list.state().searchCacheBytes(), 2 * body.size());
    EXPECT_EQ(list.requests().size(), requestLog.count());

    requestLog.clear(all);
    ASSERT_TRUE(listed(0));
    EXPECT_EQ(list.state().searchCacheBytes(), 0u);
    send(100, false);
    ASSERT_TRUE(listed(100));
    EXPECT_LE(list.state().searchCacheBytes(), 100u * 1024);
    EXPECT_EQ(list.requests().size(), 100u);

    // A Clear of more than 64 listed requests reads the list anew rather than following its
    // changes one by one: their texts go all the same.
    ASSERT_GT(list.state().searchCacheBytes(), 0u);
    requestLog.clear(all);
    ASSERT_TRUE(listed(0));
    EXPECT_EQ(list.state().searchCacheBytes(), 0u);
}

// A rule and a device named in markup: "Nothing to monitor" shows both as their characters.
TEST_F(MainWindowTest, NothingToMonitorShowsNamesAsTheirCharacters) {
    qttest::MarkupBait bait;
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.Shop";
    rule.displayName = "<i>x</i>" + bait.markup().toStdString();
    rule.simulator = SimulatorScope(UUID::random().uuidString(), "<h1>Phone</h1>");
    store->add(rule);
    MainViewController& v = open();
    v.selectRule(rule.id);
    QPushButton* prompt = monitoringPrompt(v);
    ASSERT_NE(prompt, nullptr);
    prompt->click();
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    QMessageBox* box = qttest::visibleMessageBox();
    const QString message =
        QString::fromStdString(rule.displayName) + " isn't installed on <h1>Phone</h1>.";
    EXPECT_EQ(box->text().toStdString(), message.toStdString());
    EXPECT_TRUE(qttest::plainLabelShows(box, message));
    EXPECT_EQ(qttest::labelsShowingMarkup(box), std::vector<std::string>());
    qttest::saveScreenshot(box, "nothing-to-monitor");
    EXPECT_FALSE(bait.pictureOpened());
    box->close();
}

// Without simulator tools, "Turn On Request Monitoring" says that the tools are missing, as the
// catalog's listing found, rather than that no app is running: for one app's rule and for an
// all-apps rule, which asks for the running apps first.
TEST_F(MainWindowTest, MonitoringWithoutSimulatorToolsSaysTheToolsAreMissing) {
    auto services = fake.services(unused);
    services.mainQueue = [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    services.locateTool = []() -> std::optional<std::string> { return std::nullopt; };
    catalog = SimulatorCatalog::create(std::move(services));
    bool listed = false;
    catalog->refresh([&] { listed = true; });
    ASSERT_TRUE(qttest::waitUntil([&] { return listed; }));
    const AppRule rules[] = {add("Shop", true), addAllApps()};
    MainViewController& v = open();
    for (const AppRule& rule : rules) {
        SCOPED_TRACE(rule.displayName);
        v.selectRule(rule.id);
        now += 60; // past the starting window
        v.updateMonitoringStatus();
        QPushButton* prompt = nullptr;
        for (auto* button : v.findChildren<QPushButton*>())
            if (button->text() == "Turn On Request Monitoring")
                prompt = button;
        ASSERT_NE(prompt, nullptr);
        ASSERT_TRUE(qttest::waitUntil([&] { return prompt->isVisible(); }));
        prompt->click();
        ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
        QMessageBox* box = qttest::visibleMessageBox();
        EXPECT_EQ(box->windowTitle().toStdString(), "Couldn't launch with request monitoring");
        EXPECT_EQ(box->text().toStdString(),
                  "The iOS Simulator tools are missing: xcrun isn't available on this computer.");
        box->close();
        ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() == nullptr; }));
    }
}

// A burst of reports makes one update of the selected rule's requests, and the list shares the
// log's events instead of copying them (bodies included); a status tick with nothing new
// reloads nothing.
TEST_F(MainWindowTest, ABurstOfReportsMakesOneCoalescedUpdateWithoutCopies) {
    AppRule all = addAllApps();
    MainViewController& v = open();
    v.selectRule(all.id);
    ConnectionListView& list = *v.editor()->connectionList();
    // Each update of the list is one reset or one run of rows inserted on top.
    QSignalSpy resets(list.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(list.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(list.model(), &QAbstractItemModel::dataChanged);
    auto updates = [&] { return resets.size() + inserted.size(); };
    for (int batch = 0; batch < 20; ++batch) {
        std::vector<RequestEvent> events;
        for (int app = 0; app < 4; ++app) {
            RequestEvent e;
            e.id = std::to_string(batch) + "-" + std::to_string(app);
            e.bundleID = "com.example.app" + std::to_string(app);
            e.method = "GET";
            e.url = "https://api.example.com/" + e.id;
            e.startedAt = batch;
            e.responseBody = std::string(4096, 'x');
            events.push_back(std::move(e));
        }
        requestLog.record(events);
    }
    ASSERT_TRUE(qttest::waitUntil([&] { return list.requests().size() == 80; }));
    QTest::qWait(3 * MainViewController::logChangeCoalescingMilliseconds);
    EXPECT_EQ(updates(), 1);
    const auto listing = requestLog.listing();
    ASSERT_EQ(listing->events.size(), 80u);
    for (std::size_t i = 0; i < 80; ++i)
        EXPECT_EQ(list.requests()[i].get(), listing->events[i].get()) << i;

    const auto changesBefore = changed.size();
    v.updateMonitoringStatus(); // what the statistics tick does every second
    EXPECT_EQ(updates(), 1);
    EXPECT_EQ(changed.size(), changesBefore);
}

TEST_F(MainWindowTest, SearchCommandFocusesTheListOnlyWithARule) {
    MainViewController& v = open();
    v.activateWindow();
    v.searchAction()->trigger();
    EXPECT_FALSE(v.editor()->connectionList()->searchField()->hasFocus());
    AppRule app = add("Simulator App", true);
    v.selectRule(app.id);
    v.searchAction()->trigger();
    EXPECT_TRUE(qttest::waitUntil(
        [&] { return QApplication::focusWidget() == v.editor()->connectionList()->searchField(); },
        std::chrono::seconds(2)));
}

// With the proxy not connected, the statistics line shows its idle text for whichever rule is
// selected, a newly added one included, not a blank line.
TEST_F(MainWindowTest, IdleStatisticsTextFollowsTheSelectionWhileTheProxyIsOff) {
    AppRule firefox = add("Firefox");
    AppRule off = add("Text Editor");
    off.isEnabled = false;
    store->update(off);
    MainViewController& v = open();
    proxyState(State{State::Ready{}}, VPNStatus::disconnected);
    const QString waiting = QStringLiteral("Waiting for the proxy to start\u2026");
    const QString idle = QStringLiteral("Off. Turn on Watching to see this app's traffic.");
    v.selectRule(off.id);
    EXPECT_EQ(v.editor()->statsLabel()->text(), idle);
    v.selectRule(firefox.id);
    EXPECT_EQ(v.editor()->statsLabel()->text(), waiting);
    AppRule added = add("Terminal");
    v.selectRule(added.id);
    EXPECT_EQ(v.editor()->statsLabel()->text(), waiting);
}

// A device renamed in the simulator catalog: the sidebar row shows the new name without any
// rule changing.
TEST_F(MainWindowTest, SidebarFollowsTheSimulatorCatalog) {
    const std::string runtime = "com.apple.CoreSimulator.SimRuntime.iOS-18-1";
    fake.addDevice(runtime, {{"udid", "AAAA-1111"}, {"name", "iPhone 15"}, {"state", "Booted"}});
    AppRule app = add("Maps", true);
    app.simulator = SimulatorScope("AAAA-1111", "iPhone 15");
    store->update(app);
    // A catalog that tells of its changes, as the application's does.
    auto services = fake.services(unused);
    services.mainQueue = [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    services.postDidChange = [](const SimulatorCatalog& changed) {
        NotificationCenter::defaultCenter().post("SimulatorCatalogDidChange", &changed);
    };
    catalog = SimulatorCatalog::create(std::move(services));
    MainViewController& v = open();
    auto subtitle = [&] {
        QAbstractItemModel* model = v.sidebar()->listView()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data().toString() == "Maps")
                return model->index(row, 0).data(SidebarModel::SubtitleRole).toString();
        return QString();
    };
    ASSERT_TRUE(qttest::waitUntil([&] { return catalog->device("AAAA-1111").has_value(); },
                                  std::chrono::seconds(120)));
    EXPECT_TRUE(subtitle().contains("iPhone 15")) << subtitle().toStdString();

    fake.state["devices"][runtime][0]["name"] = "iPhone 15 Pro";
    fake.save();
    catalog->refresh();
    ASSERT_TRUE(qttest::waitUntil(
        [&] {
            auto device = catalog->device("AAAA-1111");
            return device && device->name == "iPhone 15 Pro";
        },
        std::chrono::seconds(120)));
    QCoreApplication::processEvents();
    EXPECT_TRUE(subtitle().contains("iPhone 15 Pro")) << subtitle().toStdString();
    EXPECT_EQ(v.selectedRule()->id, app.id) << "the rebuild kept the selection";
}

// Return presses "Turn On", the default button, while the proxy is off; a search field keeps
// its own Return.
TEST_F(MainWindowTest, ReturnPressesTurnOnWhileTheProxyIsOff) {
    AppRule app = add("Maps", true);
    MainViewController& v = open();
    v.activateWindow();
    proxyState(State{State::Ready{}}, VPNStatus::disconnected);
    ASSERT_TRUE(v.turnOnButton()->isVisible());
    QSignalSpy pressed(v.turnOnButton(), &QPushButton::clicked);
    QLineEdit* search = v.editor()->connectionList()->searchField();
    search->setFocus();
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_EQ(pressed.count(), 0);
    QWidget* list = v.sidebar()->listView();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(pressed.count(), 1);
    QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(pressed.count(), 2);

    proxyState(State{State::Ready{}}, VPNStatus::connected);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(pressed.count(), 2) << "no Turn On to press";
    EXPECT_EQ(v.selectedRule()->id, app.id);
}

// Without monitoring the prompt to start it shows alone: no "No requests yet." over it; Tab
// reaches its controls from top to bottom.
TEST_F(MainWindowTest, MonitoringPromptShowsWithoutAnEmptyTextAndTabsAsLaidOut) {
    AppRule app = add("Maps", true);
    MainViewController& v = open();
    v.selectRule(app.id);
    now += 60; // past the starting window
    v.updateMonitoringStatus();
    ConnectionListView* list = v.editor()->connectionList();
    EXPECT_TRUE(list->state().needsMonitoring());
    for (auto* label : list->findChildren<ElidedLabel*>()) {
        if (label->isVisible()) {
            EXPECT_FALSE(label->text().startsWith("No requests yet"))
                << label->text().toStdString();
        }
    }
    // Tab reaches the prompt's button before the link under it, both laid over the table.
    v.layoutIfNeeded();
    EXPECT_EQ(
        qttest::tabOrder(&v).join(" | ").toStdString(),
        "Rules | Add an app | Remove the selected rule | Watching | Any Simulator | "
        "No Throttling | No Failures | All Hosts | Search | Add a Filter | Inspector | Requests | "
        "Turn On Request Monitoring | Or add it to your own run configuration…");
}

// What a screen reader finds: every control named for what it does, with the role it has,
// in the window, in each strip popover and in the custom conditions sheet.
TEST_F(MainWindowTest, EveryControlHasANameAndItsRoleForAScreenReader) {
    AppRule desktop = add("Firefox");
    AppRule simulator = add("Maps", true);
    MainViewController& v = open(1240, 720);
    v.setWindowTitle("Tardigon"); // as the main window it stands for
    v.activateWindow();
    QApplication::setActiveWindow(&v);
    RequestEvent request;
    request.id = "r1";
    request.bundleID = simulator.appIdentifier;
    request.method = "GET";
    request.url = "https://api.example.com/items";
    request.status = 200;
    request.state = RequestEvent::State::finished;
    for (const AppRule& rule : {desktop, simulator}) {
        SCOPED_TRACE(rule.displayName);
        v.selectRule(rule.id);
        if (rule.simulator) {
            requestLog.record({request});
            v.showRequestDetails(request);
        }
        v.layoutIfNeeded();
        EXPECT_EQ(qttest::accessibilityFaults(&v).join("\n").toStdString(), "");
        RuleEditorView* editor = v.editor();
        for (StripButton* button :
             {editor->networkButton(), editor->failuresButton(), editor->hostsButton()}) {
            SCOPED_TRACE(button->title().toStdString());
            // Opened by a click while the sidebar has the focus: the focus goes into
            // the popover, so nothing done there is announced as the sidebar's row.
            v.sidebar()->listView()->setFocus(Qt::MouseFocusReason);
            button->click();
            StripPopover* popover = button == editor->networkButton()    ? editor->networkPopover()
                                    : button == editor->failuresButton() ? editor->failuresPopover()
                                                                         : editor->hostsPopover();
            ASSERT_TRUE(popover->isShown());
            EXPECT_FALSE(v.sidebar()->listView()->hasFocus());
            EXPECT_TRUE(popover->popover()->isAncestorOf(QApplication::focusWidget()));
            // Reached from the button that opened it, as a reader walks the tree.
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(button);
            ASSERT_EQ(node->childCount(), 1);
            EXPECT_EQ(node->child(0)->object(), popover->popover());
            EXPECT_EQ(qttest::accessibilityFaults(popover->popover()).join("\n").toStdString(), "");
            popover->popover()->close();
        }
    }
}

// Beside the connection details pane at the window's default size, the list's fixed columns
// outgrow it: the columns they push out stay reachable by scrolling sideways.
TEST_F(MainWindowTest, NarrowConnectionListScrollsToEveryColumn) {
    AppRule firefox = add("Firefox");
    MainViewController& v = open(1240, 720);
    proxyState(State{State::Ready{}}, VPNStatus::connected);
    v.selectRule(firefox.id);
    ConnectionActivity activity;
    for (int i = 0; i < 3; ++i) {
        ConnectionInfo connection;
        connection.id = UUID::random();
        connection.ruleID = firefox.id;
        connection.host = "api" + std::to_string(i) + ".example.com";
        connection.port = "443";
        connection.bytesDownloaded = 2048 * (i + 1);
        connection.duration = 12;
        connection.outcome = "Refused by server";
        connection.failed = true;
        activity.connections.push_back(connection);
    }
    v.editor()->updateActivity(activity);
    v.showConnectionDetails(activity.connections[0]);
    v.layoutIfNeeded();
    ASSERT_TRUE(v.connectionDetailsPane()->isVisible());
    QTest::qWait(50);
    QTableView* table = v.editor()->connectionList()->tableView();
    const int shown = table->viewport()->width();
    const int needed = table->horizontalHeader()->length();
    ASSERT_GT(needed, shown) << "the columns fit: nothing to scroll to";
    EXPECT_TRUE(table->horizontalScrollBar()->isVisible());
    EXPECT_GE(shown + table->horizontalScrollBar()->maximum(), needed);
    qttest::saveScreenshot(&v, "main-window-narrow-list-light");
    qttest::setDarkMode(true);
    QTest::qWait(50);
    qttest::saveScreenshot(&v, "main-window-narrow-list-dark");
    qttest::setDarkMode(false);
    table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->maximum());
    QTest::qWait(50);
    qttest::saveScreenshot(&v, "main-window-narrow-list-scrolled");
}

// Keys alone, as a user without a mouse: Space opens the network popover with the focus
// inside, the arrows move between tiles, Return or Space chooses, Escape closes it with the
// focus back on the button; Tab enters the request table and leaves it again without
// touching the selection.
TEST_F(MainWindowTest, NetworkPopoverAndTheTableWorkWithKeysAlone) {
    AppRule maps = add("Maps", true);
    MainViewController& v = open(1240, 720);
    v.selectRule(maps.id);
    std::vector<RequestEvent> requests;
    for (int i = 0; i < 3; ++i) {
        RequestEvent request;
        request.id = "r" + std::to_string(i);
        request.bundleID = maps.appIdentifier;
        request.method = "GET";
        request.url = "https://api.example.com/items/" + std::to_string(i);
        requests.push_back(request);
    }
    requestLog.record(requests);
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return v.editor()->connectionList()->requests().size() == requests.size(); }));
    v.layoutIfNeeded();
    v.activateWindow();
    QApplication::setActiveWindow(&v);
    auto press = [](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, key, modifiers);
    };

    RuleEditorView* editor = v.editor();
    StripButton* network = editor->networkButton();
    network->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_TRUE(editor->networkPopover()->isShown());
    // In on the chosen tile ("No Throttling"), then down into the grid and one to the
    // right.
    ConditionsPickerView* picker = editor->conditionsPicker();
    EXPECT_EQ(QApplication::focusWidget(), picker->fullSpeedTile());
    press(Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget(), picker->tiles()[0]);
    press(Qt::Key_Right);
    ASSERT_EQ(QApplication::focusWidget(), picker->tiles()[1]);
    const PresetTile chosen = picker->tiles()[1]->tile();
    ASSERT_EQ(chosen.action, PresetTile::Action::preset);
    press(Qt::Key_Return);
    EXPECT_EQ(store->rule(maps.id)->profile, ThrottleProfile{ConstantShape{chosen.conditions}});
    // The grid was built again for the choice; the focus stays where it was.
    ASSERT_EQ(QApplication::focusWidget(), picker->tiles()[1]);
    EXPECT_TRUE(picker->tiles()[1]->isSelected());
    // Space chooses too.
    press(Qt::Key_Right);
    ASSERT_EQ(QApplication::focusWidget(), picker->tiles()[2]);
    const PresetTile spaced = picker->tiles()[2]->tile();
    ASSERT_EQ(spaced.action, PresetTile::Action::preset);
    press(Qt::Key_Space);
    EXPECT_EQ(store->rule(maps.id)->profile, ThrottleProfile{ConstantShape{spaced.conditions}});
    press(Qt::Key_Escape);
    EXPECT_FALSE(editor->networkPopover()->isShown());
    EXPECT_EQ(QApplication::focusWidget(), network);

    // Tab reaches the table; the arrows choose a row; Tab leaves, Shift+Tab comes back,
    // and the row chosen stays chosen all along.
    QTableView* table = editor->connectionList()->tableView();
    auto selectedRow = [table] {
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.front().row();
    };
    for (int i = 0; i < 20 && QApplication::focusWidget() != table; ++i)
        press(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), table);
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    const int row = selectedRow();
    EXPECT_GE(row, 0);
    press(Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), table);
    EXPECT_EQ(selectedRow(), row);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), table);
    EXPECT_EQ(selectedRow(), row);
}

// The custom conditions sheet by keyboard: Return on "Custom…" opens it with the focus
// in the Download field, its controls are named, Tab runs as laid out (Cancel before
// Apply), and Escape gives the focus back to the network button.
TEST_F(MainWindowTest, CustomConditionsSheetByKeyboard) {
    AppRule firefox = add("Firefox");
    open(1240, 720);
    QMainWindow frame;
    frame.setCentralWidget(view.release());
    frame.resize(1240, 720);
    frame.show();
    frame.activateWindow();
    QApplication::setActiveWindow(&frame);
    auto& v = *static_cast<MainViewController*>(frame.centralWidget());
    v.selectRule(firefox.id);
    RuleEditorView* editor = v.editor();
    editor->networkButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(editor->networkButton(), Qt::Key_Space);
    ASSERT_TRUE(editor->networkPopover()->isShown());
    PresetTileView* custom = editor->conditionsPicker()->tiles().back();
    ASSERT_EQ(custom->tile().action, PresetTile::Action::custom);
    custom->setFocus(Qt::TabFocusReason);
    QTest::keyClick(custom, Qt::Key_Return);
    ConditionsSheet* sheet = ConditionsPickerView::openSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(editor->networkPopover()->isShown());
    EXPECT_EQ(sheet->parentWidget(), &frame);
    EXPECT_EQ(qttest::accessibilityFaults(sheet).join("\n").toStdString(), "");
    QAccessibleInterface* download =
        QAccessible::queryAccessibleInterface(sheet->field(SheetField::download));
    EXPECT_EQ(download->text(QAccessible::Name), "Download");
    EXPECT_TRUE(download->text(QAccessible::Description).startsWith("kbps"));
    EXPECT_EQ(qttest::tabOrder(sheet, sheet->field(SheetField::download)),
              (QStringList{"Download", "Upload", "Latency", "Jitter", "Loss",
                           "Save as preset named", "Preset name", "Cancel", "Apply"}));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(qttest::waitUntil([&] { return ConditionsPickerView::openSheet() == nullptr; },
                                  std::chrono::seconds(2)));
    EXPECT_TRUE(qttest::waitUntil([&] { return frame.focusWidget() == editor->networkButton(); },
                                  std::chrono::seconds(2)));
}

// What a screen reader hears after each change made by keys names the control the keys are on,
// not the sidebar row that the change redraws; "−" leaves the focus on the list, on the rule
// that took the removed one's place.
TEST_F(MainWindowTest, FocusReportsAfterChangesByKeysNameTheFocusedControl) {
    qttest::FocusReportAudit audit;
    ASSERT_TRUE(qttest::FocusReportAudit::isListening());
    AppRule maps = add("Maps", true);
    maps.simulator = SimulatorScope(std::string("abcd-1234"), std::string("iPhone 15"));
    store->update(maps);
    AppRule notes = add("Notes", true);
    MainViewController& v = open(1240, 720);
    // "Turn On" in the top bar: where the focus went when "−" disabled itself under it.
    proxyState(State{State::Ready{}}, VPNStatus::disconnected);
    v.selectRule(maps.id);
    v.layoutIfNeeded();
    v.activateWindow();
    QApplication::setActiveWindow(&v);
    RuleEditorView* editor = v.editor();
    // Each key starts a new action, as a person's does: once what the last one did was heard.
    auto press = [](Qt::Key key) {
        ASSERT_TRUE(qttest::waitUntil([] { return !holdsFocusReport(); }));
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, key);
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        std::function<QWidget*()> focusAfter;
        std::function<bool()> changed;
    };
    const AppRule before = *store->rule(maps.id);
    auto openPopover = [&](StripButton* button, StripPopover* popover) {
        button->setFocus(Qt::TabFocusReason);
        press(Qt::Key_Space);
        ASSERT_TRUE(popover->isShown());
    };
    const std::vector<Case> cases{
        {"Watching by Space",
         [&] {
             editor->enabledSwitch()->setFocus(Qt::TabFocusReason);
             press(Qt::Key_Space);
         },
         [&] { return editor->enabledSwitch(); }, [&] { return !store->rule(maps.id)->isEnabled; }},
        {"Watching back on", [&] { press(Qt::Key_Space); }, [&] { return editor->enabledSwitch(); },
         [&] { return store->rule(maps.id)->isEnabled; }},
        {"a device from the device menu",
         [&] {
             editor->deviceButton()->setFocus(Qt::TabFocusReason);
             press(Qt::Key_Space);
             ASSERT_TRUE(qttest::waitUntil([&] { return editor->deviceMenu()->isVisible(); }));
             // Opened on its first item, "Any Simulator".
             QTest::keyClick(editor->deviceMenu(), Qt::Key_Return);
         },
         [&] { return editor->deviceButton(); },
         [&] { return store->rule(maps.id)->simulator != before.simulator; }},
        {"a failure mode",
         [&] {
             openPopover(editor->failuresButton(), editor->failuresPopover());
             press(Qt::Key_Down);
         },
         [&] { return editor->failurePicker()->popUp(); },
         [&] { return store->rule(maps.id)->failure.has_value(); }},
        {"a host mode",
         [&] {
             editor->failuresPopover()->popover()->close();
             openPopover(editor->hostsButton(), editor->hostsPopover());
             press(Qt::Key_Down);
         },
         [&] { return editor->hostFilterView()->popUp(); },
         [&] { return store->rule(maps.id)->hosts != before.hosts; }},
        {"custom conditions applied",
         [&] {
             editor->hostsPopover()->popover()->close();
             openPopover(editor->networkButton(), editor->networkPopover());
             PresetTileView* custom = editor->conditionsPicker()->tiles().back();
             custom->setFocus(Qt::TabFocusReason);
             press(Qt::Key_Return);
             ConditionsSheet* sheet = ConditionsPickerView::openSheet();
             ASSERT_NE(sheet, nullptr);
             QApplication::setActiveWindow(sheet);
             ASSERT_EQ(QApplication::focusWidget(), sheet->field(SheetField::download));
             QTest::keyClicks(QApplication::focusWidget(), "780");
             QPointer<ConditionsSheet> closing(sheet);
             press(Qt::Key_Return);
             // The platform activates a window of its choice once the sheet's window is gone;
             // the window manager's activation of the main window comes after that, not before.
             ASSERT_TRUE(qttest::waitUntil([&] { return closing.isNull(); }));
             QCoreApplication::processEvents();
             QApplication::setActiveWindow(&v); // as the window manager does
         },
         [&] { return editor->networkButton(); },
         [&] { return store->rule(maps.id)->profile != before.profile; }},
        {"the rule removed with \u2212",
         [&] {
             v.sidebar()->removeButton()->setFocus(Qt::TabFocusReason);
             press(Qt::Key_Space);
         },
         [&] { return v.sidebar()->listView(); }, [&] { return store->rule(maps.id) == nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audit.clear();
        c.act();
        QTest::qWait(50);
        EXPECT_TRUE(c.changed());
        EXPECT_EQ(QApplication::focusWidget(), c.focusAfter());
        EXPECT_EQ(audit.faults().join("\n").toStdString(), "");
    }
    ASSERT_TRUE(v.selectedRule());
    EXPECT_EQ(v.selectedRule()->id, notes.id);
}

// "−" on the last rule hides the sidebar with it: the keys go straight on to the empty state's
// "Add App…", and no report names the list on the way. A later change of status keeps them there.
TEST_F(MainWindowTest, RemovingTheLastRuleByKeysLeavesTheFocusOnAddApp) {
    qttest::FocusReportAudit audit;
    ASSERT_TRUE(qttest::FocusReportAudit::isListening());
    AppRule maps = add("Maps", true);
    MainViewController& v = open(1240, 720);
    v.selectRule(maps.id);
    v.layoutIfNeeded();
    v.activateWindow();
    QApplication::setActiveWindow(&v);
    QToolButton* remove = v.sidebar()->removeButton();
    remove->setFocus(Qt::TabFocusReason);
    audit.clear();

    QTest::keyClick(remove, Qt::Key_Space);
    v.layoutIfNeeded();
    QTest::qWait(50);
    ASSERT_EQ(store->rule(maps.id), nullptr);
    ASSERT_TRUE(v.emptyState()->isVisible());
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(v.emptyState()->isAncestorOf(focused));
    ASSERT_NE(qobject_cast<QPushButton*>(focused), nullptr);
    EXPECT_EQ(qobject_cast<QPushButton*>(focused)->text(), QStringLiteral("Add App…"));
    EXPECT_EQ(audit.reports().join("\n").toStdString(), "role 0x2b QPushButton \"Add App…\"");
    EXPECT_EQ(audit.faults().join("\n").toStdString(), "");

    proxyState(State{State::Ready{}}, VPNStatus::disconnected);
    focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(v.emptyState()->isAncestorOf(focused));
    EXPECT_EQ(qobject_cast<QPushButton*>(focused)->text(), QStringLiteral("Add App…"));
}

// A rule removed by automation while its device menu is open from the keys on its device button:
// the menu goes, and the keys go on to "Add App…", heard alone, not back to the hidden button.
// Beside other rules, which leave no "Add App…", they go to the rule list.
TEST_F(MainWindowTest, ARuleRemovedUnderItsOpenDeviceMenuLeavesTheKeysOnAddApp) {
    for (bool others : {false, true}) {
        SCOPED_TRACE(others ? "beside another rule" : "alone");
        for (const AppRule& rule : store->configuration().rules)
            store->remove(rule.id);
        qttest::FocusReportAudit audit;
        if (others)
            add("curl");
        AppRule shop = add("Shop", true);
        MainViewController& v = open(1240, 720);
        v.selectRule(shop.id);
        v.layoutIfNeeded();
        v.activateWindow();
        QApplication::setActiveWindow(&v);
        StripButton* device = v.editor()->deviceButton();
        ASSERT_TRUE(device->isVisible());
        device->setFocus(Qt::TabFocusReason);
        QTest::keyClick(device, Qt::Key_Return);
        ASSERT_TRUE(qttest::waitUntil([&] { return v.editor()->deviceMenu()->isVisible(); }));
        QTest::keyClick(v.editor()->deviceMenu(), Qt::Key_Down);
        QTest::qWait(50);
        audit.clear();

        store->remove(shop.id);
        QTest::qWait(100);
        EXPECT_FALSE(v.editor()->deviceMenu()->isVisible());
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_TRUE(focused->isVisible());
        const QString expected = others ? QStringLiteral("Rules") : QStringLiteral("Add App…");
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(focused);
        EXPECT_EQ((node ? node->text(QAccessible::Name) : QString()).toStdString(),
                  expected.toStdString());
        const QStringList reports = audit.reports();
        ASSERT_EQ(reports.size(), 1) << reports.join("\n").toStdString();
        EXPECT_TRUE(reports.front().contains(expected)) << reports.front().toStdString();
        EXPECT_EQ(audit.faults().join("\n").toStdString(), "");
        view.reset();
    }
}

// A rule added by automation while the keys are on the step's "Add App…": the button goes with
// the step's change, and the keys go to the sidebar's add button, which starts nothing either,
// not on to "Try Again", where the next Return would start an install. The reader hears it alone.
TEST_F(MainWindowTest, ARuleAddedByAutomationMovesTheKeysFromAddAppToTheSidebarsAddButton) {
    qttest::FocusReportAudit audit;
    MainViewController& v = open(1240, 720);
    proxyState(State{State::Failed{"The extension was not installed."}}, VPNStatus::invalid);
    v.layoutIfNeeded();
    v.activateWindow();
    QApplication::setActiveWindow(&v);
    QPushButton* addApp = nullptr;
    for (QPushButton* button : v.emptyState()->findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == QStringLiteral("Add App…"))
            addApp = button;
    ASSERT_NE(addApp, nullptr);
    addApp->setFocus(Qt::TabFocusReason);
    QTest::qWait(50);
    audit.clear();

    add("curl");
    ASSERT_TRUE(qttest::waitUntil([&] { return v.sidebar()->addButton()->isVisible(); }));
    QTest::qWait(50);
    EXPECT_EQ(QApplication::focusWidget(), v.sidebar()->addButton());
    EXPECT_EQ(audit.reports().join("\n").toStdString(), "role 0x2b QToolButton \"Add an app\"");
    EXPECT_EQ(audit.faults().join("\n").toStdString(), "");
}

// A window opened by keys from a strip pop-over is announced where the keys land in it: not first
// the strip button, which gets the keys back as the pop-over closes, nor the control pressed.
TEST_F(MainWindowTest, WindowsOpenedFromStripPopoversAnnounceOnlyWhereTheKeysLand) {
    AppRule maps = add("Maps", true);
    open(1240, 720);
    QMainWindow frame;
    frame.setCentralWidget(view.release());
    frame.resize(1240, 720);
    frame.show();
    auto& v = *static_cast<MainViewController*>(frame.centralWidget());
    v.selectRule(maps.id);
    RuleEditorView* editor = v.editor();
    qttest::FocusReportAudit audit;
    auto name = [](QWidget* widget) {
        return QStringLiteral("\"") +
               QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name) +
               QStringLiteral("\"");
    };
    struct Case {
        const char* name;
        StripButton* button;
        StripPopover* popover;
        QWidget* pressed;
        Qt::Key key;
        std::function<QWidget*()> opened;
    };
    auto modal = [] { return QApplication::activeModalWidget(); };
    const std::vector<Case> cases{
        {"Network › Custom…", editor->networkButton(), editor->networkPopover(),
         editor->conditionsPicker()->tiles().back(), Qt::Key_Return,
         [] { return static_cast<QWidget*>(ConditionsPickerView::openSheet()); }},
        {"Failures › Fail Endpoint…", editor->failuresButton(), editor->failuresPopover(),
         editor->endpointFailuresView()->addButton(), Qt::Key_Space, modal},
        {"Failures › Mock Response…", editor->failuresButton(), editor->failuresPopover(),
         editor->endpointFailuresView()->addMockButton(), Qt::Key_Space,
         []() -> QWidget* {
             const auto& editors = MockEditorController::openEditors();
             return editors.empty() ? nullptr : editors.front();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame.activateWindow();
        QApplication::setActiveWindow(&frame);
        ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &frame; }));
        c.button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(c.button, Qt::Key_Space);
        ASSERT_TRUE(c.popover->isShown());
        c.pressed->setFocus(Qt::TabFocusReason);
        QTest::qWait(60);
        audit.clear();

        QTest::keyClick(c.pressed, c.key);
        ASSERT_TRUE(qttest::waitUntil([&] { return c.opened() && c.opened()->isVisible(); }));
        QWidget* opened = c.opened()->window();
        QApplication::setActiveWindow(opened); // as the window manager does
        ASSERT_TRUE(qttest::waitUntil([&] {
            return QApplication::focusWidget() && opened->isAncestorOf(QApplication::focusWidget());
        }));
        QTest::qWait(100);
        const QStringList heard = audit.reports();
        ASSERT_FALSE(heard.isEmpty()) << "the opened window's control was not announced";
        for (const QString& report : heard) {
            EXPECT_FALSE(report.contains(name(c.button))) << report.toStdString();
            EXPECT_FALSE(report.contains(name(c.pressed))) << report.toStdString();
        }
        EXPECT_TRUE(heard.back().endsWith(name(QApplication::focusWidget())))
            << heard.join('\n').toStdString();
        EXPECT_EQ(audit.faults().join('\n').toStdString(), "");
        opened->close();
        QCoreApplication::processEvents();
    }
}

// Escape inside a details pane closes it and gives the focus back to the table its row was
// chosen in; in the body's find bar it closes only the find bar.
TEST_F(MainWindowTest, EscapeInADetailsPaneGivesTheFocusBackToTheTable) {
    AppRule maps = add("Maps", true);
    AppRule firefox = add("Firefox");
    MainViewController& v = open(1240, 720);
    v.activateWindow();
    QApplication::setActiveWindow(&v);
    QTableView* table = v.editor()->connectionList()->tableView();
    auto chooseRowByKeys = [&] {
        v.layoutIfNeeded();
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Down);
        v.layoutIfNeeded();
    };

    v.selectRule(maps.id);
    RequestEvent request;
    request.id = "r1";
    request.bundleID = maps.appIdentifier;
    request.method = "GET";
    request.url = "https://api.example.com/notes";
    request.status = 200;
    request.state = RequestEvent::State::finished;
    request.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/plain"}};
    request.responseBody = base64Encode(std::string_view("plain words"));
    RequestEvent second = request;
    second.id = "r2";
    requestLog.record({request, second});
    ASSERT_TRUE(
        qttest::waitUntil([&] { return v.editor()->connectionList()->requests().size() == 2; }));
    chooseRowByKeys();
    ASSERT_TRUE(v.detailsPane()->isVisible());
    BodyTextView* body = v.detailsPane()->textView();
    ASSERT_TRUE(body->isVisible());
    body->editor()->setFocus(Qt::TabFocusReason);
    body->showFindBarAction()->trigger();
    ASSERT_EQ(QApplication::focusWidget(), body->findField());
    QTest::keyClick(body->findField(), Qt::Key_Escape);
    EXPECT_FALSE(body->isFindBarVisible());
    EXPECT_TRUE(v.detailsPane()->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), body->editor());
    QTest::keyClick(body->editor(), Qt::Key_Escape);
    v.layoutIfNeeded();
    EXPECT_FALSE(v.showsDetailsPane());
    EXPECT_EQ(QApplication::focusWidget(), table);
    QTest::qWait(20);
    qttest::saveScreenshot(&v, "escape-back-to-table-light");
    qttest::setDarkMode(true);
    QTest::qWait(20);
    qttest::saveScreenshot(&v, "escape-back-to-table-dark");
    qttest::setDarkMode(false);

    v.selectRule(firefox.id);
    proxyState(State{State::Ready{}}, VPNStatus::connected);
    ConnectionActivity activity;
    ConnectionInfo connection;
    connection.id = UUID::random();
    connection.ruleID = firefox.id;
    connection.host = "api.example.com";
    connection.port = "443";
    connection.duration = 2;
    activity.connections.push_back(connection);
    connection.id = UUID::random();
    activity.connections.push_back(connection);
    v.editor()->updateActivity(activity);
    chooseRowByKeys();
    ASSERT_TRUE(v.connectionDetailsPane()->isVisible());
    v.connectionDetailsPane()->closeButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    v.layoutIfNeeded();
    EXPECT_FALSE(v.showsDetailsPane());
    EXPECT_EQ(QApplication::focusWidget(), table);
}

// Where the keyboard focus is must show: on a strip button, a segment and a table row,
// in both appearances (looked at by people; the grab only checks that something is
// drawn).
TEST_F(MainWindowTest, ScreenshotsOfTheKeyboardFocus) {
    AppRule firefox = add("Firefox");
    AppRule maps = add("Maps", true);
    RequestEvent request;
    request.id = "r1";
    request.bundleID = maps.appIdentifier;
    request.method = "GET";
    request.url = "https://api.example.com/items";
    request.status = 200;
    request.state = RequestEvent::State::finished;
    std::vector<RequestEvent> requests(3, request);
    for (int i = 0; i < 3; ++i) {
        requests[i].id = "r" + std::to_string(i);
        requests[i].url += "/" + std::to_string(i);
    }
    requestLog.record(requests);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        const QString mode = dark ? "dark" : "light";
        MainViewController& v = open(1240, 720);
        v.activateWindow();
        QApplication::setActiveWindow(&v);
        v.selectRule(firefox.id);
        v.layoutIfNeeded();
        v.editor()->networkButton()->setFocus(Qt::TabFocusReason);
        QTest::qWait(20);
        qttest::saveScreenshot(&v, "focus-strip-button-" + mode);
        QTest::keyClick(v.editor()->networkButton(), Qt::Key_Space);
        QTest::qWait(20);
        qttest::saveScreenshot(v.editor()->networkPopover()->popover(), "focus-tile-" + mode);
        v.editor()->networkPopover()->popover()->close();
        auto* segment = v.editor()->connectionList()->findChild<SegmentButton*>();
        ASSERT_NE(segment, nullptr);
        segment->setFocus(Qt::TabFocusReason);
        QTest::qWait(20);
        qttest::saveScreenshot(&v, "focus-segment-" + mode);
        v.selectRule(maps.id);
        v.layoutIfNeeded();
        QTableView* table = v.editor()->connectionList()->tableView();
        table->setFocus(Qt::TabFocusReason);
        QTest::keyClick(table, Qt::Key_Down);
        QTest::qWait(20);
        qttest::saveScreenshot(&v, "focus-table-row-" + mode);
    }
}

// Tab follows the layout: the top bar's button first, then the sidebar, the editor from top to
// bottom and left to right (the search field before the buttons right of it), the table once.
TEST_F(MainWindowTest, TabFollowsTheLayout) {
    AppRule maps = add("Maps", true);
    MainViewController& v = open(1240, 720);
    v.selectRule(maps.id);
    proxyState(State{State::Ready{}}, VPNStatus::disconnected);
    RequestEvent request;
    request.id = "r1";
    request.bundleID = maps.appIdentifier;
    request.method = "GET";
    request.url = "https://api.example.com/items";
    requestLog.record({request});
    // Log changes reach the window once per frame; Export takes its place once enabled.
    ASSERT_TRUE(qttest::waitUntil([&] { return v.exportAction()->isEnabled(); }));
    v.layoutIfNeeded();
    ASSERT_TRUE(v.turnOnButton()->isVisible());
    EXPECT_EQ(qttest::tabOrder(&v, v.turnOnButton()).join(" | ").toStdString(),
              "Turn On | Rules | Add an app | Remove the selected rule | Watching | "
              "Any Simulator | No Throttling | No Failures | All Hosts | Search | Add a Filter | "
              "Inspector | "
              "Export | Requests");
}

// The notice under the status, given while the window is hidden (onboarding is up, then "Set Up
// Later"), gives way to the steps as it does in a shown window, rather than showing unplaced at
// the window's corner; with a rule it is placed under the status.
TEST_F(MainWindowTest, TheNoticeGivenWhileHiddenIsPlacedWhenTheWindowShows) {
    MainViewController& v = open(1240, 720);
    v.hide();
    proxyState(State{State::Failed{"The extension was not installed."}}, VPNStatus::invalid);
    v.show();
    v.layoutIfNeeded();
    EXPECT_TRUE(v.emptyState()->isVisible());
    EXPECT_FALSE(v.noticeBox()->isVisible()) << v.noticeBox()->geometry().x();
    AppRule firefox = add("Firefox");
    v.selectRule(firefox.id);
    v.layoutIfNeeded();
    ASSERT_TRUE(v.noticeBox()->isVisible());
    EXPECT_GT(v.noticeBox()->x(), 271);
    EXPECT_GT(v.noticeBox()->y(), 52);
}

TEST_F(MainWindowTest, Screenshots) {
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        const QString mode = dark ? "dark" : "light";
        {
            MainViewController& v = open(1240, 720);
            QTest::qWait(50);
            qttest::saveScreenshot(&v, "main-window-first-run-" + mode);
        }
        AppRule firefox = add("Firefox");
        add("Simulator App", true);
        {
            MainViewController& v = open(1240, 720);
            v.selectRule(firefox.id);
            proxyState(State{State::Ready{}}, VPNStatus::disconnected);
            QTest::qWait(50);
            qttest::saveScreenshot(&v, "main-window-proxy-off-" + mode);
            proxy->lastError.reset();
            proxyState(State{State::Ready{}}, VPNStatus::connected);
            v.selectRule(store->configuration().rules[1].id);
            RequestEvent request;
            request.id = "r1";
            request.method = "GET";
            request.url = "https://api.example.com/items?page=2";
            request.status = 200;
            request.state = RequestEvent::State::finished;
            v.showRequestDetails(request);
            v.layoutIfNeeded();
            QTest::qWait(50);
            qttest::saveScreenshot(&v, "main-window-details-" + mode);
        }
        add("Terminal");
        add("Maps", true);
        AppRule music = add("Music");
        music.isEnabled = false;
        store->update(music);
        {
            MainViewController& v = open(1240, 720);
            proxyState(State{State::Ready{}}, VPNStatus::connected);
            v.selectRule(firefox.id);
            QTest::qWait(50);
            qttest::saveScreenshot(&v, "main-window-rules-" + mode);
            // The extension's failure with its Install button, no error of the proxy over it.
            proxy->lastError.reset();
            proxyState(State{State::Failed{"The extension was not installed: the password prompt "
                                           "was dismissed."}},
                       VPNStatus::invalid);
            QTest::qWait(50);
            qttest::saveScreenshot(&v, "main-window-notice-" + mode);
        }
        for (const AppRule& rule : std::vector<AppRule>(store->configuration().rules))
            store->remove(rule.id);
    }
}

} // namespace
