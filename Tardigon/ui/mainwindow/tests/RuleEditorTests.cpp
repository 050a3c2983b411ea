#include "core/simulator/SimulatorCatalog.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/PresetStore.h"
#include "platform/MainQueue.h"
#include "ui/common/ElidedLabel.h"
#include "ui/editor/ConditionsPickerView.h"
#include "ui/editor/EndpointFailuresView.h"
#include "ui/editor/FailurePickerView.h"
#include "ui/editor/HostFilterView.h"
#include "ui/editor/PresetTileView.h"
#include "ui/mainwindow/RelaunchBannerView.h"
#include "ui/mainwindow/RuleEditorView.h"
#include "ui/mainwindow/StripButton.h"
#include "ui/mainwindow/StripPopover.h"

#include "qt/AccessibilityAudit.h"
#include "qt/HeldBackKeys.h"
#include "qt/QtLoopMainQueue.h"
#include "qt/QtTestHarness.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <optional>
#include <string>

namespace tardigon {
namespace {

NetworkConditions builtIn(const std::string& name) {
    for (const NetworkPreset& p : NetworkConditions::presets())
        if (p.name == name)
            return p.conditions;
    return {};
}

AppRule simulatorRule(std::string app = "*") {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = std::move(app);
    r.displayName = r.appIdentifier == "*" ? "All Apps" : "Maps";
    r.simulator = SimulatorScope{};
    r.profile = ThrottleProfile{ConstantShape{builtIn("3G")}};
    return r;
}

AppRule macRule() {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = "org.example.Browser";
    r.displayName = "Browser";
    r.profile = ThrottleProfile{ConstantShape{NetworkConditions::unrestricted()}};
    return r;
}

class RuleEditorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MainQueue::setBackend(std::make_shared<qttest::QtLoopMainQueue>());
    }
    void SetUp() override {
        scroll.setWidgetResizable(true);
        editor = new RuleEditorView(store);
        // A catalog without devices: icons come from symbols and the workspace.
        SimulatorCatalog::Services services;
        services.mainQueue = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        editor->setCatalog(SimulatorCatalog::create(std::move(services)));
        scroll.setWidget(editor);
        scroll.resize(900, 640);
        editor->onChange = [this](const AppRule& r) { changes.push_back(r); };
        scroll.show();
        ASSERT_TRUE(qttest::waitUntil([&] { return scroll.isVisible(); }));
    }
    void TearDown() override {
        for (StripPopover* p :
             {editor->networkPopover(), editor->failuresPopover(), editor->hostsPopover()})
            if (p->popover())
                p->popover()->close();
        qttest::setDarkMode(false);
    }
    void settle() {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        editor->layoutIfNeeded();
    }
    void screenshots(QWidget* widget, const QString& name) {
        settle();
        qttest::saveScreenshot(widget, name + "-light");
        qttest::setDarkMode(true);
        settle();
        qttest::saveScreenshot(widget, name + "-dark");
        qttest::setDarkMode(false);
    }
    PresetStore store{std::make_shared<Defaults>("test.ruleeditor.presets")};
    QScrollArea scroll;
    RuleEditorView* editor = nullptr;
    std::vector<AppRule> changes;
};

TEST_F(RuleEditorTest, HeaderStripAndListFollowTheKindOfRule) {
    AppRule all = simulatorRule();
    all.failure = FailureMode::NoResponse{};
    editor->show(all);
    EXPECT_EQ(editor->identifierLabel()->text(), "iOS Simulator \u00B7 every app");
    EXPECT_FALSE(editor->iconView()->pixmap().isNull());
    {
        // The "every app" symbol is drawn in the text colour of the mode shown now.
        auto ink = [&] {
            QColor most(0, 0, 0, 0);
            const QImage image = editor->iconView()->pixmap().toImage();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (QColor c = image.pixelColor(x, y); c.alpha() > most.alpha())
                        most = c;
            return most.lightness();
        };
        EXPECT_LT(ink(), 100);
        qttest::setDarkMode(true);
        EXPECT_GT(ink(), 150);
        qttest::setDarkMode(false);
    }
    EXPECT_FALSE(editor->deviceButton()->isHidden());
    EXPECT_EQ(editor->deviceButton()->title(), "Any Simulator");
    EXPECT_EQ(editor->networkButton()->title(), "3G");
    EXPECT_EQ(editor->failuresButton()->title(), "Requests time out");
    EXPECT_EQ(editor->hostsButton()->title(), "All Hosts");
    EXPECT_TRUE(editor->connectionList()->showsRequests());
    EXPECT_FALSE(editor->endpointFailuresView()->isHidden());
    editor->showRelaunchState(RelaunchState::Needed{{"Maps on iPhone 15"}, "you added this rule"},
                              false);
    EXPECT_NE(editor->relaunchBanner()->graphicsEffect(), nullptr) << "fades in when it appears";
    editor->updateStats(RuleStats{}, 2048, 512);
    // The banner fades in; the picture is taken once it is fully there.
    EXPECT_TRUE(qttest::waitUntil([&] { return !editor->relaunchBanner()->graphicsEffect(); }));
    screenshots(&scroll, "simulator");
    // A new state while it is visible redraws it without a fade.
    editor->showRelaunchState(RelaunchState::Relaunching{{"Maps on iPhone 15"}}, false);
    EXPECT_EQ(editor->relaunchBanner()->graphicsEffect(), nullptr);

    AppRule maps = simulatorRule("com.example.Maps");
    maps.simulator = SimulatorScope(std::string("abcd-1234"), std::string("iPhone 15"));
    editor->show(maps);
    EXPECT_EQ(editor->identifierLabel()->text(), "iOS Simulator \u00B7 com.example.Maps");
    // Without the device in the catalog it stays chosen, marked unavailable.
    EXPECT_EQ(editor->deviceButton()->title(), "iPhone 15 (unavailable)");
    EXPECT_TRUE(editor->deviceButton()->isHighlightedState());
    const QList<QAction*> items = editor->deviceMenu()->actions();
    ASSERT_EQ(items.size(), 3); // Any Simulator, separator, the unavailable device
    EXPECT_TRUE(items[2]->isChecked());
    EXPECT_FALSE(items[0]->isChecked());

    AppRule browser = macRule();
    browser.isEnabled = false;
    editor->show(browser);
    EXPECT_EQ(editor->identifierLabel()->text(), "org.example.Browser");
    EXPECT_TRUE(editor->deviceButton()->isHidden());
    EXPECT_TRUE(editor->endpointFailuresView()->isHidden());
    EXPECT_FALSE(editor->connectionList()->showsRequests());
    EXPECT_TRUE(editor->networkButton()->isDimmed());
    EXPECT_TRUE(editor->hostsButton()->isDimmed());
    EXPECT_FALSE(editor->deviceButton()->isDimmed());
    editor->showRelaunchState(RelaunchState::Hidden{}, false);
    editor->updateStats(std::nullopt, 0, 0);
    EXPECT_EQ(editor->statsLabel()->text(), "Off. Turn on Watching to see this app's traffic.");
    EXPECT_EQ(editor->connectionList()->state().summary().emptyText, "Not watching.");
    screenshots(&scroll, "mac");
    EXPECT_TRUE(changes.empty()) << "showing never reports";
}

TEST_F(RuleEditorTest, EditsAreReportedOnlyWhenTheyChangeTheRule) {
    AppRule rule = simulatorRule("com.example.Maps");
    editor->show(rule);

    // The Watching switch, twice: one report each.
    editor->enabledSwitch()->click();
    editor->enabledSwitch()->click();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[0].isEnabled);
    EXPECT_TRUE(changes[1].isEnabled);

    // The same failure twice is one change; the same conditions and device always report.
    editor->failureChosen(FailureMode::NoResponse{});
    editor->failureChosen(FailureMode::NoResponse{});
    EXPECT_EQ(changes.size(), 3u);
    editor->conditionsChanged(builtIn("3G"));
    editor->conditionsChanged(builtIn("3G"));
    EXPECT_EQ(changes.size(), 5u);
    editor->deviceChanged(SimulatorScope{});
    EXPECT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes.back().simulator, SimulatorScope{});

    // Airplane Mode, then a preset: the refusal goes and the picker shows "None".
    editor->airplaneModeChosen();
    EXPECT_EQ(changes.back().failure, FailureMode::airplane());
    EXPECT_EQ(editor->networkButton()->title(), "Airplane Mode");
    EXPECT_EQ(editor->failuresButton()->title(), "No Failures");
    editor->conditionsChanged(builtIn("Edge"));
    EXPECT_FALSE(changes.back().failure);
    EXPECT_EQ(editor->failurePicker()->popUp()->currentText(), "None");

    // The last endpoint removed and "All hosts" store absent values, not empty ones.
    EndpointFailure failure = EndpointFailure::suggestions("api.example.com/v1")[2];
    editor->failEndpoint(failure);
    EXPECT_EQ(changes.back().endpointFailures->size(), 1u);
    EXPECT_EQ(editor->failuresButton()->title(), "1 endpoint");
    editor->endpointFailuresChanged({});
    EXPECT_FALSE(changes.back().endpointFailures.has_value());
    editor->hostFilterChanged(HostFilter{HostFilter::Mode::except, {"ads.example.com"}});
    EXPECT_EQ(editor->hostsButton()->title(), "Except ads.example.com");
    editor->hostFilterChanged(std::nullopt);
    EXPECT_FALSE(changes.back().hosts.has_value());
}

TEST_F(RuleEditorTest, TheStoresEchoDoesNotOverwriteAFieldBeingEdited) {
    AppRule rule = simulatorRule("com.example.Maps");
    rule.hosts = HostFilter{HostFilter::Mode::only, {"a.com"}};
    editor->show(rule);
    QLineEdit* tokens = editor->hostFilterView()->tokenField();
    EXPECT_EQ(tokens->text(), "a.com");
    tokens->setText("a.com, b.c"); // typed, not yet reported
    AppRule echo = rule;
    echo.isEnabled = false;
    editor->show(echo);
    EXPECT_EQ(tokens->text(), "a.com, b.c");
    echo.hosts = HostFilter{HostFilter::Mode::only, {"z.com"}};
    editor->show(echo);
    EXPECT_EQ(tokens->text(), "z.com");
}

// Alt with a letter in the Hosts pop-over leaves Host names and the rule as they were.
TEST_F(RuleEditorTest, AltLetterInTheHostsPopoverTypesNothing) {
    AppRule rule = simulatorRule("com.example.Maps");
    rule.hosts = HostFilter{HostFilter::Mode::except, {"ads.example.com"}};
    editor->show(rule);
    settle();
    editor->hostsButton()->setFocus();
    QTest::keyClick(editor->hostsButton(), Qt::Key_Return);
    ASSERT_TRUE(qttest::waitUntil([&] { return editor->hostsPopover()->isShown(); }));
    QLineEdit* tokens = editor->hostFilterView()->tokenField();
    tokens->setFocus();
    tokens->end(false);
    changes.clear();
    for (Qt::Key key : {Qt::Key_W, Qt::Key_A, Qt::Key_H})
        QTest::keyClick(tokens, key, Qt::AltModifier);
    settle();
    EXPECT_EQ(tokens->text(), "ads.example.com");
    EXPECT_TRUE(changes.empty());
    // Letters without Alt still type.
    QTest::keyClicks(tokens, ", w");
    EXPECT_EQ(tokens->text(), "ads.example.com, w");
}

TEST_F(RuleEditorTest, StripWrapsAndTheListKeepsItsMinimumHeight) {
    AppRule rule = simulatorRule("com.example.Maps");
    rule.failure = FailureMode::Outages{20, 5};
    rule.hosts = HostFilter{HostFilter::Mode::only, {"api.example.com", "cdn.example.com"}};
    rule.profile = ThrottleProfile{ConstantShape{{300, 1500, 80, 0, 0}}};
    editor->show(rule);
    scroll.resize(420, 300);
    settle();
    const int firstRow = editor->networkButton()->y();
    EXPECT_GT(editor->hostsButton()->y(), firstRow);
    EXPECT_EQ((editor->hostsButton()->y() - firstRow) % 32, 0); // whole rows of 32 lower
    EXPECT_GE(editor->connectionList()->height(), 240);
    EXPECT_TRUE(qttest::waitUntil([&] { return editor->height() > scroll.viewport()->height(); }));
    EXPECT_EQ(editor->statsLabel()->y(), editor->hostsButton()->y() - (28 - 26) / 2 + 36);
    screenshots(&scroll, "narrow");
}

TEST_F(RuleEditorTest, StatisticsActivityAndClearing) {
    AppRule rule = macRule();
    editor->show(rule);
    RuleStats stats;
    stats.activeFlows = 3;
    stats.isOffline = true;
    editor->updateStats(stats, 1024, 0);
    EXPECT_EQ(editor->statsLabel()->text(),
              "\u2193 1 KB/s  \u00B7  \u2191 0 KB/s  \u00B7  3 connections  \u00B7  offline now");
    EXPECT_EQ(editor->statsLabel()->textColor(),
              Theme::shared().color(SemanticColor::systemOrange));

    int clears = 0;
    editor->onClearActivity = [&] { ++clears; };
    editor->connectionList()->onClear();
    EXPECT_EQ(clears, 1);
    EXPECT_TRUE(editor->connectionList()->state().hasActivity());
    editor->updateActivity(ConnectionActivity{});
    EXPECT_EQ(editor->connectionList()->state().summary().emptyText,
              "Cleared. Use the app to see what it connects to.");
    HostActivity host;
    host.host = "example.com";
    editor->updateActivity(ConnectionActivity{{}, {host}});
    editor->updateActivity(ConnectionActivity{});
    EXPECT_EQ(editor->connectionList()->state().summary().emptyText,
              "Nothing yet. Use the app to see its connections here.");
    EXPECT_EQ(editor->hostFilterView()->completions("exa"), std::vector<std::string>{});
    editor->updateActivity(ConnectionActivity{{}, {host}});
    EXPECT_EQ(editor->hostFilterView()->completions("exa"),
              std::vector<std::string>{"example.com"});

    // Without statistics a rule that is on waits for the proxy, and the list cannot be cleared.
    editor->updateStats(std::nullopt, 0, 0);
    EXPECT_EQ(editor->statsLabel()->text(), "Waiting for the proxy to start\u2026");
    EXPECT_FALSE(editor->connectionList()->state().hasActivity());
}

TEST_F(RuleEditorTest, PopoversShowTheirPanes) {
    AppRule rule = simulatorRule("com.example.Maps");
    rule.profile = ThrottleProfile{WaveShape{builtIn("Edge"), builtIn("LTE"), 60, WaveForm::sine}};
    rule.failure = FailureMode::Outages{20, 5};
    rule.endpointFailures =
        std::vector<EndpointFailure>{EndpointFailure::suggestions("api.example.com/v1/login")[3]};
    rule.hosts = HostFilter{HostFilter::Mode::except, {"ads.example.com"}};
    editor->show(rule);
    settle();
    EXPECT_EQ(editor->profileNoteLabel()->text(),
              "This rule uses a changing profile (Sine wave \u00B7 60 s period). Choosing a preset "
              "replaces it.");

    struct Pane {
        StripButton* button;
        StripPopover* popover;
        const char* name;
    };
    for (const Pane& pane : {Pane{editor->networkButton(), editor->networkPopover(), "network"},
                             Pane{editor->failuresButton(), editor->failuresPopover(), "failures"},
                             Pane{editor->hostsButton(), editor->hostsPopover(), "hosts"}}) {
        QTest::mouseClick(pane.button, Qt::LeftButton, {}, QPoint(20, 10));
        ASSERT_TRUE(qttest::waitUntil([&] { return pane.popover->isShown(); })) << pane.name;
        settle();
        EXPECT_EQ(pane.popover->popover()->width(), static_cast<int>(pane.popover->width()));
        screenshots(pane.popover->popover(), pane.name);
        pane.popover->popover()->close();
    }
    // Choosing a preset replaces the wave and hides the note.
    editor->conditionsChanged(builtIn("3G"));
    EXPECT_TRUE(editor->profileNoteLabel()->isHidden());
    EXPECT_TRUE(std::holds_alternative<ConstantShape>(changes.back().profile.shape));
}

// "Relaunching" turning into "failed" keeps the banner shown but makes it taller: the editor
// lays out again, so the banner is whole and the strip moves down under it.
TEST_F(RuleEditorTest, FailedRelaunchBannerIsWholeAfterRelaunching) {
    editor->show(simulatorRule("com.example.maps"));
    editor->showRelaunchState(RelaunchState::Relaunching{{"Maps"}}, false);
    settle();
    const int relaunchingHeight = editor->relaunchBanner()->height();
    editor->showRelaunchState(
        RelaunchState::Failed{"Maps on iPhone 15",
                              "The app could not be launched: the simulator stopped answering "
                              "while it was being relaunched, and it may need to be restarted."},
        false);
    settle();
    RelaunchBannerView* banner = editor->relaunchBanner();
    EXPECT_GT(banner->height(), relaunchingHeight);
    EXPECT_EQ(banner->height(), int(banner->heightForWidth(banner->width())));
    EXPECT_GE(editor->networkButton()->y(), banner->geometry().bottom() + 1);
    QTest::qWait(400); // the banner's fade-in
    screenshots(&scroll, "relaunch-failed");
}

// The popup of a strip popover in global coordinates, once it is up and fitted.
QRect openPopover(StripButton* button, StripPopover* popover) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(qttest::waitUntil([&] { return popover->isShown(); }));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    return popover->popover()->geometry();
}

QRect globalRect(QWidget* widget) {
    return {widget->mapToGlobal(QPoint(0, 0)), widget->size()};
}

// Whether `widget` inside a popover's pane can be brought into view and clicked there.
bool reachable(StripPopover* popover, QWidget* widget) {
    popover->scrollArea()->ensureWidgetVisible(widget, 0, 0);
    QCoreApplication::processEvents();
    const QRect shown = globalRect(popover->scrollArea()->viewport());
    return shown.contains(globalRect(widget)) &&
           popover->popover()->screen()->availableGeometry().contains(globalRect(widget));
}

// Opened with the window at each edge of the screen, the popovers stay on it: under the button
// when there is room, above it when there is room only there, scrolling when the pane is taller
// than the room on either side; every tile and button can still be reached.
TEST_F(RuleEditorTest, PopoversStayOnTheScreenNearEachEdge) {
    AppRule rule = simulatorRule("com.example.Maps");
    std::vector<EndpointFailure> endpoints;
    for (int i = 0; i < 40; ++i)
        endpoints.push_back(
            EndpointFailure::suggestions("api.example.com/v1/item" + std::to_string(i))[1]);
    rule.endpointFailures = endpoints;
    editor->show(rule);
    scroll.resize(640, 260);
    settle();
    const QRect area = scroll.screen()->availableGeometry();

    struct Place {
        const char* name;
        QPoint at; // the window's top left
    };
    const Place places[] = {
        {"top left", area.topLeft()},
        {"bottom left", QPoint(area.left(), area.bottom() - 200)},
        {"bottom right", QPoint(area.right() - 300, area.bottom() - 200)},
        {"top right", QPoint(area.right() - 300, area.top())},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        scroll.move(place.at);
        settle();
        for (StripButton* button : {editor->networkButton(), editor->failuresButton()}) {
            StripPopover* popover = button == editor->networkButton() ? editor->networkPopover()
                                                                      : editor->failuresPopover();
            const QRect frame = openPopover(button, popover);
            const QRect anchor = globalRect(button);
            EXPECT_TRUE(area.contains(frame)) << frame.y() << "+" << frame.height();
            EXPECT_FALSE(frame.intersects(anchor));
            const bool below = frame.top() > anchor.bottom();
            const int room = below ? area.bottom() - anchor.bottom() : anchor.top() - area.top();
            // Under the button whenever the whole pane fits there, else above it if it fits there.
            if (popover->content()->height() + 4 <= area.bottom() - anchor.bottom()) {
                EXPECT_TRUE(below);
            } else if (popover->content()->height() + 4 <= anchor.top() - area.top()) {
                EXPECT_FALSE(below);
            }
            EXPECT_LE(frame.height(), room);
            if (button == editor->networkButton()) {
                for (PresetTileView* tile : editor->conditionsPicker()->tiles())
                    EXPECT_TRUE(reachable(popover, tile));
                if (std::string(place.name) == "bottom left")
                    screenshots(popover->popover(), "network-low");
            } else {
                EXPECT_TRUE(reachable(popover, editor->endpointFailuresView()->addButton()));
                EXPECT_TRUE(reachable(popover, editor->endpointFailuresView()->addMockButton()));
                EXPECT_TRUE(reachable(popover, editor->failurePicker()));
                if (std::string(place.name) == "top left") {
                    popover->scrollArea()->verticalScrollBar()->setValue(0);
                    screenshots(popover->popover(), "failures-long");
                }
            }
            popover->popover()->close();
        }
    }
}

// A click on the button of an open popover shows it again from scratch; a preset deleted from
// its tile leaves no empty band at the bottom.
TEST_F(RuleEditorTest, PopoverReopensOnItsButtonAndShrinksWithItsPane) {
    store.addOrReplace("Office", builtIn("DSL"));
    store.addOrReplace("Train", builtIn("Edge"));
    editor->show(simulatorRule("com.example.Maps"));
    scroll.move(scroll.screen()->availableGeometry().topLeft());
    settle();
    StripPopover* popover = editor->networkPopover();
    openPopover(editor->networkButton(), popover);
    QFrame* first = popover->popover();
    const QPoint onButton =
        first->mapFromGlobal(editor->networkButton()->mapToGlobal(QPoint(20, 10)));
    QTest::mousePress(first, Qt::LeftButton, {}, onButton);
    QTest::mouseRelease(first, Qt::LeftButton, {}, onButton);
    ASSERT_TRUE(
        qttest::waitUntil([&] { return popover->popover() != first && popover->isShown(); }));

    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    const int before = popover->popover()->height();
    store.remove(store.saved.back());
    store.remove(store.saved.back());
    ASSERT_TRUE(qttest::waitUntil([&] { return popover->popover()->height() < before; }));
    settle();
    EXPECT_EQ(popover->popover()->height(), popover->content()->height());
    EXPECT_EQ(popover->content()->height(),
              static_cast<int>(std::ceil(editor->conditionsPicker()->heightForWidth(620 - 32))) +
                  32);
}

// The devices are one exclusive choice: radio items, read and drawn so, one of them checked;
// choosing one checks it alone, and choosing the checked one again still reports it.
TEST_F(RuleEditorTest, DeviceMenuIsOneExclusiveChoice) {
    AppRule maps = simulatorRule("com.example.Maps");
    maps.simulator = SimulatorScope(std::string("abcd-1234"), std::string("iPhone 15"));
    editor->show(maps);
    settle();
    QMenu* menu = editor->deviceMenu();
    auto read = [menu] {
        QStringList items;
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(menu);
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface* item = node->child(i);
            if (item->role() == QAccessible::Separator)
                continue;
            items << item->text(QAccessible::Name) +
                         (item->role() == QAccessible::RadioButton ? " radio" : " other") +
                         (item->state().checked ? " on" : "");
        }
        return items.join(", ").toStdString();
    };
    EXPECT_EQ(read(), "Any Simulator radio, iPhone 15 (unavailable) radio on");
    EXPECT_EQ(qttest::accessibilityFaults(editor).join("\n").toStdString(), "");
    menu->popup(editor->deviceButton()->mapToGlobal(QPoint(0, editor->deviceButton()->height())));
    ASSERT_TRUE(qttest::waitUntil([&] { return menu->isVisible(); }));
    screenshots(menu, "device-menu");
    menu->close();

    menu->actions()[0]->trigger();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes.back().simulator->deviceUDID.has_value());
    EXPECT_EQ(read(), "Any Simulator radio on");
    menu->actions()[0]->trigger();
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(read(), "Any Simulator radio on");
}

// Opened by the keys, the device menu opens on its first item, which a reader hears at once, as
// a menu of the menu bar; opened by a click, nothing in it is highlighted.
TEST_F(RuleEditorTest, TheDeviceMenuOpenedByTheKeysIsHeardOnItsFirstItem) {
    AppRule maps = simulatorRule("com.example.Maps");
    maps.simulator = SimulatorScope(std::string("abcd-1234"), std::string("iPhone 15"));
    editor->show(maps);
    scroll.activateWindow();
    QApplication::setActiveWindow(&scroll);
    settle();
    QMenu* menu = editor->deviceMenu();
    StripButton* button = editor->deviceButton();
    auto closeMenu = [menu] {
        menu->close();
        ASSERT_TRUE(qttest::waitUntil([menu] { return !menu->isVisible(); }));
    };

    button->clearFocus(); // a click does not give it the keys
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    ASSERT_TRUE(qttest::waitUntil([menu] { return menu->isVisible(); }));
    EXPECT_EQ(menu->activeAction(), nullptr);
    closeMenu();

    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(qttest::waitUntil([button] { return button->hasFocus(); }));
    qttest::FocusReportAudit reader;
    QTest::keyClick(button, Qt::Key_Space);
    ASSERT_TRUE(qttest::waitUntil([menu] { return menu->isVisible(); }));
    ASSERT_NE(menu->activeAction(), nullptr);
    EXPECT_EQ(menu->activeAction()->text(), "Any Simulator");
    settle();
    ASSERT_FALSE(reader.reports().isEmpty());
    EXPECT_TRUE(reader.reports().constLast().contains("Any Simulator"))
        << reader.reports().join('\n').toStdString();
    EXPECT_EQ(reader.faults().join('\n').toStdString(), "");
    closeMenu();
}

// The device menu open with the keys on "iPad Air" when automation changes the rule: the rebuilt
// menu keeps the keys on "iPad Air" and says nothing (a reader heard it there, and no key was
// pressed), and the next Down goes on from there, heard. A device that went away leaves nothing
// highlighted.
TEST_F(RuleEditorTest, AnOpenDeviceMenuKeepsItsHighlightWhenTheRuleChanges) {
    testing::FakeSimulator fake;
    testing::TestMainQueue unused;
    const std::vector<std::pair<std::string, std::string>> devices{
        {"A0000000-0000-4000-8000-000000000001", "iPhone 15"},
        {"A0000000-0000-4000-8000-000000000002", "iPad Air"},
        {"A0000000-0000-4000-8000-000000000003", "iPad mini"}};
    for (const auto& [udid, name] : devices)
        fake.addDevice("com.apple.CoreSimulator.SimRuntime.iOS-18-1",
                       {{"udid", udid}, {"name", name}, {"state", "Booted"}});
    SimulatorCatalog::Services services = fake.services(unused);
    services.mainQueue = [](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    };
    auto catalog = SimulatorCatalog::create(std::move(services));
    bool loaded = false;
    catalog->refresh([&] { loaded = true; });
    ASSERT_TRUE(qttest::waitUntil([&] { return loaded; }, std::chrono::seconds(120)));
    editor->setCatalog(catalog);
    AppRule maps = simulatorRule("com.example.Maps");
    maps.simulator = SimulatorScope(devices[0].first, devices[0].second);
    editor->show(maps);
    scroll.activateWindow();
    QApplication::setActiveWindow(&scroll);
    qttest::FocusReportAudit reader;

    editor->popUpDeviceMenu();
    QMenu* menu = editor->deviceMenu();
    ASSERT_TRUE(qttest::waitUntil([&] { return menu->isVisible(); }));
    auto on = [menu](const char* title) {
        return menu->activeAction() && menu->activeAction()->text().startsWith(title);
    };
    for (int i = 0; i < 8 && !on("iPad Air"); ++i)
        QTest::keyClick(menu, Qt::Key_Down);
    ASSERT_TRUE(on("iPad Air"));
    reader.clear();

    maps.failure = FailureMode(FailureMode::NoResponse{});
    editor->show(maps);
    EXPECT_TRUE(on("iPad Air"));
    screenshots(menu, "device-menu-kept-highlight");
    EXPECT_EQ(reader.reports().join('\n').toStdString(), "");
    QTest::keyClick(menu, Qt::Key_Down);
    EXPECT_TRUE(on("iPad mini"));
    ASSERT_FALSE(reader.reports().isEmpty());
    EXPECT_TRUE(reader.reports().constLast().contains("iPad mini"))
        << reader.reports().join('\n').toStdString();
    QTest::qWait(20);
    EXPECT_EQ(reader.faults().join('\n').toStdString(), "");

    // The highlighted device gone, the keys stay in the menu with nothing highlighted.
    fake.state["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-18-1"].erase(2);
    fake.save();
    loaded = false;
    catalog->refresh([&] { loaded = true; });
    ASSERT_TRUE(qttest::waitUntil([&] { return loaded; }, std::chrono::seconds(120)));
    editor->show(maps);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->activeAction(), nullptr);
    menu->close();
}

// The focus events a screen reader hears, each as the class of what it names, its item (when
// it names one) and whether that is shown.
// Opened by keys, the failures and hosts popovers put the focus on their mode menu and show
// it there; in the hosts popover the menu is the only control, and Tab keeps the focus on it
// rather than announcing the hidden list of its choices.
TEST_F(RuleEditorTest, PopoverMenuShowsItsFocusAndKeepsItOnTab) {
    AppRule rule = simulatorRule("com.example.Maps");
    editor->show(rule);
    settle();
    scroll.activateWindow();
    QApplication::setActiveWindow(&scroll);
    struct Pane {
        StripButton* button;
        StripPopover* popover;
        QComboBox* menu;
        const char* name;
    };
    for (const Pane& pane : {Pane{editor->failuresButton(), editor->failuresPopover(),
                                  editor->failurePicker()->popUp(), "failures"},
                             Pane{editor->hostsButton(), editor->hostsPopover(),
                                  editor->hostFilterView()->popUp(), "hosts"}}) {
        SCOPED_TRACE(pane.name);
        pane.button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(pane.button, Qt::Key_Space);
        ASSERT_TRUE(qttest::waitUntil([&] { return pane.popover->isShown(); }));
        settle();
        ASSERT_EQ(QApplication::focusWidget(), pane.menu);
        EXPECT_TRUE(pane.popover->popover()->testAttribute(Qt::WA_KeyboardFocusChange))
            << "no focus ring on the menu";
        screenshots(pane.popover->popover(), QStringLiteral("focus-") + pane.name);
        qttest::FocusReportAudit reports;
        ASSERT_TRUE(qttest::FocusReportAudit::isListening());
        // Its list shown and closed again first, as when a user looks at the choices.
        pane.menu->showPopup();
        settle();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        settle();
        ASSERT_EQ(QApplication::focusWidget(), pane.menu);
        reports.clear();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        if (pane.popover == editor->hostsPopover()) {
            EXPECT_EQ(QApplication::focusWidget(), pane.menu);
        }
        EXPECT_EQ(reports.faults().join("\n").toStdString(), "");
        pane.popover->popover()->close();
    }
}

// A list open in a popover (a pop-up's, by Alt+Down, Space or F4; the host names' completions),
// and one Escape closes the list only: the popover stays, with the keys on the control the list
// belongs to. The keys go as the window system sends them, to the window that has them, which
// is the popover again once the list closed while the Escape was offered as a shortcut; and
// once more held back and delivered late, as with a screen reader. No report goes out for a
// control that does not have the keys, and the choice a pop-up's list opens on is reported
// once. The next Escape closes the popover, and the keys go back to its button.
TEST_F(RuleEditorTest, EscapeOnAListOpenInAPopoverClosesTheListOnly) {
    AppRule rule = simulatorRule("com.example.Maps");
    rule.hosts = HostFilter{HostFilter::Mode::only, {"a.com"}};
    editor->show(rule);
    editor->hostFilterView()->suggestions = [] {
        return std::vector<std::string>{"api.example.com", "app.example.com"};
    };
    settle();
    scroll.activateWindow();
    QApplication::setActiveWindow(&scroll);
    struct List {
        const char* name;
        StripButton* button;
        StripPopover* popover;
        QWidget* control;
        // Opens the list with keys sent to the popover, and the list it opens.
        std::function<void(QWindow*)> open;
        std::function<QWidget*()> list;
    };
    QComboBox* failures = editor->failurePicker()->popUp();
    QComboBox* hosts = editor->hostFilterView()->popUp();
    QLineEdit* hostNames = editor->hostFilterView()->tokenField();
    auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        return [k, modifiers](QWindow* popover) { QTest::keyClick(popover, k, modifiers); };
    };
    auto typing = [](QWindow* popover) {
        for (char c : std::string(", ap"))
            QTest::keyClick(popover, c);
    };
    auto viewOf = [](QComboBox* box) { return [box]() -> QWidget* { return box->view(); }; };
    auto completions = [this]() -> QWidget* {
        return editor->hostFilterView()->completer()->popup();
    };
    StripButton* failuresButton = editor->failuresButton();
    StripButton* hostsButton = editor->hostsButton();
    const List lists[] = {
        {"Failure by Alt+Down", failuresButton, editor->failuresPopover(), failures,
         key(Qt::Key_Down, Qt::AltModifier), viewOf(failures)},
        {"Failure by Space", failuresButton, editor->failuresPopover(), failures,
         key(Qt::Key_Space), viewOf(failures)},
        {"Failure by F4", failuresButton, editor->failuresPopover(), failures, key(Qt::Key_F4),
         viewOf(failures)},
        {"Hosts by Alt+Down", hostsButton, editor->hostsPopover(), hosts,
         key(Qt::Key_Down, Qt::AltModifier), viewOf(hosts)},
        {"Hosts by Space", hostsButton, editor->hostsPopover(), hosts, key(Qt::Key_Space),
         viewOf(hosts)},
        {"Hosts by F4", hostsButton, editor->hostsPopover(), hosts, key(Qt::Key_F4), viewOf(hosts)},
        {"host name completions", hostsButton, editor->hostsPopover(), hostNames, typing,
         completions},
    };
    for (const List& open : lists) {
        for (bool heldBack : {false, true}) {
            SCOPED_TRACE(std::string(open.name) + (heldBack ? ", keys held back and delivered late"
                                                            : ", keys delivered at once"));
            std::optional<qttest::HeldBackKeys> bridge;
            if (heldBack)
                bridge.emplace();
            auto delivered = [&] { return !bridge || bridge->delivered(); };
            open.button->setFocus(Qt::TabFocusReason);
            QTest::keyClick(open.button, Qt::Key_Space);
            ASSERT_TRUE(qttest::waitUntil([&] { return open.popover->isShown() && delivered(); }));
            settle();
            QWidget* popover = open.popover->popover();
            if (open.control != QApplication::focusWidget()) {
                open.control->setFocus(Qt::OtherFocusReason);
                settle();
            }
            ASSERT_EQ(QApplication::focusWidget(), open.control);
            QTest::qWait(100);
            qttest::FocusReportAudit reports;
            open.open(popover->windowHandle());
            ASSERT_TRUE(qttest::waitUntil([&] { return open.list()->isVisible() && delivered(); }));
            QTest::qWait(100);
            // The report of the choice is checked at the first opening, as the audit reads it.
            if (auto* box = qobject_cast<QComboBox*>(open.control); box && !heldBack) {
                const QString choice =
                    QStringLiteral("\"") + box->currentText() + QStringLiteral("\"");
                EXPECT_EQ(reports.reports().filter(choice).size(), 1)
                    << reports.reports().join('\n').toStdString();
            }
            // The item reports are read again by the audit only once the list is gone: what
            // follows is checked alone.
            reports.clear();

            QWidget* list = QApplication::activePopupWidget();
            ASSERT_NE(list, popover);
            QTest::keyClick(list->windowHandle(), Qt::Key_Escape);
            ASSERT_TRUE(
                qttest::waitUntil([&] { return !open.list()->isVisible() && delivered(); }));
            settle();
            EXPECT_TRUE(open.popover->isShown()) << "the Escape closed the popover too";
            EXPECT_EQ(QApplication::focusWidget(), open.control);
            QTest::keyClick(popover->windowHandle(), Qt::Key_Escape);
            ASSERT_TRUE(qttest::waitUntil([&] { return !open.popover->isShown() && delivered(); }));
            settle();
            EXPECT_EQ(QApplication::focusWidget(), open.button);
            EXPECT_EQ(reports.faults().join("\n").toStdString(), "");
        }
    }
}

} // namespace
} // namespace tardigon
