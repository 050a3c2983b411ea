// The application walked by keys alone with a screen reader listening: Qt's accessibility on, and
// a listener that reads the object of every focus report and asks about it again once the event
// loop has turned, as a reader does through the platform bridge.

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSet>
#include <QTabBar>
#include <QTextEdit>
#include <QtTest/QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AppDelegate.h"
#include "OfflineDelegate.h"
#include "QtMainQueue.h"
#include "core/analytics/Analytics.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/RuleStore.h"
#include "platform/Defaults.h"
#include "platform/ExtensionActivator.h"
#include "ui/common/Announcement.h"
#include "ui/common/FocusAnnouncements.h"
#include "ui/common/StatusPill.h"
#include "ui/guide/AutomationGuideWindowController.h"
#include "ui/guide/GuideView.h"
#include "ui/mainwindow/MainViewController.h"
#include "ui/mainwindow/RuleEditorView.h"
#include "ui/mainwindow/StripButton.h"

namespace tardigon {
namespace screenreader {

using namespace std::chrono_literals;

// The application over one booted simulator holding the app "Shop", onboarding done.
class ScreenReaderWalk : public ::testing::Test {
protected:
    void SetUp() override {
        static bool installed = false;
        if (!installed) {
            MainQueue::setBackend(std::make_shared<QtMainQueue>());
            installed = true;
        }
        auto data = fake.addDevice("com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                                   {{"udid", "A1B2C3D4-0000-4000-8000-000000000001"},
                                    {"name", "iPhone 15"},
                                    {"state", "Booted"}});
        fake.addApp(data, "1", "Shop.app",
                    {{"CFBundleIdentifier", "com.example.shop"}, {"CFBundleName", "Shop"}});
        path = qgetenv("PATH");
        qputenv("PATH", QByteArray::fromStdString(fake.bin().string()) + ":" + path);
        defaults = std::make_shared<Defaults>("com.orvendal.Tardigon", folder.path);
        defaults->set("OnboardingCompleted", true);
        Analytics::reset();
        app = std::make_unique<AppDelegate>(offlineDelegateOptions(defaults, folder.path));
        app->finishLaunching(false);
    }
    void TearDown() override {
        app.reset();
        defaults.reset();
        qputenv("PATH", path);
    }

    // Presses `key` where the keys go: the open menu, else the focused control. A user's next key
    // comes once the reader has spoken: the focus report held while the focus settles has gone
    // out (or been dropped) first, however fast the machine got there.
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QCoreApplication::processEvents();
        ASSERT_TRUE(qttest::waitUntil([] { return !holdsFocusReport(); }));
        QWidget* target = QApplication::activePopupWidget();
        if (!target)
            target = QApplication::focusWidget();
        if (!target)
            target = QApplication::activeWindow();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, key, modifiers);
    }
    // Down in the open menu until its highlighted item is the one `wanted` picks.
    static void downTo(const std::function<bool(QAction*)>& wanted, const char* what) {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr) << what;
        for (int i = 0; i < 40 && !(menu->activeAction() && wanted(menu->activeAction())); ++i)
            press(Qt::Key_Down);
        ASSERT_TRUE(menu->activeAction() && wanted(menu->activeAction())) << what;
    }
    // The focused control's name as a reader hears it.
    static QString focusedName() {
        QWidget* focused = QApplication::focusWidget();
        QAccessibleInterface* node =
            focused ? QAccessible::queryAccessibleInterface(focused) : nullptr;
        return node ? node->text(QAccessible::Name) : QString();
    }
    // The focused control for a failure's message: its class, name and whether it shows.
    static std::string describeFocus() {
        QWidget* focused = QApplication::focusWidget();
        if (!focused)
            return "nothing focused";
        return std::string(focused->metaObject()->className()) + " \"" +
               focusedName().toStdString() + "\"" + (focused->isVisible() ? "" : " (hidden)");
    }
    static bool titled(QAction* action, const QString& title) {
        return action->text().remove(QLatin1Char('&')).startsWith(title);
    }
    static bool holds(QAction* action, const QString& title) {
        if (!action->menu())
            return false;
        for (QAction* item : action->menu()->actions())
            if (titled(item, title))
                return true;
        return false;
    }

    testing::FakeSimulator fake;
    testing::TempDir folder;
    QByteArray path;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<AppDelegate> app;
};

// Adding Shop on iPhone 15 from the add menu and then choosing a preset for it from the window's
// own "Tardigon" menu, by keys: each menu rebuilt by the change keeps what a reader may still ask
// about, and each report reads as plain text with one object focused.
TEST_F(ScreenReaderWalk, ChoosingAPresetFromTheApplicationMenuAfterAddingAnApp) {
    qttest::FocusReportAudit reader;
    ASSERT_TRUE(qttest::FocusReportAudit::isListening());
    app->showMainWindow();
    QMainWindow* window = app->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    ASSERT_TRUE(qttest::waitUntil([&] { return app->catalog()->hasLoaded(); }, 60s));

    for (int i = 0; i < 30; ++i) {
        if (focusedName() == QStringLiteral("Add App…"))
            break;
        press(Qt::Key_Tab);
    }
    ASSERT_EQ(focusedName(), QStringLiteral("Add App…"));
    press(Qt::Key_Space);
    ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    downTo([](QAction* a) { return holds(a, QStringLiteral("All Apps on This Simulator")); },
           "the device's submenu");
    press(Qt::Key_Right);
    downTo([](QAction* a) { return titled(a, QStringLiteral("Shop")); }, "Shop");
    press(Qt::Key_Return);
    ASSERT_TRUE(qttest::waitUntil([&] { return app->store().configuration().rules.size() == 1; }));
    EXPECT_EQ(app->store().configuration().rules[0].appIdentifier, "com.example.shop");
    const ThrottleProfile before = app->store().configuration().rules[0].profile;
    ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));

    press(Qt::Key_T, Qt::AltModifier);
    ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    downTo([](QAction* a) { return holds(a, QStringLiteral("Edge")); }, "the rule's submenu");
    press(Qt::Key_Right);
    downTo([](QAction* a) { return titled(a, QStringLiteral("Edge")); }, "Edge");
    press(Qt::Key_Return);
    ASSERT_TRUE(qttest::waitUntil([&] {
        const auto& rules = app->store().configuration().rules;
        return !rules.empty() && !(rules[0].profile == before);
    }));
    // The reader's later questions come once the menus are closed and rebuilt.
    QTest::qWait(100);
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
}

// The guide walked by Tab from its tabs: the shown tab says it has the focus only while the tabs
// have it, and each of the agents' code areas is named by what it holds.
TEST_F(ScreenReaderWalk, TheGuidesTabsAndCodeAreasAsAReaderFindsThem) {
    qttest::FocusReportAudit reader;
    AutomationGuideWindowController& guide = app->automationGuide();
    guide.show(true);
    QWidget* window = guide.window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    QStringList names;
    for (CodeBlockView* block : window->findChildren<CodeBlockView*>())
        if (block->isVisible())
            names << QAccessible::queryAccessibleInterface(block->label())->text(QAccessible::Name);
    ASSERT_EQ(names.size(), 3) << names.join('|').toStdString();
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), 3) << names.join('|').toStdString();
    EXPECT_FALSE(names.contains(QStringLiteral("Code"))) << names.join('|').toStdString();

    guide.tabControl()->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 15; ++i)
        press(Qt::Key_Tab);
    QTest::qWait(50);
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
}

// The main window shown and active, the catalog loaded.
static void showActiveMainWindow(AppDelegate& app) {
    app.showMainWindow();
    QMainWindow* window = app.window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    ASSERT_TRUE(qttest::waitUntil([&] { return app.catalog()->hasLoaded(); }, 60s));
}

// The dialog that has just opened, made the active window as a window manager would.
static QWidget* activeDialog(const char* what) {
    QWidget* dialog = nullptr;
    EXPECT_TRUE(qttest::waitUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->isModal())
                dialog = top;
        return dialog != nullptr;
    })) << what;
    if (!dialog)
        return nullptr;
    dialog->activateWindow();
    QApplication::setActiveWindow(dialog);
    EXPECT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == dialog; })) << what;
    return dialog;
}

// "About Tardigon" from the window's own menu and "Enter App Identifier" from the add menu, each
// walked by Tab to its buttons: the default button is the one focused object, not it and the
// unnamed panel that holds the buttons. The window's menu is opened by Alt+T both while the report
// of the control the keys just reached is held and once it went out: either way no report of a
// control the keys left comes on the way to the menu.
TEST_F(ScreenReaderWalk, ADialogsButtonsAreReadAsOneFocusedObject) {
    qttest::FocusReportAudit reader;
    showActiveMainWindow(*app);

    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "Alt+T while a report is held" : "Alt+T once it went out");
        for (int i = 0; i < 30 && focusedName() != QStringLiteral("Add App…"); ++i)
            press(Qt::Key_Tab);
        ASSERT_EQ(focusedName(), QStringLiteral("Add App…"));
        // The keys put on "Add App…" anew: its report is held until the event loop turns.
        QWidget* addApp = QApplication::focusWidget();
        addApp->clearFocus();
        ASSERT_TRUE(qttest::waitUntil([] { return !holdsFocusReport(); }));
        addApp->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(focusedName(), QStringLiteral("Add App…"));
        if (!held) {
            ASSERT_TRUE(qttest::waitUntil([] { return !holdsFocusReport(); }));
        }
        ASSERT_EQ(holdsFocusReport(), held);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_T, Qt::AltModifier);
        ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
        downTo([](QAction* a) { return titled(a, QStringLiteral("About Tardigon")); }, "About");
        press(Qt::Key_Return);
        QWidget* about = activeDialog("About Tardigon");
        ASSERT_NE(about, nullptr);
        for (int i = 0; i < 3; ++i) {
            press(Qt::Key_Tab);
            QTest::qWait(20);
            EXPECT_EQ(focusedName(), QStringLiteral("OK"));
            EXPECT_TRUE(reader.faults().isEmpty()) << "About, Tab " << i + 1 << ":\n"
                                                   << reader.faults().join('\n').toStdString();
        }
        press(Qt::Key_Escape);
        ASSERT_TRUE(qttest::waitUntil([&] { return !about->isVisible(); }));
        showActiveMainWindow(*app);
    }

    for (int i = 0; i < 30 && focusedName() != QStringLiteral("Add App…"); ++i)
        press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), QStringLiteral("Add App…"));
    press(Qt::Key_Space);
    ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    downTo([](QAction* a) { return titled(a, QStringLiteral("Enter App Identifier")); },
           "Enter App Identifier");
    press(Qt::Key_Return);
    QWidget* enter = activeDialog("Enter App Identifier");
    ASSERT_NE(enter, nullptr);
    ASSERT_TRUE(
        qttest::waitUntil([] { return focusedName() == QStringLiteral("App identifier"); }));
    reader.clear();
    press(Qt::Key_Tab);
    QTest::qWait(20);
    EXPECT_EQ(focusedName(), QStringLiteral("Add"));
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
    press(Qt::Key_Escape);
}

// A rule changed by automation while its submenu is open in the window's "Tardigon" menu with
// the keys on "Edge": the rebuilt menu opens the rule's new submenu on "Edge" again, says so to a
// reader, and the next Down goes on from there.
TEST_F(ScreenReaderWalk, AnOpenRuleSubmenuKeepsItsHighlightWhenAutomationChangesTheRule) {
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "com.example.shop";
    rule.displayName = "Shop";
    rule.simulator = SimulatorScope(std::string("A1B2C3D4-0000-4000-8000-000000000001"),
                                    std::string("iPhone 15"));
    app->store().add(rule);
    qttest::FocusReportAudit reader;
    showActiveMainWindow(*app);

    press(Qt::Key_T, Qt::AltModifier);
    ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    downTo([](QAction* a) { return holds(a, QStringLiteral("Edge")); }, "the rule's submenu");
    press(Qt::Key_Right);
    downTo([](QAction* a) { return titled(a, QStringLiteral("Edge")); }, "Edge");
    auto* before = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(before, nullptr);
    const QString next = [&] {
        const QList<QAction*> items = before->actions();
        for (qsizetype i = items.indexOf(before->activeAction()) + 1; i < items.size(); ++i)
            if (!items[i]->isSeparator() && items[i]->isVisible() && items[i]->isEnabled())
                return items[i]->text();
        return QString();
    }();
    ASSERT_FALSE(next.isEmpty());
    reader.clear();

    rule.failure = FailureMode(FailureMode::NoResponse{});
    app->store().update(rule);
    QTest::qWait(50);
    auto* after = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(after, nullptr) << "no menu is open";
    ASSERT_NE(after->activeAction(), nullptr) << "no item is highlighted";
    EXPECT_TRUE(titled(after->activeAction(), QStringLiteral("Edge")))
        << after->activeAction()->text().toStdString();
    // The reader is still on "Edge": a rebuild that keeps the highlight says nothing.
    EXPECT_TRUE(reader.reports().isEmpty()) << reader.reports().join('\n').toStdString();
    press(Qt::Key_Down);
    ASSERT_NE(QApplication::activePopupWidget(), nullptr);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu && menu->activeAction());
    EXPECT_EQ(menu->activeAction()->text(), next);
    QTest::qWait(50);
    ASSERT_FALSE(reader.reports().isEmpty()) << "the Down after the rebuild is not heard";
    EXPECT_TRUE(reader.reports().constLast().endsWith("\"" + qttest::plainTitle(next) + "\""))
        << reader.reports().join('\n').toStdString();
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
    press(Qt::Key_Escape);
    press(Qt::Key_Escape);
}

// A window or dialog opened by keys from a menu is announced where the keys land in it: not first
// the control behind the menu, which gets the keys back as the menu closes.
TEST_F(ScreenReaderWalk, WindowsOpenedFromMenusAnnounceOnlyWhereTheKeysLand) {
    qttest::FocusReportAudit reader;
    app->showMainWindow();
    QMainWindow* window = app->window();
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    auto fromMenuBar = [](Qt::Key letter, const char* item) {
        return [letter, item] {
            press(letter, Qt::AltModifier);
            ASSERT_TRUE(
                qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
            downTo([item](QAction* a) { return titled(a, QString::fromUtf8(item)); }, item);
            press(Qt::Key_Return);
        };
    };
    const std::vector<Case> cases{
        {"Tardigon › About Tardigon", fromMenuBar(Qt::Key_T, "About Tardigon")},
        {"Window › Automation Guide", fromMenuBar(Qt::Key_W, "Automation Guide")},
        {"Window › Request Inspector…", fromMenuBar(Qt::Key_W, "Request Inspector…")},
        {"Add App… › Enter App Identifier…",
         [] {
             press(Qt::Key_Space);
             ASSERT_TRUE(
                 qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
             downTo([](QAction* a) { return titled(a, QStringLiteral("Enter App Identifier")); },
                    "Enter App Identifier…");
             press(Qt::Key_Return);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->activateWindow();
        QApplication::setActiveWindow(window);
        ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
        for (int i = 0; i < 30 && focusedName() != QStringLiteral("Add App…"); ++i)
            press(Qt::Key_Tab);
        ASSERT_EQ(focusedName(), QStringLiteral("Add App…"));
        QTest::qWait(20);
        reader.clear();

        c.open();
        ASSERT_TRUE(qttest::waitUntil([&] {
            QWidget* active = QApplication::activeWindow();
            return active && active != window && active->isAncestorOf(QApplication::focusWidget());
        }));
        QWidget* opened = QApplication::activeWindow();
        QTest::qWait(50);
        const QStringList reports = reader.reports();
        EXPECT_FALSE(reports.join('\n').contains(QStringLiteral("\"Add App…\"")))
            << reports.join('\n').toStdString();
        EXPECT_FALSE(reports.isEmpty()) << "the opened window's control was not announced";
        for (const QString& fault : reader.faults())
            EXPECT_FALSE(fault.contains(QStringLiteral(" came on the way to ")) ||
                         fault.contains(QStringLiteral(" reported as focused while ")))
                << fault.toStdString();
        opened->close();
        QCoreApplication::processEvents();
    }
}

// In a fresh install left through "Set Up Later", Return and keypad Enter on the getting-started
// view's focused "Add App…" open its menu, as Space does. The install step's button answers Return
// only when no button holds the keys: the password prompt is not asked for (a pkexec stand-in
// records any call).
// The delegate launched again with the real activator, whose pkexec stand-in runs `pkexec`
// (a shell script body) and whose helper fails; no daemon answers.
static AppDelegate::Options withPkexecStandIn(const std::shared_ptr<Defaults>& defaults,
                                              const std::filesystem::path& dir,
                                              const std::string& pkexec) {
    namespace fs = std::filesystem;
    auto script = [&](const char* name, const std::string& body) {
        std::ofstream(dir / name) << "#!/bin/sh\n" << body;
        fs::permissions(dir / name, fs::perms::owner_all);
    };
    script("pkexec", pkexec);
    script("helper", "exit 99\n");
    ExtensionActivator::Options activatorOptions;
    activatorOptions.isRoot = [] { return false; };
    activatorOptions.socketPath = (dir / "no-daemon.sock").string();
    activatorOptions.helperPath = (dir / "helper").string();
    activatorOptions.pkexec = (dir / "pkexec").string();
    activatorOptions.version = "1.0.0";
    activatorOptions.statusDeadline = 300ms;
    activatorOptions.answerWait = 300ms;
    auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
    AppDelegate::Options options = offlineDelegateOptions(defaults, dir);
    ProxyController::Options proxy;
    proxy.client = ControlClient::make(ControlClient::Options{activatorOptions.socketPath, 300ms});
    proxy.submitActivation = [activator](std::shared_ptr<ExtensionActivationRequest> request) {
        activator->submitRequest(std::move(request));
    };
    options.proxy = ProxyController::make(std::move(proxy));
    return options;
}

TEST_F(ScreenReaderWalk, ReturnOnAddAppOpensItsMenuAndStartsNoInstall) {
    namespace fs = std::filesystem;
    app.reset();
    const fs::path dir = folder.path;
    const fs::path calls = dir / "pkexec.calls";
    AppDelegate::Options options =
        withPkexecStandIn(defaults, dir, "echo \"$*\" >> '" + calls.string() + "'\nexit 126\n");
    // A fresh install: the welcome window, left by keys through "Set Up Later".
    defaults->set("OnboardingCompleted", false);
    app = std::make_unique<AppDelegate>(std::move(options));
    app->finishLaunching(false);
    ASSERT_TRUE(qttest::waitUntil([] { return focusedName() == QStringLiteral("Continue"); }));
    press(Qt::Key_Return);
    ASSERT_TRUE(qttest::waitUntil([] {
        return focusedName().startsWith(QStringLiteral("Allow Network Extension"));
    })) << focusedName().toStdString();
    for (int i = 0; i < 10 && focusedName() != QStringLiteral("Set Up Later"); ++i)
        press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), QStringLiteral("Set Up Later"));
    press(Qt::Key_Return);
    ASSERT_TRUE(qttest::waitUntil([&] { return app->window() && app->window()->isVisible(); }));
    QMainWindow* window = app->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));

    // The install step's "Allow…" is the button that answers Return when nothing else would.
    auto installButton = [&]() -> QPushButton* {
        for (QPushButton* button : window->findChildren<QPushButton*>())
            if (button->isVisible() && button->text() == QStringLiteral("Allow…"))
                return button;
        return nullptr;
    };
    ASSERT_TRUE(qttest::waitUntil([&] { return installButton() != nullptr; }));
    QTest::qWait(300);
    ASSERT_FALSE(fs::exists(calls)) << "pkexec was run before any key";

    for (auto [key, modifiers] :
         {std::pair{Qt::Key_Return, Qt::KeyboardModifiers()},
          std::pair{Qt::Key_Enter, Qt::KeyboardModifiers(Qt::KeypadModifier)}}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "keypad Enter");
        for (int i = 0; i < 30 && focusedName() != QStringLiteral("Add App…"); ++i)
            press(Qt::Key_Tab);
        ASSERT_EQ(focusedName(), QStringLiteral("Add App…"));
        press(key, modifiers);
        // The menu opens once the simulator list has been read anew, which runs the simulator
        // tools as programs: seconds on a busy machine.
        const bool opened = qttest::waitUntil(
            [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; });
        EXPECT_TRUE(opened) << "the add menu did not open";
        if (opened) {
            press(Qt::Key_Escape);
            ASSERT_TRUE(
                qttest::waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        }
        QTest::qWait(500);
        EXPECT_FALSE(fs::exists(calls)) << "pkexec was run";
        EXPECT_TRUE(installButton() != nullptr) << "the install step changed";
        QApplication::setActiveWindow(window);
    }
}

// The last rule deleted from its context menu by keys (Shift+F10, then "Delete"): the reader
// hears "Add App…", where the keys land, and not first the rules list that hides.
TEST_F(ScreenReaderWalk, DeletingTheLastRuleFromItsMenuAnnouncesOnlyAddApp) {
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "org.example.curl";
    rule.displayName = "curl";
    app->store().add(rule);
    qttest::FocusReportAudit reader;
    showActiveMainWindow(*app);
    for (int i = 0; i < 30 && focusedName() != QStringLiteral("Rules"); ++i)
        press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), QStringLiteral("Rules"));
    QTest::qWait(60);
    reader.clear();

    press(Qt::Key_F10, Qt::ShiftModifier); // as the Menu key does
    ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
    downTo([](QAction* a) { return titled(a, QStringLiteral("Delete")); }, "Delete");
    press(Qt::Key_Return);
    ASSERT_TRUE(qttest::waitUntil([&] { return app->store().configuration().rules.empty(); }));
    ASSERT_TRUE(qttest::waitUntil([] { return focusedName() == QStringLiteral("Add App…"); }));
    QTest::qWait(100);
    QStringList heard;
    for (const QString& report : reader.reports())
        if (!report.contains(QStringLiteral("QMenu")))
            heard << report;
    EXPECT_EQ(heard.join('\n').toStdString(), "role 0x2b QPushButton \"Add App…\"");
    for (const QString& fault : reader.faults())
        EXPECT_FALSE(fault.contains(QStringLiteral(" came on the way to ")) ||
                     fault.contains(QStringLiteral(" reported as focused while ")))
            << fault.toStdString();
}

// "Try Again" on the first getting-started step, pressed by keys while pkexec fails at once (no
// polkit agent): once the failure shows again the keys are on "Try Again", and a reader hears
// nothing else on the way, neither "Add App…" nor the step that showed the click's progress.
TEST_F(ScreenReaderWalk, TryAgainAnsweredAtOnceKeepsTheKeysOnTheStep) {
    namespace fs = std::filesystem;
    app.reset();
    const fs::path calls = folder.path / "pkexec.calls";
    app = std::make_unique<AppDelegate>(withPkexecStandIn(
        defaults, folder.path,
        "echo \"$*\" >> '" + calls.string() +
            "'\necho 'Error executing command as another user: No authentication agent "
            "found.' >&2\nexit 127\n"));
    app->finishLaunching(false);
    showActiveMainWindow(*app);
    ASSERT_TRUE(qttest::waitUntil([] {
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QPushButton* button : top->findChildren<QPushButton*>())
                if (button->isVisible() && button->text() == QStringLiteral("Try Again"))
                    return true;
        return false;
    })) << "the launch's activation did not fail";
    auto pkexecRuns = [&] {
        std::ifstream in(calls);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    };
    qttest::FocusReportAudit reader;
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Space}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Space");
        for (int i = 0; i < 30 && focusedName() != QStringLiteral("Try Again"); ++i)
            press(Qt::Key_Tab);
        ASSERT_EQ(focusedName(), QStringLiteral("Try Again"));
        QTest::qWait(60);
        reader.clear();
        const int before = pkexecRuns();
        press(key);
        ASSERT_TRUE(qttest::waitUntil([&] { return pkexecRuns() > before; }));
        // The progress shows for a moment whatever the answer; the keys come back after it.
        ASSERT_TRUE(qttest::waitUntil(
            [] {
                QWidget* focused = QApplication::focusWidget();
                return focused && focused->isVisible() &&
                       focusedName() != QStringLiteral("Add App…") &&
                       focused->property("text").toString() == QStringLiteral("Try Again");
            },
            5s))
            << focusedName().toStdString();
        QTest::qWait(100);
        EXPECT_EQ(focusedName(), QStringLiteral("Try Again"));
        EXPECT_FALSE(reader.reports().join('\n').contains(QStringLiteral("\"Add App…\"")))
            << reader.reports().join('\n').toStdString();
        EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
    }

    // Moved by the user while the click's progress shows, the keys stay where the user put them.
    auto tryAgainShows = [] {
        for (QPushButton* button : QApplication::activeWindow()->findChildren<QPushButton*>())
            if (button->isVisible() && button->text() == QStringLiteral("Try Again"))
                return true;
        return false;
    };
    ASSERT_EQ(focusedName(), QStringLiteral("Try Again"));
    const int before = pkexecRuns();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_FALSE(tryAgainShows()) << "no progress showed";
    QTest::keyClick(QApplication::activeWindow(), Qt::Key_Tab);
    const QString moved = focusedName();
    ASSERT_FALSE(moved.isEmpty());
    ASSERT_TRUE(qttest::waitUntil([&] { return pkexecRuns() > before && tryAgainShows(); }, 5s));
    QTest::qWait(100);
    // Where the row was made anew, on its button of the same name.
    EXPECT_EQ(focusedName().toStdString(), moved.toStdString());
}

// A rule added by automation while the keys are on a getting-started button (pkexec refused at
// launch, so step 1 offers "Try Again"): the step whose look is unchanged keeps its button, so the
// keys stay on the same object and nothing is heard; "Add App…" goes with its step, and the keys
// go to the rule list, heard alone, never by way of the install's "Try Again".
TEST_F(ScreenReaderWalk, ARuleAddedByAutomationMovesTheKeysOnlyWhenTheirButtonGoes) {
    app.reset();
    app = std::make_unique<AppDelegate>(withPkexecStandIn(defaults, folder.path, "exit 126\n"));
    app->finishLaunching(false);
    showActiveMainWindow(*app);
    auto tryAgainShows = [] {
        for (QPushButton* button : QApplication::activeWindow()->findChildren<QPushButton*>())
            if (button->isVisible() && button->text() == QStringLiteral("Try Again"))
                return true;
        return false;
    };
    ASSERT_TRUE(qttest::waitUntil(tryAgainShows)) << "the launch's activation did not fail";
    qttest::FocusReportAudit reader;
    const struct {
        const char* on;
        const char* heard; // empty: nothing, and the keys stay on the same object
    } cases[] = {{"Add App…", "Add an app"}, {"Try Again", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on);
        for (const AppRule& rule : app->store().configuration().rules)
            app->store().remove(rule.id);
        for (int i = 0; i < 30 && focusedName() != QString::fromUtf8(c.on); ++i)
            press(Qt::Key_Tab);
        ASSERT_EQ(focusedName(), QString::fromUtf8(c.on));
        QWidget* const before = QApplication::focusWidget();
        QTest::qWait(60);
        reader.clear();

        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "org.example.curl";
        rule.displayName = "curl";
        app->store().add(rule);
        QTest::qWait(150);
        const QStringList heard = reader.reports();
        if (*c.heard) {
            EXPECT_EQ(focusedName().toStdString(), c.heard) << describeFocus();
            ASSERT_EQ(heard.size(), 1) << heard.join('\n').toStdString();
            EXPECT_TRUE(heard.front().endsWith(QStringLiteral("\"Add an app\"")))
                << heard.front().toStdString();
        } else {
            EXPECT_EQ(QApplication::focusWidget(), before) << describeFocus();
            EXPECT_TRUE(heard.isEmpty()) << heard.join('\n').toStdString();
        }
        EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
    }
}

// The keys on a rule's device button ("iPhone 15") when automation removes the rule, the last one:
// from the window's own menu, from the device menu, or with no menu open. Once the menu is closed
// the keys are on "Add App…", heard once, and nothing else is heard after the removal; Return
// there opens the add menu, never the removed rule's device menu.
TEST_F(ScreenReaderWalk, TheKeysLeaveARemovedRulesDeviceButtonForWhatTookItsPlace) {
    showActiveMainWindow(*app);
    MainViewController* view = app->mainViewController();
    ASSERT_NE(view, nullptr);
    StripButton* device = view->editor()->deviceButton();
    QMenu* deviceMenu = view->editor()->deviceMenu();
    struct Case {
        const char* name;
        std::function<void()> openMenu; // with the keys on the device button
        int escapes;                    // to close what is open
    };
    const std::vector<Case> cases{
        {"the window's Tardigon menu open",
         [] {
             press(Qt::Key_T, Qt::AltModifier);
             ASSERT_TRUE(
                 qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
         },
         2},
        {"the device menu open",
         [&] {
             press(Qt::Key_Return);
             ASSERT_TRUE(qttest::waitUntil([&] { return deviceMenu->isVisible(); }));
         },
         0},
        {"no menu open", [] {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "com.example.shop";
        rule.displayName = "Shop";
        rule.simulator = SimulatorScope(std::string("A1B2C3D4-0000-4000-8000-000000000001"),
                                        std::string("iPhone 15"));
        app->store().add(rule);
        view->selectRule(rule.id);
        ASSERT_TRUE(qttest::waitUntil([&] { return device->isVisible(); }));
        for (int i = 0; i < 40 && QApplication::focusWidget() != device; ++i)
            press(Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), device);
        ASSERT_EQ(focusedName(), QStringLiteral("iPhone 15"));
        c.openMenu();
        if (::testing::Test::HasFatalFailure())
            return;
        qttest::FocusReportAudit reader;

        app->store().remove(rule.id);
        ASSERT_TRUE(qttest::waitUntil([&] { return !device->isVisible(); }));
        EXPECT_FALSE(deviceMenu->isVisible()) << "the removed rule's device menu stays open";
        for (int i = 0; i < c.escapes; ++i)
            press(Qt::Key_Escape);
        ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        EXPECT_TRUE(qttest::waitUntil([] {
            QWidget* focused = QApplication::focusWidget();
            return focused && focused->isVisible() && focusedName() == QStringLiteral("Add App…");
        })) << describeFocus();
        // The control the window gives the keys back to, and presses on Return, too.
        EXPECT_EQ(view->window()->focusWidget(), QApplication::focusWidget());
        QTest::qWait(100);
        QStringList heard;
        for (const QString& report : reader.reports())
            if (!report.contains(QStringLiteral("QMenu")))
                heard << report;
        EXPECT_EQ(heard.join('\n').toStdString(), "role 0x2b QPushButton \"Add App…\"");

        press(Qt::Key_Return);
        ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }));
        EXPECT_NE(QApplication::activePopupWidget(), deviceMenu);
        EXPECT_FALSE(deviceMenu->isVisible());
        press(Qt::Key_Escape);
        ASSERT_TRUE(qttest::waitUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    }
}

// What a reader speaks by itself, wherever the keys are: each notification as it shows, by its
// name. Installed after the focus audit, which turns accessibility on.
class HeardNotifications {
public:
    HeardNotifications() {
        current = this;
        previous_ = QAccessible::installUpdateHandler(&HeardNotifications::handle);
    }
    ~HeardNotifications() {
        QAccessible::installUpdateHandler(previous_);
        current = nullptr;
    }
    QStringList told;

private:
    static void handle(QAccessibleEvent* event) {
        HeardNotifications* self = current;
        if (self && self->previous_)
            self->previous_(event);
        if (!self || event->type() != QAccessible::ObjectShow)
            return;
        if (QAccessibleInterface* node = event->accessibleInterface();
            node && node->role() == QAccessible::Notification && !node->state().invisible)
            self->told << node->text(QAccessible::Name);
    }
    static inline HeardNotifications* current = nullptr;
    QAccessible::UpdateHandler previous_ = nullptr;
};

// The daemon stopped, gone and found again while the keys are on a rule: the status pill and
// the notice change where the keys are not, and a reader is told each settled change once, in
// the pill's and the notice's words, but not the launch's first status, the states passed on the
// way back (checking, starting), nor the same status shown again. The keys stay where they were.
TEST_F(ScreenReaderWalk, TheDaemonGoingAndComingBackIsToldOnceEach) {
    using State = ProxyController::ExtensionState;
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = "org.example.curl";
    rule.displayName = "curl";
    app->store().add(rule);
    qttest::FocusReportAudit reader;
    HeardNotifications notifications;
    showActiveMainWindow(*app);
    ProxyController& proxy = *app->proxy();
    auto daemon = [&](State state, VPNStatus status) {
        proxy.extensionState = std::move(state);
        proxy.proxyStatus = status;
        proxy.hasConfiguration = true;
        proxy.isStarting = false;
        proxy.lastError.reset();
        proxy.notifyChange();
    };
    // Well past the moment a status is still before it is told.
    auto still = [] { QTest::qWait(900); };
    // A daemon found ready has the window apply its rules, which with no daemon here fails a
    // moment later (a third of a second, or more on a busy machine). The steps wait for that
    // failure and then say what a daemon that took the rules would, so it lands before their
    // last state rather than after it, as it would on a quick machine.
    auto rulesApplied = [&](State state, VPNStatus status) {
        ASSERT_TRUE(qttest::waitUntil([&] { return proxy.lastError.has_value(); }));
        daemon(std::move(state), status);
    };
    daemon(State{State::Ready{}}, VPNStatus::connected);
    rulesApplied(State{State::Ready{}}, VPNStatus::connected);
    still();
    for (int i = 0; i < 30 && focusedName() != QStringLiteral("Rules"); ++i)
        press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), QStringLiteral("Rules"));
    QWidget* keys = QApplication::focusWidget();
    EXPECT_TRUE(notifications.told.isEmpty()) << notifications.told.join('\n').toStdString();

    struct Step {
        const char* what;
        std::function<void()> change;
        const char* told; // how the one notification begins; empty: none
    };
    const std::vector<Step> steps{
        {"stopped", [&] { daemon(State{State::Ready{}}, VPNStatus::disconnected); },
         "Proxy off. The proxy is off, so nothing is watched or throttled."},
        {"shown again", [&] { daemon(State{State::Ready{}}, VPNStatus::disconnected); }, ""},
        {"gone",
         [&] {
             daemon(State{State::Failed{"The extension daemon does not answer."}},
                    VPNStatus::invalid);
         },
         "Extension unavailable. The extension daemon does not answer."},
        {"found again",
         [&] {
             daemon(State{State::Activating{}}, VPNStatus::invalid);
             QTest::qWait(100);
             daemon(State{State::Ready{}}, VPNStatus::connecting);
             rulesApplied(State{State::Ready{}}, VPNStatus::connected);
         },
         ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        notifications.told.clear();
        step.change();
        if (*step.told || std::string_view(step.what) == "found again") {
            ASSERT_TRUE(qttest::waitUntil([&] { return !notifications.told.isEmpty(); }, 5s));
        }
        still();
        // Found again, the words are the pill's, as it shows them now.
        const QString expected =
            *step.told ? QString::fromUtf8(step.told)
                       : (std::string_view(step.what) == "found again"
                              ? app->mainViewController()->statusPill()->accessibleName()
                              : QString());
        if (expected.isEmpty()) {
            EXPECT_TRUE(notifications.told.isEmpty())
                << notifications.told.join('\n').toStdString();
        } else {
            ASSERT_EQ(notifications.told.size(), 1) << notifications.told.join('\n').toStdString();
            EXPECT_TRUE(notifications.told.front().startsWith(expected))
                << notifications.told.front().toStdString();
        }
        EXPECT_EQ(QApplication::focusWidget(), keys) << describeFocus();
    }
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
}

} // namespace screenreader
} // namespace tardigon
