#include "core/http/ProbeServer.h"
#include "core/http/RequestLog.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/RuleStore.h"
#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"
#include "requests/SearchQuery.h"
#include "requests/SearchText.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"
#include "ui/editor/MockEditorController.h"
#include "ui/requests/BadgeView.h"
#include "ui/requests/BodyTextView.h"
#include "ui/requests/HeadersTableView.h"
#include "ui/requests/RequestInspectorView.h"
#include "ui/requests/RequestInspectorWindowController.h"
#include "ui/requests/SegmentedControl.h"

#include "RequestViewTestSupport.h"
#include "qt/AccessibilityAudit.h"
#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "viewmodels/requests/RequestList.h"

namespace tardigon::request_inspector_window_tests {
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

// Runs a client to its end while the event loop goes on, so the probe server's work on the main
// queue is done meanwhile; returns what it printed.
QByteArray runClient(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    EXPECT_TRUE(qttest::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30s))
        << program.toStdString();
    return process.readAll();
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
    // Log changes reach the list with the next frame.
    void nextFrame() {
        EXPECT_TRUE(qttest::waitUntil([&] { return !controller->hasLogChangePending(); }));
    }
    QString count() const { return controller->countLabel()->text(); }
    int rowOf(const std::string& id) const {
        const auto& rows = controller->requests();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i]->id == id)
                return static_cast<int>(i);
        return -1;
    }
    QVariant cell(const std::string& id, RequestColumn column, int role = Qt::DisplayRole) const {
        const QAbstractItemModel* model = controller->tableView()->model();
        return model->data(model->index(rowOf(id), static_cast<int>(column)), role);
    }
    AppRule addWeatherRule() {
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "com.example.weather";
        rule.displayName = "Weather";
        rule.simulator = SimulatorScope{};
        store->add(rule);
        return rule;
    }

    QTemporaryDir dir;
    RequestLog log{[](std::string_view name, const RequestLog& l) {
        NotificationCenter::defaultCenter().post(std::string(name), &l);
    }};
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<RequestInspectorWindowController> controller;
};

// Empty, the list says where requests come from and offers the preload line that makes a
// program report here; the link goes once there is a request, and a search that matches nothing
// does not bring it back.
TEST_F(RequestInspectorWindowTest, AnEmptyLogSaysHowRequestsArrive) {
    SimulatorCatalog::Services services;
    services.mainQueue = [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    services.probeLibraryPath = [] { return std::optional<std::string>("/opt/tardigon/probe.so"); };
    controller = std::make_unique<RequestInspectorWindowController>(
        log, *store, SimulatorCatalog::create(std::move(services)));
    controller->show(std::nullopt);
    EXPECT_EQ(controller->window()->minimumSize(), QSize(780, 420));
    EXPECT_EQ(count(), "0 requests");
    EXPECT_TRUE(controller->emptyLabel()->isVisible());
    EXPECT_TRUE(controller->emptyLabel()->text().startsWith("No requests yet."));
    EXPECT_TRUE(controller->emptyLabel()->text().contains("programs started with request "
                                                          "monitoring"));
    EXPECT_EQ(controller->inspector()->placeholderText(), "Select a request");
    QToolButton* link = controller->probeLink();
    ASSERT_TRUE(qttest::waitUntil([&] { return link->isVisible(); }));
    EXPECT_EQ(link->text(), "Add request monitoring to your run configuration…");
    const QRect label = controller->emptyLabel()->geometry();
    EXPECT_GT(link->geometry().top(), label.bottom());
    EXPECT_LT(std::abs(link->geometry().center().x() - label.center().x()), 2);
    EXPECT_EQ(link->size(), link->sizeHint());
    EXPECT_EQ(link->parentWidget()->childAt(link->geometry().center()), link);
    EXPECT_EQ(qttest::accessibilityFaults(controller->window()).join("\n").toStdString(), "");
    qttest::saveScreenshot(controller->window(), "light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(controller->window(), "dark");
    qttest::setDarkMode(false);

    QGuiApplication::clipboard()->setText("before");
    QTest::mouseClick(link, Qt::LeftButton);
    EXPECT_EQ(qttest::clipboardText(), "LD_PRELOAD=/opt/tardigon/probe.so");
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    EXPECT_EQ(qttest::visibleMessageBox()->text(), "Copied the environment variable");
    EXPECT_TRUE(qttest::visibleMessageBox()->informativeText().contains("Request Inspector"));
    EXPECT_TRUE(qttest::answerMessageBox("OK"));

    record(0, 3);
    nextFrame();
    EXPECT_FALSE(link->isVisible());
    search("nothing-matches-this");
    EXPECT_TRUE(controller->emptyLabel()->isVisible());
    EXPECT_FALSE(link->isVisible());
}

// As a screen reader finds the window: a window with a title, every control named with its
// role; Tab runs through the search, the table and the details, and leaves the table.
TEST_F(RequestInspectorWindowTest, ControlsAreNamedAndTabLeavesTheTable) {
    record(0, 5);
    controller->show(std::nullopt);
    controller->tableView()->selectRow(2);
    EXPECT_EQ(qttest::accessibilityFaults(controller->window()).join("\n").toStdString(), "");
    // Each segment a radio button: Tab stops at the chosen one of each row (the finished
    // request shows its response). Copy stays on the first row, the format control goes below
    // it: Copy comes first.
    EXPECT_EQ(controller->inspector()->sideControl()->selectedSegment(), 1);
    EXPECT_EQ(qttest::tabOrder(controller->window(), controller->searchField()),
              (QStringList{"Search", "Add a Filter", "Requests", "Response", "Body", "Copy", "Tree",
                           "Body"}));
    EXPECT_EQ(controller->selectedID(), "req-2");
    // The other views of the details: the response's headers, the body as text.
    for (const char* segment : {"Response", "Text", "Headers"}) {
        for (auto* button : controller->window()->findChildren<SegmentButton*>())
            if (button->text() == segment)
                button->click();
        SCOPED_TRACE(segment);
        EXPECT_EQ(qttest::accessibilityFaults(controller->window()).join("\n").toStdString(), "");
    }
}

// Escape on the detail side's segments or in its Body tree gives the keys back to the list, on
// the row they chose; the detail side stays as it was.
TEST_F(RequestInspectorWindowTest, EscapeOnTheDetailSideGivesTheFocusBackToTheList) {
    record(0, 5);
    controller->show(std::nullopt);
    QWidget* window = controller->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QTableView* table = controller->tableView();
    table->setFocus(Qt::TabFocusReason);
    QTest::keyClick(table, Qt::Key_Down);
    QTest::keyClick(table, Qt::Key_Down);
    const std::optional<std::string> chosen = controller->selectedID();
    ASSERT_TRUE(chosen.has_value());
    RequestInspectorView* pane = controller->inspector();
    auto tabUntil = [&](QWidget* target) {
        auto inTarget = [&] {
            QWidget* focused = QApplication::focusWidget();
            return focused == target || target->isAncestorOf(focused);
        };
        for (int n = 0; n < 10 && !inTarget(); ++n)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return inTarget();
    };
    for (QWidget* control :
         {static_cast<QWidget*>(pane->sideControl()), static_cast<QWidget*>(pane->treeView())}) {
        SCOPED_TRACE(control->accessibleName().toStdString());
        table->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(tabUntil(control));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        EXPECT_EQ(QApplication::focusWidget(), table);
        EXPECT_EQ(controller->selectedID(), chosen);
        EXPECT_EQ(pane->request()->id, *chosen);
    }
}

// Escape in the body's find bar gives the keys back to the body, and a reader hears "Body" alone:
// not first the window's "Search" field, which the keys pass while the find bar hides.
TEST_F(RequestInspectorWindowTest, EscapeInTheFindBarAnnouncesOnlyTheBody) {
    RequestEvent plain = event(1, 1'700'000'001);
    plain.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/plain"}};
    plain.responseBody = base64Encode(std::string_view("plain words"));
    log.record({plain});
    controller->show(std::nullopt);
    QWidget* window = controller->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    nextFrame();
    QTableView* table = controller->tableView();
    table->setFocus(Qt::TabFocusReason);
    QTest::keyClick(table, Qt::Key_Down);
    BodyTextView* body = controller->inspector()->textView();
    ASSERT_TRUE(qttest::waitUntil([&] { return body->isVisible(); }));
    qttest::FocusReportAudit reader;
    body->editor()->setFocus(Qt::TabFocusReason);
    body->showFindBarAction()->trigger(); // the main menu's Find in Body, which holds its key
    ASSERT_EQ(QApplication::focusWidget(), body->findField());
    QTest::keyClicks(body->findField(), "words");
    QTest::qWait(60);
    reader.clear();

    QTest::keyClick(body->findField(), Qt::Key_Escape);
    EXPECT_FALSE(body->isFindBarVisible());
    EXPECT_EQ(QApplication::focusWidget(), body->editor());
    QTest::qWait(100);
    const QStringList heard = reader.reports();
    ASSERT_EQ(heard.size(), 1) << heard.join('\n').toStdString();
    EXPECT_TRUE(heard.front().endsWith(QStringLiteral(" \"Body\""))) << heard.front().toStdString();
    EXPECT_EQ(reader.faults().join('\n').toStdString(), "");
}

// Tab reaches the chosen segment of a row, also one chosen in code ("Response" shown once a
// request has finished), and leaves the row from it.
TEST_F(RequestInspectorWindowTest, TabLandsOnTheChosenSegment) {
    record(0, 5);
    controller->show(std::nullopt);
    QWidget* window = controller->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    controller->tableView()->selectRow(2);
    SegmentedControl* side = controller->inspector()->sideControl();
    side->setSelectedSegment(1);
    ASSERT_EQ(side->label(1), "Response");
    controller->tableView()->setFocus(Qt::TabFocusReason);
    QWidget* landed = nullptr;
    for (int n = 0; n < 10 && !(landed && side->isAncestorOf(landed)); ++n) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        landed = QApplication::focusWidget();
    }
    ASSERT_TRUE(landed && side->isAncestorOf(landed));
    EXPECT_EQ(landed->accessibleName(), "Response");
    // The ring is drawn on the chosen segment, in the text colour over its accent fill.
    qttest::saveScreenshot(window, "response-segment-focused-light");
    qttest::setDarkMode(true);
    QCoreApplication::processEvents();
    qttest::saveScreenshot(window, "response-segment-focused-dark");
    qttest::setDarkMode(false);
    QTest::keyClick(landed, Qt::Key_Tab);
    EXPECT_FALSE(side->isAncestorOf(QApplication::focusWidget()));
    // Back to "Request" by the arrows, the stop follows.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), "Response");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    EXPECT_EQ(side->selectedSegment(), 0);
    controller->tableView()->setFocus(Qt::TabFocusReason);
    for (int n = 0; n < 10 && !side->isAncestorOf(QApplication::focusWidget()); ++n)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->accessibleName(), "Request");
}

// Minimized with the keys on a request row, the inspector holds no focused row while another
// window has the keys, and it is still named by its title.
TEST_F(RequestInspectorWindowTest, AMinimizedInspectorHoldsNoFocusedRowAndKeepsItsName) {
    record(0, 5);
    controller->show(std::nullopt);
    QWidget* window = controller->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    QTableView* table = controller->tableView();
    table->setFocus(Qt::TabFocusReason);
    QTest::keyClick(table, Qt::Key_Down);
    QTest::keyClick(table, Qt::Key_Down);
    ASSERT_TRUE(table->currentIndex().isValid());
    const QModelIndex row = table->currentIndex();
    qttest::FocusReportAudit reader;

    window->showMinimized();
    ASSERT_TRUE(window->isMinimized());
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(window);
    EXPECT_EQ(node->text(QAccessible::Name), window->windowTitle());
    EXPECT_FALSE(window->windowTitle().isEmpty());
    // Read as a reader reads the table's cells, before the window manager moves the keys away.
    QAccessibleTableInterface* cells =
        QAccessible::queryAccessibleInterface(table)->tableInterface();
    ASSERT_NE(cells, nullptr);
    for (int column = 0; column < cells->columnCount(); ++column) {
        QAccessibleInterface* cell = cells->cellAt(row.row(), column);
        ASSERT_NE(cell, nullptr);
        EXPECT_FALSE(cell->state().focused) << "column " << column;
    }

    QWidget other;
    other.setWindowTitle("Tardigon");
    auto* field = new QLineEdit(&other);
    field->setAccessibleName("Search");
    other.show();
    other.activateWindow();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == &other; }));
    field->setFocus(Qt::TabFocusReason);
    QTest::qWait(20);
    EXPECT_EQ(reader.faults().join("\n").toStdString(), "");
    EXPECT_EQ(node->text(QAccessible::Name), window->windowTitle());

    // Restored, the row is where the keys were, and the reader hears it, not the table alone.
    reader.clear();
    window->showNormal();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::focusWidget() == table; }));
    EXPECT_EQ(table->currentIndex(), row);
    ASSERT_TRUE(qttest::waitUntil([&] { return !reader.reports().isEmpty(); }));
    QTest::qWait(100);
    // The last report, the one a reader is left with, names a cell of the table.
    const QString cell = QStringLiteral(" > role 0x%1 ").arg(int(QAccessible::Cell), 0, 16);
    EXPECT_TRUE(reader.reports().last().startsWith(
        QStringLiteral("role 0x18 QTableView \"Requests\"") + cell))
        << reader.reports().join("\n").toStdString();
    EXPECT_EQ(reader.faults().join("\n").toStdString(), "");
}

TEST_F(RequestInspectorWindowTest, SearchCountAndSelectionAcrossReloads) {
    record(0, 40);
    controller->show(std::nullopt);
    ASSERT_EQ(controller->requests().size(), 40u);
    EXPECT_EQ(controller->requests().front()->id, "req-39"); // newest first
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

    // New events while visible arrive with the next frame and keep the selection.
    record(40, 42);
    nextFrame();
    EXPECT_EQ(controller->requests().size(), 42u);
    EXPECT_EQ(controller->tableView()->selectionModel()->selectedRows().value(0).row(), 7);

    controller->insertSearchToken("is:failed");
    EXPECT_EQ(controller->searchField()->text(), "is:failed");
    search("  api \t");
    controller->insertSearchToken("is:failed");
    EXPECT_EQ(controller->searchField()->text(), "api is:failed");
}

// With a search typed, reports change the rows in place (no reset, only the new and replaced
// requests matched): the rows are always those a full reload gives, and the selection and the
// detail pane stay on the same request.
TEST_F(RequestInspectorWindowTest, ReportsWithASearchChangeTheRowsAsAFullReloadWould) {
    record(0, 40);
    controller->show(std::nullopt);
    search("status:2xx");
    controller->tableView()->selectRow(3);
    const std::string selected = *controller->selectedID();
    QSignalSpy resets(controller->tableView()->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(controller->tableView()->model(), &QAbstractItemModel::rowsInserted);
    auto ids = [](const std::vector<RequestListModel::Row>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows)
            out.push_back(row->id);
        return out;
    };
    auto started = [](RequestEvent e) {
        e.state = RequestEvent::State::started;
        e.status.reset();
        return e;
    };
    const std::vector<std::function<void()>> steps = {
        [&] { record(40, 45); },                          // new requests, some 404
        [&] { log.record({started(event(50, 1.8e9))}); }, // running: no status yet
        [&] { log.record({event(50, 1.8e9)}); },          // now finished with 200
        [&] { log.record({event(15, 1'700'000'015)}); },  // one reported again
        [&] {
            RequestEvent e = event(21, 1'700'000'021);
            e.status = 500; // no longer matches
            log.record({e});
        },
        [&] { log.record({}); },
    };
    for (std::size_t step = 0; step < steps.size(); ++step) {
        steps[step]();
        nextFrame();
        const auto incremental = ids(controller->requests());
        const QString counted = count();
        controller->reload();
        EXPECT_EQ(incremental, ids(controller->requests())) << "step " << step;
        EXPECT_EQ(counted, count()) << "step " << step;
    }
    // Only the explicit full reloads above reset the model.
    EXPECT_EQ(resets.size(), static_cast<int>(steps.size()));
    EXPECT_GT(inserted.size(), 0);
    EXPECT_EQ(controller->selectedID(), selected);
    EXPECT_EQ(controller
                  ->requests()[static_cast<std::size_t>(
                      controller->tableView()->selectionModel()->selectedRows().value(0).row())]
                  ->id,
              selected);
    EXPECT_EQ(controller->inspector()->request()->id, selected);
}

// One frame's reports finish requests at separate places of a searched list and start a new one:
// the rows removed in separate blocks go, each block where it was, and the list is the one a full
// reload makes, the selected request still selected.
TEST_F(RequestInspectorWindowTest, ChangesRemovingSeparateBlocksOfASearchedListLeaveTheRightRows) {
    record(0, 40);
    controller->show(std::nullopt);
    search("status:2xx");
    controller->tableView()->selectRow(rowOf("req-25"));
    QSignalSpy removed(controller->tableView()->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy resets(controller->tableView()->model(), &QAbstractItemModel::modelReset);
    auto failing = [](RequestEvent e) {
        e.status = 500;
        return e;
    };
    // Rows 31 and 32 side by side, 12 and 20 each alone; 45 is new.
    log.record({failing(event(32, 1'700'000'032)), failing(event(31, 1'700'000'031)),
                failing(event(20, 1'700'000'020)), event(45, 1'700'000'045),
                failing(event(12, 1'700'000'012))});
    nextFrame();
    EXPECT_EQ(removed.size(), 3) << "three blocks, each removed in place";
    EXPECT_EQ(resets.size(), 0);
    std::vector<std::string> incremental;
    for (const auto& row : controller->requests())
        incremental.push_back(row->id);
    const int selectedRow =
        controller->tableView()->selectionModel()->selectedRows().value(0).row();
    controller->reload();
    std::vector<std::string> full;
    for (const auto& row : controller->requests())
        full.push_back(row->id);
    EXPECT_EQ(incremental, full);
    EXPECT_EQ(selectedRow, rowOf("req-25"));
    EXPECT_EQ(controller->selectedID(), "req-25");
}

// The selected request still running, then its finish reported: the detail pane shows the status,
// the response headers and the body, not the waiting state of the same request id.
TEST_F(RequestInspectorWindowTest, TheDetailPaneShowsTheResponseOnceTheSelectedRequestFinishes) {
    record(0, 3);
    const RequestEvent finished = event(7, 1'700'000'007);
    RequestEvent pending = finished;
    pending.state = RequestEvent::State::started;
    pending.status.reset();
    pending.duration.reset();
    pending.responseHeaders.reset();
    pending.responseBody.reset();
    log.record({pending});
    controller->show(std::nullopt);
    controller->tableView()->selectRow(rowOf("req-1"));
    controller->tableView()->selectRow(rowOf("req-7"));
    ASSERT_EQ(controller->selectedID(), "req-7");
    const RequestInspectorView& pane = *controller->inspector();
    EXPECT_EQ(pane.placeholderText(), "Waiting for the response…");

    log.record({finished});
    nextFrame();
    EXPECT_EQ(pane.statusBadge()->text(), "200 OK");
    EXPECT_EQ(pane.contentKind(), RequestInspectorView::ContentKind::tree); // the JSON body
    for (auto* button : controller->window()->findChildren<SegmentButton*>())
        if (button->text() == "Headers")
            button->click();
    EXPECT_EQ(pane.headersView()->headers(),
              (std::vector<NamePair>{{"Content-Type", "application/json"}}));
}

// The first keystroke after opening matches against the texts the log made as the requests
// arrived, and finds exactly what the whole texts of the requests, with their app labels, find.
// Past 200 requests the oldest lose their response bodies, and with them their body words.
TEST_F(RequestInspectorWindowTest, TheFirstKeystrokeFindsWhatTheWholeSearchTextsFind) {
    record(0, 230);
    auto expected = [&](const QString& text) {
        const SearchQuery query(text.toStdString());
        std::vector<std::string> ids;
        const auto events = log.sharedEvents();
        for (const auto& e : *events) {
            const std::optional<std::string> label = controller->appLabel(*e);
            if (query.matches(*e, label, [&] { return search_text::ofRequest(*e, label); }))
                ids.push_back(e->id);
        }
        return ids;
    };
    auto listed = [&] {
        std::vector<std::string> ids;
        for (const auto& e : controller->requests())
            ids.push_back(e->id);
        return ids;
    };
    const QString queries[] = {"oslo",
                               "-oslo",
                               "forecast/22",
                               "COM.EXAMPLE.WEATHER",
                               "content-type:application/json",
                               "not found",
                               "metric -post"};
    for (const QString& text : queries) {
        controller = std::make_unique<RequestInspectorWindowController>(log, *store, nullptr);
        controller->show(std::nullopt);
        search(text);
        EXPECT_EQ(listed(), expected(text)) << text.toStdString();
    }
    search("oslo");
    EXPECT_EQ(count(), "200 of 230 · 20 failed");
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

TEST_F(RequestInspectorWindowTest, ReportsPostedToTheProbeServerBecomeRows) {
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [](std::function<void()> work) { MainQueue::async(std::move(work)); },
                      {.port = 0});
    probe.start();
    ASSERT_NE(probe.server(), nullptr);
    const QString port = QString::number(probe.server()->port());
    controller->show(std::nullopt);

    const QString started =
        R"([{"id":"r1","state":"started","bundleID":"com.example.weather","device":"dev-1",)"
        R"("method":"get","url":"https://api.weather.test/v1/forecast?city=Oslo",)"
        R"("startedAt":1700000100}])";
    EXPECT_EQ(runClient("curl", {"-s", "--noproxy", "*", "-H", "Content-Type: application/json",
                                 "--data-binary", started, "http://127.0.0.1:" + port + "/events"}),
              "{}");
    ASSERT_TRUE(qttest::waitUntil([&] { return rowOf("r1") == 0; }));
    EXPECT_EQ(cell("r1", RequestColumn::status), "…");
    EXPECT_EQ(cell("r1", RequestColumn::time), "…");
    EXPECT_EQ(cell("r1", RequestColumn::method), "GET");
    EXPECT_EQ(cell("r1", RequestColumn::url, Qt::ForegroundRole),
              Theme::shared().color(SemanticColor::secondaryLabel));
    search("ok"); // only a finished report's status text ("200 OK") has it
    EXPECT_EQ(count(), "0 of 1");
    search("");

    const QString script = R"(
import http.client, json, sys
base = {"bundleID": "com.example.weather", "device": "dev-1", "method": "GET", "state": "finished"}
events = [dict(base, id="r1", url="https://api.weather.test/v1/forecast?city=Oslo",
               startedAt=1700000100, status=200, duration=0.25),
          dict(base, id="r2", url="https://api.weather.test/v1/missing", startedAt=1700000101,
               status=404, duration=1.5),
          dict(base, id="r3", url="https://api.weather.test/v1/slow", startedAt=1700000102,
               error="cancelled", errorCode=-999),
          dict(base, id="r4", url="https://api.weather.test/v1/mocked", startedAt=1700000103,
               status=200, injected="Mocked", duration=0.5)]
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("POST", "/events", body=json.dumps(events), headers={"Content-Type": "application/json"})
r = c.getresponse()
print(r.status)
)";
    // The system's interpreter: a version manager's shim on PATH can take seconds to start.
    const QString python = QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    EXPECT_EQ(runClient(python, {"-c", script, port}).trimmed(), "200");
    ASSERT_TRUE(qttest::waitUntil([&] { return controller->requests().size() == 4; }));
    EXPECT_EQ(rowOf("r4"), 0);
    EXPECT_EQ(rowOf("r1"), 3) << "the finished report took the started one's row";
    struct Row {
        std::string id;
        QString status;
        SemanticColor color;
        QString time;
    };
    const Row rows[] = {{"r1", "200", SemanticColor::systemGreen, "250 ms"},
                        {"r2", "404", SemanticColor::systemRed, "1.5 s"},
                        {"r3", "Cancelled", SemanticColor::secondaryLabel, "…"},
                        {"r4", "200", SemanticColor::systemPurple, "500 ms"}};
    for (const Row& row : rows) {
        EXPECT_EQ(cell(row.id, RequestColumn::status), row.status) << row.id;
        EXPECT_EQ(cell(row.id, RequestColumn::status, Qt::ForegroundRole),
                  Theme::shared().color(row.color))
            << row.id;
        EXPECT_EQ(cell(row.id, RequestColumn::time), row.time) << row.id;
    }
    EXPECT_EQ(cell("r4", RequestColumn::status, Qt::ToolTipRole), safeToolTip("Mocked"));
    EXPECT_EQ(cell("r1", RequestColumn::url, Qt::ForegroundRole),
              Theme::shared().color(SemanticColor::label));
    EXPECT_EQ(count(), "4 requests · 2 failed");
    EXPECT_EQ(controller->selectedID(), "r1") << "the first selection stays";
    search("ok");
    EXPECT_EQ(count(), "2 of 4") << "the finished report is searched, not the started one";
}

TEST_F(RequestInspectorWindowTest, MockThisResponseSavesTheEditedMockToTheRule) {
    record(0, 3);
    const AppRule rule = addWeatherRule();
    controller->show(std::nullopt);
    QTableView* table = controller->tableView();
    const QPoint at = table->visualRect(table->model()->index(1, 2)).center();
    qttest::clickPopupMenuItemWhenShown({"Mock This Response…"});
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
    QApplication::sendEvent(table->viewport(), &click);

    MockEditorController* editor = nullptr;
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return (editor = qttest::visibleDialog<MockEditorController>()) != nullptr; }));
    EXPECT_EQ(editor->parentWidget(), controller->window());
    EXPECT_EQ(editor->patternField()->text(), "api.weather.test/v1/forecast/1");
    EXPECT_EQ(editor->statusField()->text(), "200");
    EXPECT_EQ(editor->bodyView()->toPlainText().contains("Oslo"), true);
    editor->statusField()->setText("503");
    editor->saveMock();

    const AppRule* saved = store->rule(rule.id);
    ASSERT_TRUE(saved && saved->endpointFailures);
    ASSERT_EQ(saved->endpointFailures->size(), 1u);
    const EndpointFailure& mock = saved->endpointFailures->front();
    EXPECT_EQ(mock.kind, EndpointFailure::Kind::mock);
    EXPECT_EQ(mock.pattern, "api.weather.test/v1/forecast/1");
    ASSERT_TRUE(mock.mock);
    EXPECT_EQ(mock.mock->status, 503);
    EXPECT_NE(mock.mock->body.find("Oslo"), std::string::npos);
}

TEST_F(RequestInspectorWindowTest, TheFilterMenuInsertsItsToken) {
    record(0, 12);
    controller->show(std::nullopt);
    search("forecast");
    QAction* filter = nullptr;
    for (QAction* a : controller->searchField()->actions())
        if (a->menu())
            filter = a;
    ASSERT_NE(filter, nullptr);
    // Reached by Tab from the field and opened by Return, as by keys alone.
    QApplication::setActiveWindow(controller->window());
    controller->searchField()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(controller->searchField(), Qt::Key_Tab);
    QWidget* button = QApplication::focusWidget();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->accessibleName(), "Add a Filter");
    QTest::keyClick(button, Qt::Key_Return);
    QMenu* tokens = filter->menu();
    ASSERT_TRUE(qttest::waitUntil([&] { return tokens->isVisible(); }));
    QStringList titles;
    for (QAction* a : tokens->actions())
        titles << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(titles.size(), 12);
    EXPECT_EQ(titles.value(1), "Failed    is:failed");
    EXPECT_FALSE(tokens->actions().value(0)->isEnabled());
    qttest::saveScreenshot(tokens, "tokens");
    ASSERT_TRUE(qttest::clickMenuItem(tokens, {"Client errors (4xx)    status:4xx"}));
    tokens->hide();
    EXPECT_EQ(controller->searchField()->text(), "forecast status:4xx");
    EXPECT_EQ(count(), "1 of 12 · 1 failed");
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

    const AppRule rule = addWeatherRule();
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

// The split can be dragged all the way: the detail pane keeps room for its row of controls and
// none of them lies over another, on either side of the request.
TEST_F(RequestInspectorWindowTest, TheDetailPaneControlsNeverOverlapAtAnySplit) {
    record(0, 3);
    controller->show(std::nullopt);
    controller->tableView()->selectRow(0);
    RequestInspectorView* pane = controller->inspector();
    auto* splitter = controller->window()->findChild<QSplitter*>();
    ASSERT_NE(splitter, nullptr);
    auto expectApart = [&](const char* where) {
        QCoreApplication::processEvents();
        pane->layoutIfNeeded();
        std::vector<QWidget*> shown;
        for (QWidget* w :
             std::initializer_list<QWidget*>{pane->sideControl(), pane->partControl(),
                                             pane->formatControl(), pane->copyMenuButton()})
            if (!w->isHidden())
                shown.push_back(w);
        for (std::size_t a = 0; a < shown.size(); ++a) {
            EXPECT_TRUE(pane->rect().contains(shown[a]->geometry())) << where << " " << a;
            EXPECT_GE(shown[a]->width(), shown[a]->sizeHint().width()) << where << " " << a;
            for (std::size_t b = a + 1; b < shown.size(); ++b)
                EXPECT_FALSE(shown[a]->geometry().intersects(shown[b]->geometry()))
                    << where << " " << a << " " << b;
        }
    };
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        for (int side : {1, 0}) {
            pane->sideControl()->setSelectedSegment(side);
            emit pane->sideControl()->changed(side);
            splitter->setSizes({660, 439});
            expectApart("default split");
            splitter->setSizes({10000, 1});
            expectApart("narrowest pane");
            if (side == 1)
                qttest::saveScreenshot(controller->window(),
                                       dark ? "narrowest-dark" : "narrowest-light");
        }
        splitter->setSizes({660, 439});
        QCoreApplication::processEvents();
        qttest::saveScreenshot(controller->window(), dark ? "default-dark" : "default-light");
    }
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

// At the window's smallest size the list's fixed columns outgrow it: App and Time stay
// reachable by scrolling sideways.
TEST_F(RequestInspectorWindowTest, AtTheSmallestSizeEveryColumnIsReachable) {
    record(0, 12);
    controller->show(std::nullopt);
    QWidget* window = controller->window();
    window->resize(window->minimumSize());
    controller->tableView()->selectRow(0);
    QTest::qWait(50);
    QTableView* table = controller->tableView();
    const int shown = table->viewport()->width();
    const int needed = table->horizontalHeader()->length();
    ASSERT_GT(needed, shown) << "the columns fit: nothing to scroll to";
    EXPECT_TRUE(table->horizontalScrollBar()->isVisible());
    EXPECT_GE(shown + table->horizontalScrollBar()->maximum(), needed);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        table->horizontalScrollBar()->setValue(0);
        QTest::qWait(50);
        qttest::saveScreenshot(window, dark ? "smallest-dark" : "smallest-light");
    }
    table->horizontalScrollBar()->setValue(table->horizontalScrollBar()->maximum());
    QTest::qWait(50);
    qttest::saveScreenshot(window, "smallest-scrolled");
}

// Hosts, URLs, app names and error texts come from the app's traffic: every tooltip of a row
// shows them as their characters (an entity stays an entity, markup stays markup).
TEST_F(RequestInspectorWindowTest, RowToolTipsShowOutsideTextAsItsCharacters) {
    RequestEvent e = event(1, 1'700'000'000);
    e.id = "hostile";
    // Characters a URL may carry unescaped, which spell entities.
    const std::string host = "&lt;h1&gt;phone&amp;co";
    e.url = "https://" + host + "/a&lt;b&gt;?q=&lt;i&gt;&amp;x";
    e.bundleID = "<h1>App</h1>";
    e.status.reset();
    e.error = "<img src=\"file:///srv/picture.png\"> &amp; refused";
    log.record({e});
    controller->show(std::nullopt);
    ASSERT_GE(rowOf("hostile"), 0);
    auto shown = [&](RequestColumn column) {
        return qttest::shownToolTip(cell("hostile", column, Qt::ToolTipRole).toString())
            .toStdString();
    };
    EXPECT_EQ(shown(RequestColumn::host), host);
    EXPECT_EQ(shown(RequestColumn::url), e.url);
    EXPECT_EQ(shown(RequestColumn::app), e.bundleID);
    EXPECT_EQ(shown(RequestColumn::status), *e.error);
}

} // namespace
} // namespace tardigon::request_inspector_window_tests
