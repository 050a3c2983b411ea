// The failure picker, the host filter editor and the endpoint failures list.

#include "ui/common/ElidedLabel.h"
#include "ui/common/Theme.h"
#include "ui/editor/EditorControls.h"
#include "ui/editor/EndpointFailuresView.h"
#include "ui/editor/FailurePickerView.h"
#include "ui/editor/HostFilterView.h"
#include "ui/editor/MockEditorController.h"

#include "qt/AccessibilityAudit.h"
#include "qt/HeldBackKeys.h"
#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <optional>

namespace tardigon {
namespace {

// A window holding one view at a popover's width, as the rule editor shows it.
class OptionViewTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (MockEditorController* editor : MockEditorController::openEditors())
            editor->reject();
        QCoreApplication::processEvents();
        qttest::setDarkMode(false);
    }
    template <class View> View* host(int width, int height) {
        window.resize(width + 32, height + 32);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(16, 16, 16, 16);
        auto* view = new View(&window);
        layout->addWidget(view);
        window.show();
        EXPECT_TRUE(qttest::waitUntil([&] { return window.isVisible(); }));
        return view;
    }
    void screenshots(const QString& name) {
        QCoreApplication::processEvents();
        qttest::saveScreenshot(&window, name + "-light");
        qttest::setDarkMode(true);
        QCoreApplication::processEvents();
        qttest::saveScreenshot(&window, name + "-dark");
        qttest::setDarkMode(false);
    }
    QWidget window;
};

bool isRed(QLineEdit* field) {
    return textRole(field) == SemanticColor::systemRed;
}

void pick(QComboBox* popUp, int index) {
    popUp->setCurrentIndex(index);
    emit popUp->activated(index);
}

TEST_F(OptionViewTest, FailurePickerShowsEditsAndReports) {
    auto* picker = host<FailurePickerView>(520, 90);
    std::vector<std::optional<FailureMode>> reports;
    picker->onChange = [&](const std::optional<FailureMode>& f) { reports.push_back(f); };

    picker->show(std::nullopt);
    EXPECT_EQ(picker->popUp()->currentText(), "None");
    EXPECT_TRUE(picker->firstField()->isHidden());
    EXPECT_TRUE(picker->secondField()->isHidden());
    EXPECT_EQ(picker->helpLabel()->text(), "Connections work normally, at the preset's speed.");

    for (auto [percent, shown] : {std::pair{100.0, "100"}, {12.5, "12.5"}, {2.04, "2.04"}}) {
        picker->show(FailureMode::RefuseConnections{percent});
        EXPECT_EQ(picker->firstField()->text(), shown);
    }
    picker->show(FailureMode::RefuseConnections{30});
    EXPECT_TRUE(reports.empty()) << "showing never reports";

    // Typed text: refused numbers only turn red; accepted ones are reported as typed.
    picker->firstField()->clear();
    QTest::keyClicks(picker->firstField(), "0");
    EXPECT_TRUE(isRed(picker->firstField()));
    EXPECT_TRUE(reports.empty());
    QTest::keyClick(picker->firstField(), Qt::Key_Backspace);
    QTest::keyClicks(picker->firstField(), "0.5");
    EXPECT_FALSE(isRed(picker->firstField()));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), FailureMode(FailureMode::RefuseConnections{0.5}));

    // Other modes keep their own numbers; picking always reports.
    pick(picker->popUp(), 3);
    EXPECT_EQ(picker->firstField()->text(), "10");
    EXPECT_EQ(reports.back(), FailureMode(FailureMode::DropConnections{10}));
    pick(picker->popUp(), 1);
    EXPECT_EQ(picker->firstField()->text(), "0.5");
    pick(picker->popUp(), 1);
    EXPECT_EQ(reports.size(), 4u);

    pick(picker->popUp(), 4);
    picker->secondField()->clear();
    QTest::keyClicks(picker->secondField(), "inf");
    EXPECT_TRUE(isRed(picker->secondField()));
    EXPECT_EQ(reports.back(), FailureMode(FailureMode::Outages{20, 5}));
    screenshots("outages");
}

TEST_F(OptionViewTest, HostFilterTokensCompletionsAndHeight) {
    auto* view = host<HostFilterView>(360, 100);
    std::vector<std::optional<HostFilter>> reports;
    view->onChange = [&](const std::optional<HostFilter>& f) { reports.push_back(f); };
    view->suggestions = [] {
        return std::vector<std::string>{"beta.example.com", "Alpha.example.com",
                                        "Alpha.example.com"};
    };

    view->show(std::nullopt);
    EXPECT_TRUE(view->tokenField()->isHidden());
    EXPECT_TRUE(view->helpLabel()->isHidden());
    EXPECT_EQ(view->heightForWidth(360), 25);

    window.activateWindow();
    pick(view->popUp(), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (HostFilter{HostFilter::Mode::only, {}}));
    EXPECT_TRUE(qttest::waitUntil([&] { return view->tokenField()->hasFocus(); }));
    EXPECT_GT(view->heightForWidth(360), 63);

    QTest::keyClicks(view->tokenField(), "a.com, b.com");
    EXPECT_EQ(reports.back(), (HostFilter{HostFilter::Mode::only, {"a.com", "b.com"}}));

    // Completions come from the seen hosts for the token under the cursor.
    QTest::keyClicks(view->tokenField(), " ALP");
    EXPECT_EQ(view->completions("ALP"), std::vector<std::string>{"Alpha.example.com"});
    EXPECT_TRUE(view->completer()->popup()->isVisible());
    emit view->completer()->activated(QStringLiteral("Alpha.example.com"));
    EXPECT_EQ(view->tokenField()->text(), "a.com, b.com Alpha.example.com");
    EXPECT_EQ(reports.back()->patterns.back(), "Alpha.example.com");
    view->completer()->popup()->hide();

    view->addHost("b.com", HostFilter::Mode::except);
    EXPECT_EQ(view->popUp()->currentText(), "All hosts except these");
    EXPECT_EQ(reports.back(),
              (HostFilter{HostFilter::Mode::except, {"a.com", "b.com", "Alpha.example.com"}}));
    screenshots("except");
}

// Arrows on the closed Hosts pop-up browse its choices, each applied at once, and leave the keys
// there; Tab then reaches the host names. Only a choice picked from the open list sends the
// typing on to them.
TEST_F(OptionViewTest, ArrowsBrowseTheHostModesAndTabReachesTheHostNames) {
    auto* view = host<HostFilterView>(360, 100);
    std::vector<std::optional<HostFilter>> reports;
    view->onChange = [&](const std::optional<HostFilter>& f) { reports.push_back(f); };
    // The field reports when the window closes, after the list is gone.
    const auto detach = qScopeGuard([view] { view->onChange = nullptr; });
    view->show(std::nullopt);
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    qttest::FocusReportAudit audit;
    ASSERT_TRUE(qttest::FocusReportAudit::isListening());
    view->popUp()->setFocus(Qt::TabFocusReason);
    audit.clear();

    QTest::keyClick(view->popUp(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (HostFilter{HostFilter::Mode::except, {}}));
    EXPECT_EQ(QApplication::focusWidget(), view->popUp());
    EXPECT_FALSE(audit.reports().join("\n").contains("Host names"));
    EXPECT_EQ(audit.faults().join("\n").toStdString(), "");

    QTest::keyClick(view->popUp(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), view->tokenField());

    // Picked from the open list with Return, the choice moves the typing to the host names.
    view->popUp()->setFocus(Qt::BacktabFocusReason);
    QTest::keyClick(view->popUp(), Qt::Key_Up);
    QTest::keyClick(view->popUp(), Qt::Key_Up);
    EXPECT_EQ(reports.back(), std::nullopt);
    view->popUp()->showPopup();
    QAbstractItemView* list = view->popUp()->view();
    ASSERT_TRUE(qttest::waitUntil([&] { return list->isVisible(); }));
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(reports.back(), (HostFilter{HostFilter::Mode::only, {}}));
    EXPECT_TRUE(qttest::waitUntil([&] { return view->tokenField()->hasFocus(); }));
}

// A choice picked by keys from the opened Hosts list moves the keys to the host names, and a
// reader hears "Host names" there, not first the pop-up that gets the keys back as its list
// closes.
TEST_F(OptionViewTest, AChoiceFromTheOpenHostsListAnnouncesOnlyTheHostNames) {
    auto* view = host<HostFilterView>(360, 100);
    std::vector<std::optional<HostFilter>> reports;
    view->onChange = [&](const std::optional<HostFilter>& f) { reports.push_back(f); };
    const auto detach = qScopeGuard([view] { view->onChange = nullptr; });
    view->show(std::nullopt);
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    qttest::FocusReportAudit audit;
    view->popUp()->setFocus(Qt::TabFocusReason);
    QTest::qWait(60);
    audit.clear();

    QTest::keyClick(view->popUp(), Qt::Key_Down, Qt::AltModifier);
    QAbstractItemView* list = view->popUp()->view();
    ASSERT_TRUE(qttest::waitUntil([&] { return list->isVisible(); }));
    QTest::qWait(20); // the list's window activated while it is open, as a display server does
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (HostFilter{HostFilter::Mode::only, {}}));
    ASSERT_TRUE(qttest::waitUntil([&] { return view->tokenField()->hasFocus(); }));
    QTest::qWait(100);
    // The open list's own reports aside (their test is below): the one control the keys landed on.
    const auto ofTheList = [](const QString& line) { return line.contains("QComboBoxListView"); };
    QStringList heard = audit.reports();
    heard.removeIf(ofTheList);
    ASSERT_EQ(heard.size(), 1) << audit.reports().join('\n').toStdString();
    EXPECT_TRUE(heard.front().endsWith(QStringLiteral(" \"Host names\"")))
        << heard.front().toStdString();
    QStringList faults = audit.faults();
    faults.removeIf(ofTheList);
    EXPECT_EQ(faults.join('\n').toStdString(), "");
}

// Letters on the closed Hosts pop-up pick the choice they start, which the pop-up reports as its
// new value, with no report on an item of its list that is not open; the keys stay on the
// pop-up. Alt+Down then opens the list, named as the pop-up is.
TEST_F(OptionViewTest, LettersOnTheClosedHostsPopUpPickAChoiceAndTheOpenListIsNamed) {
    auto* view = host<HostFilterView>(360, 100);
    std::vector<std::optional<HostFilter>> reports;
    view->onChange = [&](const std::optional<HostFilter>& f) { reports.push_back(f); };
    const auto detach = qScopeGuard([view] { view->onChange = nullptr; });
    view->show(std::nullopt);
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    qttest::FocusReportAudit audit;
    // What the pop-up tells a reader of its value, heard beside the audit.
    static QStringList values;
    static void (*audited)(QAccessibleEvent*) = nullptr;
    values.clear();
    audited = QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
        if (event->type() == QAccessible::ValueChanged && event->accessibleInterface())
            values << event->accessibleInterface()->text(QAccessible::Name) + " = " +
                          event->accessibleInterface()->text(QAccessible::Value);
        if (audited)
            audited(event);
    });
    const auto restore = qScopeGuard([] { QAccessible::installUpdateHandler(audited); });
    view->popUp()->setFocus(Qt::TabFocusReason);
    audit.clear();

    QTest::keyClick(view->popUp(), Qt::Key_O);
    EXPECT_EQ(view->popUp()->currentText(), "Only these hosts");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (HostFilter{HostFilter::Mode::only, {}}));
    EXPECT_EQ(QApplication::focusWidget(), view->popUp());
    EXPECT_EQ(values.join("\n").toStdString(), "Hosts = Only these hosts");
    // A letter typed later starts a new search.
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    QTest::keyClick(view->popUp(), Qt::Key_A);
    EXPECT_EQ(view->popUp()->currentText(), "All hosts except these");
    EXPECT_FALSE(view->popUp()->view()->isVisible());
    EXPECT_EQ(audit.faults().join("\n").toStdString(), "");

    QTest::keyClick(view->popUp(), Qt::Key_Down, Qt::AltModifier);
    QAbstractItemView* list = view->popUp()->view();
    ASSERT_TRUE(qttest::waitUntil([&] { return list->isVisible(); }));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(list)->text(QAccessible::Name), "Hosts");
    QTest::keyClick(list, Qt::Key_Escape);
    ASSERT_TRUE(qttest::waitUntil([&] { return !list->isVisible(); }));
    EXPECT_EQ(audit.faults().join("\n").toStdString(), "");
}

// The "Fail an endpoint" alert walked by Tab from its pattern field to its buttons: one object
// is focused at each step, the default button and not also the panel that holds the buttons.
TEST_F(OptionViewTest, FailAnEndpointAlertTabsToItsButtonsAsOneFocusedObject) {
    auto* list = host<EndpointFailuresView>(400, 200);
    list->show({});
    qttest::FocusReportAudit audit;
    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(
        qttest::waitUntil([&] { return (alert = qttest::visibleMessageBox()) != nullptr; }));
    alert->activateWindow();
    QApplication::setActiveWindow(alert);
    ASSERT_TRUE(qttest::waitUntil([&] {
        QWidget* focused = QApplication::focusWidget();
        return focused && focused->accessibleName() == "Pattern";
    }));
    audit.clear();
    QStringList landed;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::qWait(10);
        landed << QAccessible::queryAccessibleInterface(QApplication::focusWidget())
                      ->text(QAccessible::Name);
        EXPECT_EQ(audit.faults().join("\n").toStdString(), "") << "Tab " << i + 1;
    }
    EXPECT_EQ(landed.join(" | ").toStdString(), "Failure | Add | Cancel");
    alert->reject();
}

// Alt+Down opens the list of the "Fail an endpoint" alert's menu, and one Escape closes the list
// only: the alert stays, with the keys on the menu; the next closes the alert. The keys go as the
// window system sends them, and once more held back and delivered late, as with a screen reader.
TEST_F(OptionViewTest, EscapeOnTheOpenListOfTheFailAnEndpointAlertClosesTheListOnly) {
    auto* list = host<EndpointFailuresView>(400, 200);
    list->show({});
    for (bool heldBack : {false, true}) {
        SCOPED_TRACE(heldBack ? "keys held back and delivered late" : "keys delivered at once");
        QTest::mouseClick(list->addButton(), Qt::LeftButton);
        // Held weakly: the alert goes once it is closed.
        QPointer<QMessageBox> alert;
        ASSERT_TRUE(
            qttest::waitUntil([&] { return (alert = qttest::visibleMessageBox()) != nullptr; }));
        alert->activateWindow();
        QApplication::setActiveWindow(alert);
        QPointer<QComboBox> kind = alert->findChild<QComboBox*>();
        ASSERT_NE(kind, nullptr);
        kind->setFocus(Qt::TabFocusReason);
        std::optional<qttest::HeldBackKeys> bridge;
        if (heldBack)
            bridge.emplace();
        auto delivered = [&] { return !bridge || bridge->delivered(); };
        QTest::keyClick(alert->windowHandle(), Qt::Key_Down, Qt::AltModifier);
        ASSERT_TRUE(qttest::waitUntil([&] { return kind->view()->isVisible() && delivered(); }));
        QWidget* open = QApplication::activePopupWidget();
        ASSERT_NE(open, nullptr);
        QTest::keyClick(open->windowHandle(), Qt::Key_Escape);
        ASSERT_TRUE(qttest::waitUntil(
            [&] { return (!kind || !kind->view()->isVisible()) && delivered(); }));
        QCoreApplication::processEvents();
        ASSERT_TRUE(alert && alert->isVisible()) << "the Escape closed the alert too";
        EXPECT_EQ(QApplication::focusWidget(), kind.data());
        QTest::keyClick(alert->windowHandle(), Qt::Key_Escape);
        EXPECT_TRUE(
            qttest::waitUntil([&] { return (!alert || !alert->isVisible()) && delivered(); }));
        if (alert)
            alert->reject();
        ASSERT_TRUE(qttest::waitUntil([&] { return qttest::visibleMessageBox() == nullptr; }));
    }
}

EndpointFailure entry(std::string pattern, EndpointFailure::Kind kind, double value) {
    EndpointFailure f;
    f.id = UUID::random();
    f.pattern = std::move(pattern);
    f.kind = kind;
    f.value = value;
    if (kind == EndpointFailure::Kind::mock)
        f.mock = MockResponse{201, {{"Content-Type", "application/json"}}, "{}"};
    return f;
}

TEST_F(OptionViewTest, EndpointListAddsEditsRemovesAndTabsAsLaidOut) {
    auto* list = host<EndpointFailuresView>(400, 200);
    std::vector<std::vector<EndpointFailure>> reports;
    list->onChange = [&](const std::vector<EndpointFailure>& f) { reports.push_back(f); };

    list->show({});
    EXPECT_TRUE(list->rows().empty());
    using K = EndpointFailure::Kind;
    const std::vector<EndpointFailure> three{entry("api.example.com/v1/login", K::status, 503),
                                             entry("api.example.com/v1/users*", K::mock, 0),
                                             entry("cdn.example.com/*.png", K::delay, 3)};
    list->show(three);
    ASSERT_EQ(list->rows().size(), 3u);
    // Tab runs as laid out: the rows' buttons before the buttons below them.
    list->layoutIfNeeded();
    EXPECT_EQ(qttest::tabOrder(list->window()).join(" | ").toStdString(),
              "Remove | Remove | Edit | Remove | Fail Endpoint… | Mock Response…");
    EXPECT_EQ(list->rows()[1].kind->text(), "Mock 201");
    EXPECT_EQ(list->rows()[1].kind->textColor(),
              Theme::shared().color(SemanticColor::systemPurple));
    EXPECT_EQ(list->rows()[0].kind->textColor(),
              Theme::shared().color(SemanticColor::systemOrange));
    EXPECT_TRUE(list->rows()[0].edit->isHidden());
    EXPECT_FALSE(list->rows()[1].edit->isHidden());
    EXPECT_EQ(qttest::shownToolTip(list->rows()[1].remove->toolTip()),
              "Stop mocking this endpoint");
    EXPECT_EQ(qttest::shownToolTip(list->rows()[2].remove->toolTip()),
              "Stop failing this endpoint");
    EXPECT_TRUE(reports.empty());
    screenshots("three");

    // Editing a mock whose entry is removed meanwhile changes nothing.
    list->rows()[1].edit->click();
    ASSERT_EQ(MockEditorController::openEditors().size(), 1u);
    MockEditorController* editor = MockEditorController::openEditors().front();
    list->rows()[1].remove->click();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(), (std::vector<EndpointFailure>{three[0], three[2]}));
    editor->saveButton()->click();
    EXPECT_EQ(reports.size(), 1u);

    // The alert adds the chosen failure for a pattern, nothing for a blank one.
    for (const char* typed : {"   ", " api.example.com/v2/pay "}) {
        list->addButton()->click();
        QMessageBox* alert = qttest::visibleMessageBox();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->text(), "Fail an endpoint");
        auto* menu = alert->findChild<QComboBox*>();
        ASSERT_EQ(menu->count(), 7);
        EXPECT_EQ(menu->itemText(6), "Slow (3 s)");
        menu->setCurrentIndex(3);
        alert->findChild<QLineEdit*>()->setText(typed);
        if (std::string(typed).find('a') != std::string::npos)
            qttest::saveScreenshot(alert, "alert");
        ASSERT_TRUE(qttest::answerMessageBox("Add"));
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back().size(), 3u);
    EXPECT_EQ(reports.back().back().pattern, "api.example.com/v2/pay");
    EXPECT_EQ(reports.back().back().kind, K::status);
    EXPECT_EQ(reports.back().back().value, 503);

    // A new mock is appended when saved; cancelling reports nothing.
    list->addMockButton()->click();
    ASSERT_EQ(MockEditorController::openEditors().size(), 1u);
    MockEditorController::openEditors().front()->cancelButton()->click();
    EXPECT_EQ(reports.size(), 2u);
    list->addMockButton()->click();
    editor = MockEditorController::openEditors().front();
    editor->patternField()->setText("api.example.com/v1/me");
    editor->saveButton()->click();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back().back().kind, K::mock);
    EXPECT_EQ(list->rows().size(), 4u);
}

// The pixels of `button` as shown (its children included) in the accent colour.
int accentPixels(QWidget* button) {
    const QImage image = button->grab().toImage();
    const QColor accent = Theme::shared().color(SemanticColor::accent);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                    std::abs(c.blue() - accent.blue()) <
                60)
                ++count;
        }
    return count;
}

// Tab onto an endpoint row's Remove and Edit shows a ring in the accent colour around each, in
// light and dark; none is drawn where the focus is not.
TEST_F(OptionViewTest, EndpointRowButtonsShowTheirFocusRing) {
    auto* list = host<EndpointFailuresView>(400, 200);
    using K = EndpointFailure::Kind;
    list->show({entry("api.example.com/v1/users*", K::mock, 0)});
    list->layoutIfNeeded();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        qttest::setDarkMode(dark);
        // The rows are made anew for the other appearance.
        QCoreApplication::processEvents();
        list->layoutIfNeeded();
        QToolButton* remove = list->rows()[0].remove;
        QToolButton* edit = list->rows()[0].edit;
        remove->setFocus(Qt::TabFocusReason);
        for (QToolButton* button : {remove, edit}) {
            SCOPED_TRACE(button->accessibleName().toStdString());
            if (!button->hasFocus())
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ASSERT_TRUE(button->hasFocus());
            QCoreApplication::processEvents();
            const int perimeter = 2 * (button->width() + button->height());
            EXPECT_GE(accentPixels(button), perimeter / 2);
            QToolButton* other = button == remove ? edit : remove;
            EXPECT_LT(accentPixels(other), 4);
            qttest::saveScreenshot(
                &window, QStringLiteral("%1-focused-%2")
                             .arg(button->accessibleName().toLower(), dark ? "dark" : "light"));
        }
    }
}

// Through the list's "Mock Response…": a mock that would make the list larger than an app reads
// is refused in the editor, which stays open, and the list keeps what it had.
TEST_F(OptionViewTest, EndpointListRefusesAMockThatMakesItTooLarge) {
    auto* list = host<EndpointFailuresView>(400, 200);
    std::vector<std::vector<EndpointFailure>> reports;
    list->onChange = [&](const std::vector<EndpointFailure>& f) { reports.push_back(f); };
    std::vector<EndpointFailure> mocks;
    for (int i = 0; i < 8; ++i) {
        mocks.push_back(
            entry("api.example.com/v1/big" + std::to_string(i), EndpointFailure::Kind::mock, 0));
        mocks.back().mock->body = std::string(120 * 1024, 'x');
    }
    list->show(mocks);
    list->addMockButton()->click();
    ASSERT_EQ(MockEditorController::openEditors().size(), 1u);
    MockEditorController* editor = MockEditorController::openEditors().front();
    editor->patternField()->setText("api.example.com/v1/one-more");
    editor->bodyView()->setPlainText(QString(120 * 1024, QLatin1Char('y')));
    editor->saveButton()->click();
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(MockEditorController::openEditors().size(), 1u);
    EXPECT_TRUE(
        editor->problemLabel()->text().startsWith("These endpoint rules are too large together"))
        << editor->problemLabel()->text().toStdString();
}

// Text that turns red stores nothing: the number from before the typing is in force again.
// After Airplane Mode, "Refuse connections" takes the last percentage below 100.
TEST_F(OptionViewTest, FailurePickerRedTextStoresNothing) {
    auto* picker = host<FailurePickerView>(520, 90);
    std::vector<std::optional<FailureMode>> reports;
    picker->onChange = [&](const std::optional<FailureMode>& f) { reports.push_back(f); };
    const FailureMode thirty = FailureMode::RefuseConnections{30};
    picker->show(thirty);
    for (const char* typed : {"100.5", "1,5", "abc"}) {
        picker->firstField()->selectAll();
        QTest::keyClicks(picker->firstField(), typed);
        EXPECT_TRUE(isRed(picker->firstField())) << typed;
        ASSERT_FALSE(reports.empty()) << typed;
        EXPECT_EQ(reports.back(), thirty) << typed;
    }
    picker->show(FailureMode::airplane());
    EXPECT_EQ(picker->firstField()->text(), "100");
    pick(picker->popUp(), 1);
    EXPECT_EQ(reports.back(), thirty);
    EXPECT_EQ(picker->firstField()->text(), "30");

    // Two huge outage lengths never read "inf" in the field.
    picker->show(FailureMode::Outages{1e308, 1e308});
    EXPECT_EQ(picker->firstField()->text(), "1e+308");
}

// Typed into the alert as it opens, through its window, as a person types: the pattern field
// has the focus, and Return adds the typed pattern.
TEST_F(OptionViewTest, FailAnEndpointAlertTakesTheTypedPattern) {
    auto* list = host<EndpointFailuresView>(400, 200);
    std::vector<std::vector<EndpointFailure>> reports;
    list->onChange = [&](const std::vector<EndpointFailure>& f) { reports.push_back(f); };
    list->show({});

    QTest::mouseClick(list->addButton(), Qt::LeftButton);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(
        qttest::waitUntil([&] { return (alert = qttest::visibleMessageBox()) != nullptr; }));
    QCoreApplication::processEvents();
    QWindow* window = alert->windowHandle();
    ASSERT_NE(window, nullptr);
    for (char c : std::string("api.example.com/v1/login"))
        QTest::keyClick(window, c);
    QPointer<QMessageBox> shown(alert);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(qttest::waitUntil([&] { return !shown || !shown->isVisible(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports.back().size(), 1u);
    EXPECT_EQ(reports.back().front().pattern, "api.example.com/v1/login");
    EXPECT_EQ(reports.back().front().kind, EndpointFailure::Kind::offline);
}

// A reader names each mode menu for what it chooses, the choice shown being its value: in the
// failures and hosts panes and in the "Fail an endpoint" alert.
TEST_F(OptionViewTest, ModeMenusAreNamedForWhatTheyChoose) {
    auto* pane = host<FlippedView>(400, 300);
    window.setWindowTitle("Failures");
    auto* picker = new FailurePickerView(pane);
    auto* hosts = new HostFilterView(pane);
    auto* endpoints = new EndpointFailuresView(pane);
    picker->setGeometry(0, 0, 400, 90);
    hosts->setGeometry(0, 100, 400, 90);
    endpoints->setGeometry(0, 200, 400, 100);
    picker->show(std::nullopt);
    hosts->show(std::nullopt);
    endpoints->show({});
    QCoreApplication::processEvents();
    auto read = [](QComboBox* box) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(box);
        return (node->text(QAccessible::Name) + " = " + node->text(QAccessible::Value))
            .toStdString();
    };
    EXPECT_EQ(read(picker->popUp()), "Failure = None");
    EXPECT_EQ(read(hosts->popUp()), "Hosts = All hosts");
    EXPECT_EQ(qttest::accessibilityFaults(&window).join("\n").toStdString(), "");

    QTest::mouseClick(endpoints->addButton(), Qt::LeftButton);
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(
        qttest::waitUntil([&] { return (alert = qttest::visibleMessageBox()) != nullptr; }));
    auto* kind = alert->findChild<QComboBox*>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(read(kind), "Failure = " + kind->currentText().toStdString());
    // The box is an alert, which the audit's window check does not expect: its fields are read.
    EXPECT_EQ(qttest::accessibilityFaults(kind->parentWidget()).join("\n").toStdString(), "");
    alert->reject();
}

} // namespace
} // namespace tardigon
