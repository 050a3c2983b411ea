#include "core/http/RequestLog.h"
#include "core/store/RuleStore.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "ui/common/ElidedLabel.h"
#include "ui/requests/RequestInspectorView.h"
#include "ui/requests/RequestInspectorWindowController.h"

#include "RequestViewTestSupport.h"
#include "qt/QtTestHarness.h"

#include <QAction>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTemporaryDir>

namespace tardigon {
namespace {

using namespace std::chrono_literals;

RequestEvent event(int n, double startedAt) {
    RequestEvent e;
    e.id = "req-" + std::to_string(n);
    e.state = RequestEvent::State::finished;
    e.bundleID = "com.example.weather";
    e.device = "DEV-1";
    e.method = n % 3 == 0 ? "POST" : "GET";
    e.url = "https://api.weather.test/v1/forecast/" + std::to_string(n) + "?units=metric";
    e.status = n % 10 == 4 ? 404 : 200;
    e.startedAt = startedAt;
    e.duration = 0.05 * n;
    e.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
    e.responseBody = base64Encode(std::string_view(R"({"city":"Oslo","temp":4})"));
    return e;
}

class RequestInspectorWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useQtMainQueue(); }
    void SetUp() override {
        defaults = std::make_shared<Defaults>("test.inspector", dir.path().toStdString());
        store = std::make_unique<RuleStore>(defaults);
        controller = std::make_unique<RequestInspectorWindowController>(log, *store, nullptr);
    }
    void TearDown() override { qttest::setDarkMode(false); }
    void record(int from, int to) {
        std::vector<RequestEvent> events;
        for (int n = from; n < to; ++n)
            events.push_back(event(n, 1'700'000'000 + n));
        log.record(events);
    }
    void search(const QString& text) { controller->searchField()->setText(text); }
    QString count() const { return controller->countLabel()->text(); }

    QTemporaryDir dir;
    RequestLog log{[](std::string_view name, const RequestLog& l) {
        NotificationCenter::defaultCenter().post(std::string(name), &l);
    }};
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<RequestInspectorWindowController> controller;
};

TEST_F(RequestInspectorWindowTest, AnEmptyLogSaysHowRequestsArrive) {
    controller->show(std::nullopt);
    EXPECT_EQ(controller->window()->minimumSize(), QSize(780, 420));
    EXPECT_EQ(count(), "0 requests");
    EXPECT_TRUE(controller->emptyLabel()->isVisible());
    EXPECT_TRUE(controller->emptyLabel()->text().startsWith("No requests yet."));
    EXPECT_EQ(controller->inspector()->placeholderText(), "Select a request");
    qttest::saveScreenshot(controller->window(), "light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(controller->window(), "dark");
}

TEST_F(RequestInspectorWindowTest, SearchCountAndSelectionAcrossReloads) {
    record(0, 40);
    controller->show(std::nullopt);
    ASSERT_EQ(controller->requests().size(), 40u);
    EXPECT_EQ(controller->requests().front().id, "req-39"); // newest first
    EXPECT_EQ(count(), "40 requests · 4 failed");
    EXPECT_EQ(controller->selectedID(), "req-39");

    controller->tableView()->selectRow(5);
    EXPECT_EQ(controller->selectedID(), "req-34");
    EXPECT_EQ(controller->inspector()->request()->id, "req-34");

    search("status:4xx");
    EXPECT_EQ(count(), "4 of 40 · 4 failed");
    EXPECT_EQ(controller->inspector()->placeholderText(), "Select a request");
    search("zzz");
    EXPECT_EQ(count(), "0 of 40");
    EXPECT_EQ(controller->emptyLabel()->text(), "No matches for “zzz”");
    EXPECT_FALSE(controller->emptyLabel()->isHidden());
    search("");
    EXPECT_EQ(controller->selectedID(), "req-34");
    EXPECT_EQ(controller->tableView()->selectionModel()->selectedRows().value(0).row(), 5);
    EXPECT_EQ(controller->inspector()->request()->id, "req-34");

    // New events while visible arrive at once and keep the selection.
    record(40, 42);
    EXPECT_EQ(controller->requests().size(), 42u);
    EXPECT_EQ(controller->tableView()->selectionModel()->selectedRows().value(0).row(), 7);

    controller->insertSearchToken("is:failed");
    EXPECT_EQ(controller->searchField()->text(), "is:failed");
    search("  api \t");
    controller->insertSearchToken("is:failed");
    EXPECT_EQ(controller->searchField()->text(), "api is:failed");
}

TEST_F(RequestInspectorWindowTest, ShowWithAnIDClearsTheSearchAndReopeningReloads) {
    record(0, 12);
    controller->show(std::nullopt);
    search("forecast/3");
    controller->show(std::string("req-7"));
    EXPECT_EQ(controller->searchField()->text(), "");
    EXPECT_EQ(controller->inspector()->request()->id, "req-7");

    controller->window()->hide();
    record(12, 15);
    EXPECT_EQ(controller->requests().size(), 12u) << "a hidden window does not reload";
    controller->show(std::nullopt);
    EXPECT_EQ(controller->requests().size(), 15u);
}

TEST_F(RequestInspectorWindowTest, ContextMenuFailsThroughTheCoveringRuleOnly) {
    record(0, 3);
    controller->show(std::nullopt);
    QMenu menu;
    controller->fillContextMenu(&menu, 0);
    QStringList titles;
    for (QAction* a : menu.actions())
        titles << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(titles, (QStringList{"Copy as cURL", "Copy URL", "-",
                                   "Fail “api.weather.test/v1/forecast/2”"}));
    QAction* fail = menu.actions().last();
    EXPECT_FALSE(fail->isEnabled());
    EXPECT_EQ(fail->toolTip(), "Add and start a simulator rule for this app first.");
    menu.actions().value(1)->trigger();
    EXPECT_EQ(qttest::clipboardText(), "https://api.weather.test/v1/forecast/2?units=metric");

    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.weather";
    rule.displayName = "Weather";
    rule.simulator = SimulatorScope{};
    store->add(rule);
    controller->fillContextMenu(&menu, 0);
    ASSERT_EQ(menu.actions().size(), 5);
    QMenu* failures = menu.actions().value(3)->menu();
    ASSERT_NE(failures, nullptr);
    QStringList kinds;
    for (QAction* a : failures->actions())
        kinds << a->text();
    EXPECT_EQ(kinds, (QStringList{"No internet", "Time out", "Status 500", "Status 503",
                                  "Status 404", "Status 401", "Slow (3 s)"}));
    EXPECT_EQ(menu.actions().value(4)->text(), "Mock This Response…");
    failures->actions().value(2)->trigger();
    const AppRule* saved = store->rule(rule.id);
    ASSERT_TRUE(saved && saved->endpointFailures);
    ASSERT_EQ(saved->endpointFailures->size(), 1u);
    EXPECT_EQ(saved->endpointFailures->front().pattern, "api.weather.test/v1/forecast/2");
    EXPECT_EQ(saved->endpointFailures->front().value, 500);

    qttest::setDarkMode(false);
    menu.popup(controller->window()->mapToGlobal(QPoint(200, 200)));
    qttest::saveScreenshot(&menu, "menu-light");
    menu.hide();
    qttest::setDarkMode(true);
    menu.popup(controller->window()->mapToGlobal(QPoint(200, 200)));
    qttest::saveScreenshot(&menu, "menu-dark");
    menu.hide();
}

TEST_F(RequestInspectorWindowTest, WindowActionsAndExportTitle) {
    record(0, 12);
    controller->show(std::nullopt);
    QAction* focus = nullptr;
    QAction* exportHAR = nullptr;
    for (QAction* a : controller->window()->actions()) {
        if (a->objectName() == "focusSearch")
            focus = a;
        if (a->objectName() == "exportRequestsAsHAR")
            exportHAR = a;
    }
    ASSERT_TRUE(focus && exportHAR);
    search("forecast/1");
    exportHAR->trigger();
    QFileDialog* dialog = qttest::visibleFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->selectedFiles().value(0).contains("Requests matching forecast-1 "));
    EXPECT_TRUE(dialog->windowTitle().startsWith("3 requests."));
    qttest::answerFileDialog("", "Cancel");
}

TEST_F(RequestInspectorWindowTest, TheWindowSizeIsKeptInTheDefaults) {
    controller->show(std::nullopt);
    controller->window()->resize(900, 500);
    controller->window()->hide();
    ASSERT_FALSE(defaults->flush().has_value());
    RequestInspectorWindowController again(log, *store, nullptr);
    EXPECT_EQ(again.window()->size(), QSize(900, 500));
}

TEST_F(RequestInspectorWindowTest, ScreenshotsOfRowsAndNoMatch) {
    record(0, 12);
    controller->show(std::nullopt);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        search("");
        qttest::saveScreenshot(controller->window(), dark ? "rows-dark" : "rows-light");
        search("zzz");
        qttest::saveScreenshot(controller->window(), dark ? "nomatch-dark" : "nomatch-light");
    }
}

} // namespace
} // namespace tardigon
