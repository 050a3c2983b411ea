#include "ui/common/Accessibility.h"
#include "ui/connections/ConnectionListView.h"

#include "core/analytics/Analytics.h"
#include "ui/common/ElidedLabel.h"
#include "ui/connections/ConnectionListModel.h"
#include "viewmodels/connections/tests/ConnectionFixtures.h"

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tardigon {
namespace {

using namespace fixtures;
using Mode = ConnectionListMode;

struct RecordingSink : AnalyticsSink {
    std::vector<std::pair<std::string, Properties>> events;
    void capture(const std::string& event, const Properties& properties) override {
        events.emplace_back(event, properties);
    }
};

// The list in a window of the rule editor's size, with every selection callback recorded.
class ConnectionListViewTest : public ::testing::Test {
protected:
    QWidget window;
    ConnectionListView* list = new ConnectionListView(&window);
    std::vector<std::optional<ConnectionInfo>> selectedConnections;
    std::vector<std::optional<RequestEvent>> selectedRequests;

    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(16, 12, 16, 12);
        layout->addWidget(list);
        window.resize(760, 360);
        list->onSelectConnection = [this](const auto& c) { selectedConnections.push_back(c); };
        list->onSelectRequest = [this](const auto& r) { selectedRequests.push_back(r); };
        window.show();
        list->layoutIfNeeded();
    }
    void TearDown() override {
        qttest::setDarkMode(false);
        Analytics::reset();
    }

    QPushButton* button(const QString& title) {
        for (auto* b : list->findChildren<QPushButton*>())
            if (b->text() == title)
                return b;
        return nullptr;
    }
    ElidedLabel* labelShowing(const QString& text) {
        for (auto* l : list->findChildren<ElidedLabel*>())
            if (l->text() == text)
                return l;
        return nullptr;
    }
    int selectedRow() {
        auto rows = list->tableView()->selectionModel()->selectedRows();
        return rows.isEmpty() ? -1 : rows.first().row();
    }
    void clickRow(int row) {
        list->tableView()->selectRow(row);
        QCoreApplication::processEvents();
    }
    QStringList headers() {
        QStringList titles;
        auto* model = list->tableView()->model();
        for (int c = 0; c < model->columnCount(); ++c)
            titles << model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        return titles;
    }
    QString cell(int row, int column) {
        return list->tableView()->model()->index(row, column).data().toString();
    }
    void screenshots(const QString& name) {
        list->layoutIfNeeded();
        qttest::saveScreenshot(&window, name + "-light");
        qttest::setDarkMode(true);
        list->layoutIfNeeded();
        qttest::saveScreenshot(&window, name + "-dark");
        qttest::setDarkMode(false);
    }
};

ConnectionActivity macActivity() {
    ConnectionActivity activity;
    auto lookup = dnsLookup("10.0.0.53", "api.example.com");
    lookup.details.dns->answers = {"93.184.216.34"};
    lookup = closed(lookup, "Answered", false);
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
    auto video = host("video.cdn.example", 1, 1);
    activity.hosts = {api, video, ads};
    return activity;
}

std::vector<RequestEvent> someRequests() {
    auto ok = request("r1", "https://api.example.com/v1/items?page=2");
    ok.bytesReceived = 5300;
    auto created = request("r2", "https://api.example.com/v1/items", 201, "POST");
    created.injected = "Mocked";
    auto failing = request("r3", "https://api.example.com/v1/login", 503);
    failing.duration = 1.25;
    auto pending = request("r4", "https://img.example.com/a.png", std::nullopt);
    pending.state = RequestEvent::State::started;
    pending.duration.reset();
    return {ok, created, failing, pending};
}

TEST_F(ConnectionListViewTest, ModesColumnsAndButtonsPerKindOfRule) {
    auto* modeControl = list->findChild<QWidget*>("modeControl");
    auto* clear = button("Clear");
    ASSERT_TRUE(clear);
    EXPECT_TRUE(modeControl->isVisible());
    EXPECT_EQ(headers(), (QStringList{"Host", "Type", "↓ Received", "↑ Sent", "Time", "Status"}));
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_FALSE(button("Inspector")->isVisible());
    EXPECT_EQ(list->tableView()->horizontalHeader()->sectionSize(1), 52);

    list->update(macActivity(), "Nothing yet.");
    EXPECT_TRUE(clear->isEnabled());
    EXPECT_EQ(cell(0, 0), "api.example.com:443");
    EXPECT_EQ(cell(2, 0), "api.example.com");
    EXPECT_EQ(cell(0, 2), "182 KB");
    EXPECT_EQ(cell(1, 1), "QUIC");
    screenshots("connections");

    modeControl->findChildren<QToolButton*>().at(1)->click();
    EXPECT_EQ(list->mode(), Mode::hosts);
    EXPECT_EQ(headers(), (QStringList{"Host", "Connections", "Refused or Cut", "↓ Received",
                                      "↑ Sent", "Last Seen"}));
    EXPECT_EQ(cell(0, 1), "5 (1 open)");
    EXPECT_EQ(cell(2, 5), "1 min ago");
    screenshots("hosts");

    // Another Mac rule keeps the modes and the selected segment.
    list->setShowsRequests(false);
    EXPECT_EQ(list->mode(), Mode::hosts);

    list->setShowsRequests(true);
    EXPECT_FALSE(modeControl->isVisible());
    EXPECT_EQ(list->mode(), Mode::requests);
    EXPECT_EQ(headers(), (QStringList{"Path", "Method", "Status", "Time", "Size"}));
    list->update(someRequests(), "No requests yet.", false);
    list->layoutIfNeeded();
    EXPECT_TRUE(button("Inspector")->isVisible());
    EXPECT_TRUE(button("Export")->isEnabled());
    EXPECT_EQ(cell(1, 2), "201 Created (mocked)");
    screenshots("requests");

    // Too narrow for the search field's least width: the buttons stay on top of it.
    window.resize(380, 360);
    list->layoutIfNeeded();
    for (const char* title : {"Inspector", "Export", "Clear"}) {
        QPushButton* b = button(title);
        EXPECT_EQ(list->childAt(b->geometry().center()), b) << title;
        EXPECT_EQ(list->childAt(b->geometry().topLeft() + QPoint(2, 2)), b) << title;
    }
}

TEST_F(ConnectionListViewTest, ActivityUpdatesKeepTheSelectedConnectionByIdAndReportIt) {
    auto activity = macActivity();
    list->update(activity, "");
    selectedConnections.clear();
    clickRow(1);
    ASSERT_EQ(selectedConnections.size(), 1u);
    ASSERT_TRUE(selectedConnections.back().has_value());
    EXPECT_EQ(selectedConnections.back()->host, "video.cdn.example");

    // Counters only: the rows keep their keys, so the model changes rows and does not reset.
    int resets = list->model()->resetCount();
    QSignalSpy changed(list->model(), &QAbstractItemModel::dataChanged);
    activity.connections[1].bytesDownloaded += 1024;
    list->update(activity, "");
    EXPECT_EQ(list->model()->resetCount(), resets);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(selectedRow(), 1);
    ASSERT_EQ(selectedConnections.size(), 2u);
    ASSERT_TRUE(selectedConnections.back().has_value());
    EXPECT_EQ(selectedConnections.back()->bytesDownloaded, activity.connections[1].bytesDownloaded);

    // A new connection on top moves the selected one down; it stays selected.
    activity.connections.insert(activity.connections.begin(), tls("new.example"));
    list->update(activity, "");
    EXPECT_EQ(selectedRow(), 2);
    ASSERT_EQ(selectedConnections.size(), 3u);
    ASSERT_TRUE(selectedConnections.back().has_value());
    EXPECT_EQ(selectedConnections.back()->host, "video.cdn.example");

    // Gone from the list: nothing selected, reported as none.
    activity.connections.erase(activity.connections.begin() + 2);
    list->update(activity, "");
    EXPECT_EQ(selectedRow(), -1);
    EXPECT_EQ(selectedConnections.back(), std::nullopt);
}

// Every cell of a list's table, for comparing a list fed step by step with one built at once.
QStringList allCells(const ConnectionListView& view) {
    QStringList cells;
    auto* model = view.tableView()->model();
    for (int r = 0; r < model->rowCount(); ++r)
        for (int c = 0; c < model->columnCount(); ++c)
            for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole)})
                cells << model->index(r, c).data(role).toString();
    return cells;
}

TEST_F(ConnectionListViewTest, NewAndGoneConnectionsMoveRowsKeepTheSelectionAndMatchARebuild) {
    auto activity = macActivity();
    list->update(activity, "");
    clickRow(2);
    const std::string selectedHost = activity.connections[2].host;
    const int resets = list->model()->resetCount();
    QSignalSpy inserted(list->model(), &QAbstractItemModel::rowsInserted);

    // New connections on top and in the middle, one gone, counters changed: no reset.
    activity.connections.insert(activity.connections.begin(), tls("new.example"));
    activity.connections.insert(activity.connections.begin() + 2, tls("middle.example"));
    activity.connections.erase(activity.connections.begin() + 5);
    activity.connections[0].bytesDownloaded = 77;
    list->update(activity, "");
    EXPECT_EQ(list->model()->resetCount(), resets);
    EXPECT_EQ(inserted.count(), 2);
    ASSERT_GE(selectedRow(), 0);
    EXPECT_EQ(activity.connections[static_cast<std::size_t>(selectedRow())].host, selectedHost);
    EXPECT_EQ(selectedConnections.back()->host, selectedHost);

    ConnectionListView rebuilt;
    rebuilt.update(activity, "");
    EXPECT_EQ(allCells(*list), allCells(rebuilt));

    // Reordered rows cannot be moved by insertions: the model resets and still matches.
    std::swap(activity.connections[0], activity.connections[1]);
    list->update(activity, "");
    EXPECT_EQ(list->model()->resetCount(), resets + 1);
    rebuilt.update(activity, "");
    EXPECT_EQ(allCells(*list), allCells(rebuilt));
    EXPECT_EQ(activity.connections[static_cast<std::size_t>(selectedRow())].host, selectedHost);
}

TEST_F(ConnectionListViewTest, PendingConnectionSwitchesToConnectionsAndIsSelectedOnceListed) {
    list->findChild<QWidget*>("modeControl")->findChildren<QToolButton*>().at(1)->click();
    auto activity = macActivity();
    list->update(activity, "");
    auto late = tls("late.example");
    list->selectConnection(late.id);
    EXPECT_EQ(list->mode(), Mode::connections);
    EXPECT_EQ(selectedRow(), -1);

    auto more = activity;
    for (int i = 0; i < 60; ++i)
        more.connections.push_back(tls("filler" + std::to_string(i) + ".example"));
    more.connections.push_back(late);
    list->update(more, "");
    EXPECT_EQ(selectedRow(), 64);
    ASSERT_TRUE(selectedConnections.back().has_value());
    EXPECT_EQ(selectedConnections.back()->id, late.id);
    EXPECT_GT(list->tableView()->verticalScrollBar()->value(), 0);

    // Once applied it is forgotten: a later deselection stays.
    list->tableView()->clearSelection();
    list->update(more, "");
    EXPECT_EQ(selectedRow(), -1);
}

TEST_F(ConnectionListViewTest, SearchTokensCountLineNoMatchTextAndOneUsageEvent) {
    auto sink = std::make_shared<RecordingSink>();
    Analytics::startWith(sink);
    ConnectionActivity twelve;
    for (int i = 0; i < 12; ++i)
        twelve.connections.push_back(tls("h" + std::to_string(i) + ".example"));
    list->update(twelve, "");

    auto menuItem = [&](const QString& title) -> QAction* {
        for (auto* action : list->searchMenu()->actions())
            if (action->text().startsWith(title + "    "))
                return action;
        return nullptr;
    };
    auto* timer = list->findChild<QTimer*>("searchSignal");
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->interval(), 2000);
    // The steps below (screenshots among them) can take longer than the delay on a busy machine;
    // "within the delay" is what the test means, so the delay is stretched, not raced.
    timer->setInterval(3'600'000);

    ASSERT_TRUE(menuItem("DNS lookups"));
    menuItem("DNS lookups")->trigger();
    EXPECT_EQ(list->searchField()->text(), "kind:dns");
    EXPECT_EQ(list->searchField()->cursorPosition(), 8);
    list->layoutIfNeeded();
    // Every button of the field, its clear button too (shown or not), has a name for a reader.
    for (QToolButton* button : list->searchField()->findChildren<QToolButton*>())
        EXPECT_FALSE(
            QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).isEmpty());
    EXPECT_TRUE(labelShowing("0 of 12"));
    EXPECT_TRUE(labelShowing("No matches for “kind:dns”"));
    screenshots("no-match");
    menuItem("Open")->trigger();
    EXPECT_EQ(list->searchField()->text(), "kind:dns is:open");

    // A token item without a text changes nothing.
    QAction foreign;
    foreign.setData(42);
    list->insertSearchToken(&foreign);
    EXPECT_EQ(list->searchField()->text(), "kind:dns is:open");

    EXPECT_TRUE(timer->isActive());
    // Typing and clearing within the delay sends nothing.
    list->clearSearch();
    EXPECT_FALSE(timer->isActive());
    EXPECT_TRUE(sink->events.empty());

    list->searchField()->setText("h1");
    timer->setInterval(1);
    timer->start();
    ASSERT_TRUE(qttest::waitUntil([&] { return !sink->events.empty(); }));
    EXPECT_EQ(sink->events.back().first, "Search.used");
    EXPECT_EQ(sink->events.back().second.at("filters"), "no");
    EXPECT_TRUE(labelShowing("3 of 12")); // h1, h10, h11

    // The search survives a mode switch, and the menu follows the mode.
    list->setShowsRequests(true);
    EXPECT_EQ(list->searchField()->text(), "h1");
    EXPECT_EQ(fieldHint(list->searchField()), "Search URLs, headers and bodies");
    EXPECT_TRUE(menuItem("Slower than 1 second"));
}

TEST_F(ConnectionListViewTest, RequestsReportSelectionMovesPromptAndSearchClearsDetail) {
    list->setShowsRequests(true);
    list->update(std::vector<RequestEvent>{}, "No requests yet.", true);
    list->layoutIfNeeded();
    auto* prompt = button("Turn On Request Monitoring");
    EXPECT_TRUE(prompt->isVisible());
    ASSERT_NE(labelShowing("No requests yet."), nullptr);
    EXPECT_TRUE(labelShowing("No requests yet.")->isVisible());
    EXPECT_FALSE(button("Export")->isEnabled());
    screenshots("monitoring-prompt");
    list->update(std::vector<RequestEvent>{}, "No requests yet.", false);
    EXPECT_FALSE(prompt->isVisible());

    auto requests = someRequests();
    list->update(requests, "", false);
    clickRow(2);
    ASSERT_EQ(selectedRequests.size(), 1u);
    ASSERT_TRUE(selectedRequests.back().has_value());
    EXPECT_EQ(selectedRequests.back()->id, "r3");

    // A newer request on top moves the selection to another row: reported like a user's pick.
    requests.insert(requests.begin(), request("r0", "https://api.example.com/new"));
    list->update(requests, "", false);
    EXPECT_EQ(selectedRow(), 3);
    ASSERT_EQ(selectedRequests.size(), 2u);
    ASSERT_TRUE(selectedRequests.back().has_value());
    EXPECT_EQ(selectedRequests.back()->id, "r3");
    // The same list again keeps the row and reports nothing.
    list->update(requests, "", false);
    EXPECT_EQ(selectedRequests.size(), 2u);

    std::vector<std::optional<std::string>> opened;
    list->onOpenInspector = [&](const auto& id) { opened.push_back(id); };
    button("Inspector")->click();
    EXPECT_EQ(opened.back(), "r3");

    list->searchField()->setText("login");
    EXPECT_EQ(selectedRequests.back(), std::nullopt);
    list->tableView()->clearSelection();
    button("Inspector")->click();
    EXPECT_EQ(opened.back(), std::nullopt);
}

TEST_F(ConnectionListViewTest, ContextMenuHandsIntentsToTheCallbacks) {
    std::vector<std::pair<std::string, HostFilter::Mode>> hostActions;
    std::vector<EndpointFailure> failures;
    std::vector<std::string> mocked;
    list->onHostAction = [&](const std::string& h, HostFilter::Mode m) {
        hostActions.emplace_back(h, m);
    };
    list->onFailEndpoint = [&](const EndpointFailure& f) { failures.push_back(f); };
    list->onMockRequest = [&](const RequestEvent& r) { mocked.push_back(r.id); };

    QMenu menu;
    list->update(macActivity(), "");
    list->fillContextMenu(&menu, -1);
    EXPECT_TRUE(menu.isEmpty());
    // A DNS lookup's menu names the server it asked, not the name.
    list->fillContextMenu(&menu, 2);
    EXPECT_EQ(menu.actions().first()->text(), "Only Apply This Rule to “10.0.0.53”");
    ASSERT_TRUE(qttest::clickMenuItem(&menu, {"Only Apply This Rule to “10.0.0.53”"}));
    ASSERT_EQ(hostActions.size(), 1u);
    EXPECT_EQ(hostActions[0],
              (std::pair<std::string, HostFilter::Mode>{"10.0.0.53", HostFilter::Mode::only}));

    list->setShowsRequests(true);
    auto requests = someRequests();
    requests.push_back(request("odd", "no host & here"));
    list->update(requests, "", false);
    list->fillContextMenu(&menu, 4);
    EXPECT_TRUE(menu.isEmpty());
    list->fillContextMenu(&menu, 2);
    ASSERT_TRUE(qttest::clickMenuItem(&menu, {"Fail “api.example.com/v1/login”", "Status 500"}));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, EndpointFailure::Kind::status);
    EXPECT_EQ(failures[0].value, 500);
    EXPECT_EQ(failures[0].pattern, "api.example.com/v1/login");
    ASSERT_TRUE(qttest::clickMenuItem(&menu, {"Copy URL"}));
    EXPECT_EQ(qttest::clipboardText(), "https://api.example.com/v1/login");
    ASSERT_TRUE(qttest::clickMenuItem(&menu, {"Mock This Response…"}));
    EXPECT_EQ(mocked, std::vector<std::string>{"r3"});
    ASSERT_TRUE(qttest::clickMenuItem(&menu, {"Don't Apply This Rule to “api.example.com”"}));
    EXPECT_EQ(hostActions.back().second, HostFilter::Mode::except);

    // An action whose value is of another type does nothing.
    QAction foreign;
    foreign.setData(QStringLiteral("api.example.com"));
    list->hostAction(&foreign);
    list->failEndpoint(&foreign);
    EXPECT_EQ(hostActions.size(), 2u);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(ConnectionListViewTest, EscapeDeselectsOrPassesTheKeyOn) {
    struct KeyCatcher : QObject {
        int escapes = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::KeyPress &&
                static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                ++escapes;
            return false;
        }
    } catcher;
    list->installEventFilter(&catcher);
    list->update(macActivity(), "");
    clickRow(0);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(list->tableView(), &escape);
    EXPECT_EQ(selectedRow(), -1);
    EXPECT_EQ(selectedConnections.back(), std::nullopt);
    EXPECT_EQ(catcher.escapes, 0);
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(list->tableView(), &again);
    EXPECT_EQ(catcher.escapes, 1);
}

// "Add a Filter" in the search field is a Tab stop after the field, with its ring, and Space
// opens its menu there.
TEST_F(ConnectionListViewTest, AddAFilterIsReachedByTabAndOpensByKeys) {
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    list->searchField()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(list->searchField(), Qt::Key_Tab);
    QWidget* button = QApplication::focusWidget();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->accessibleName(), "Add a Filter");
    EXPECT_TRUE(list->searchField()->isAncestorOf(button));
    screenshots("add-a-filter-focused");
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_TRUE(qttest::waitUntil([&] { return list->searchMenu()->isVisible(); }));
    list->searchMenu()->hide();
}

TEST_F(ConnectionListViewTest, SchemeLinkCopiesThePreloadSettingOrSaysWhyItCannot) {
    QGuiApplication::clipboard()->setText("before");
    list->probeLibraryPath = [] { return std::nullopt; };
    list->copyXcodeSetting();
    EXPECT_EQ(qttest::clipboardText(), "before");
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    EXPECT_EQ(qttest::visibleMessageBox()->text(), "Couldn't copy the environment variable");
    EXPECT_TRUE(qttest::visibleMessageBox()->informativeText().contains("ZRNetworkProbe.so"));
    EXPECT_TRUE(qttest::answerMessageBox("OK"));

    list->probeLibraryPath = [] { return std::optional<std::string>("/opt/tardigon/probe.so"); };
    list->copyXcodeSetting();
    EXPECT_EQ(qttest::clipboardText(), "LD_PRELOAD=/opt/tardigon/probe.so");
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    EXPECT_EQ(qttest::visibleMessageBox()->text(), "Copied the environment variable");
    EXPECT_TRUE(qttest::visibleMessageBox()->informativeText().contains("/opt/tardigon/probe.so"));
    // A program started with the line reports to the Request Inspector, never to this list.
    EXPECT_TRUE(qttest::visibleMessageBox()->informativeText().endsWith(
        "Its requests then show in the Request Inspector whenever you run it."));
    EXPECT_TRUE(qttest::answerMessageBox("OK"));
}

// A program's rule lists connections and hosts only: under them it says where the program's
// requests show and offers the preload line, in both modes; a simulator rule's requests view
// has its own prompt instead.
TEST_F(ConnectionListViewTest, AProgramsRuleSaysWhereItsRequestsShowAndOffersThePreloadLine) {
    list->update(macActivity(), "Nothing yet.");
    list->layoutIfNeeded();
    ElidedLabel* note = labelShowing(
        "Its requests show in the Request Inspector when it runs with request monitoring.");
    auto* link = list->findChild<QToolButton*>("programProbeLink");
    ASSERT_NE(note, nullptr);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text(), "Add request monitoring to your run configuration…");
    const QRect table = list->tableView()->geometry();
    for (Mode mode : {Mode::connections, Mode::hosts}) {
        SCOPED_TRACE(modeTitle(mode));
        list->findChild<QWidget*>("modeControl")
            ->findChildren<QToolButton*>()
            .at(mode == Mode::connections ? 0 : 1)
            ->click();
        list->layoutIfNeeded();
        EXPECT_TRUE(note->isVisible());
        EXPECT_TRUE(link->isVisible());
        EXPECT_FALSE(note->isElided());
        // Under the table, inside the list, the link whole and clickable.
        EXPECT_GE(note->geometry().top(), table.bottom());
        EXPECT_GE(link->geometry().top(), note->geometry().bottom());
        EXPECT_TRUE(list->rect().contains(link->geometry()));
        EXPECT_EQ(link->size(), link->sizeHint());
        EXPECT_EQ(list->childAt(link->geometry().center()), link);
    }
    window.setWindowTitle("Tardigon"); // as the main window it stands in for
    EXPECT_EQ(qttest::accessibilityFaults(&window).join("\n").toStdString(), "");
    screenshots("program-note");

    list->probeLibraryPath = [] { return std::optional<std::string>("/opt/tardigon/probe.so"); };
    QGuiApplication::clipboard()->setText("before");
    QTest::mouseClick(link, Qt::LeftButton);
    EXPECT_EQ(qttest::clipboardText(), "LD_PRELOAD=/opt/tardigon/probe.so");
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    EXPECT_EQ(qttest::visibleMessageBox()->text(), "Copied the environment variable");
    EXPECT_TRUE(qttest::visibleMessageBox()->informativeText().contains("Request Inspector"));
    EXPECT_TRUE(qttest::answerMessageBox("OK"));

    list->setShowsRequests(true);
    list->update(std::vector<RequestEvent>{}, "", true);
    list->layoutIfNeeded();
    EXPECT_FALSE(note->isVisible());
    EXPECT_FALSE(link->isVisible());
    EXPECT_TRUE(list->findChild<QToolButton*>("schemeLink")->isVisible());
    EXPECT_EQ(list->tableView()->geometry().bottom(), list->rect().bottom());
}

} // namespace
} // namespace tardigon
