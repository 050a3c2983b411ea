#include "ui/mainwindow/SidebarView.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/RuleStore.h"
#include "core/store/tests/StoreTestSupport.h"
#include "qt/AccessibilityAudit.h"
#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"
#include "ui/common/Theme.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

const std::string iOS18 = "com.apple.CoreSimulator.SimRuntime.iOS-18-1";
const double now = 1'800'000'000;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A desktop entry under the harness's private XDG_DATA_HOME.
void installDesktopEntry(const std::string& id, const std::string& name) {
    writeFile(fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / (id + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + id + "\n");
}

struct SidebarTest : ::testing::Test {
    TestDefaults d;
    FakeSimulator fake;
    TestMainQueue unused;
    TempDir proc;
    TempDir dataDirs;
    std::shared_ptr<SimulatorCatalog> catalog;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<QWidget> window;
    SidebarView* sidebar = nullptr;
    int selectionChanges = 0;

    void SetUp() override {
        // Desktop entries come from the private data home only.
        setenv("XDG_DATA_DIRS", dataDirs.path.c_str(), 1);
        auto services = fake.services(unused);
        services.mainQueue = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        services.now = [] { return now; };
        catalog = SimulatorCatalog::create(std::move(services));
        store = std::make_unique<RuleStore>(d.defaults);
        window = std::make_unique<QWidget>();
        window->resize(270, 420);
        sidebar = new SidebarView(*store, catalog, window.get());
        sidebar->resize(270, 420);
        sidebar->procRoot = proc.path;
        sidebar->now = [] { return now; };
        sidebar->savedPresets = [] { return std::vector<NetworkPreset>{}; };
        sidebar->remembersSelection = true;
        sidebar->onSelectionChanged = [this] { ++selectionChanges; };
        // As the main window does: every change of the store rebuilds the rows.
        store->onChange = [this] { sidebar->rebuildRows(); };
        window->show();
    }
    void TearDown() override {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<QMenu*>(top) || qobject_cast<QDialog*>(top))
                top->close();
        window.reset();
        qttest::setDarkMode(false);
    }

    AppRule add(const std::string& name, bool simulator = false, bool enabled = true) {
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = name == "All Apps" ? "*"
                             : simulator        ? "com.example." + name
                                                : "org.example." + name;
        rule.displayName = name;
        if (simulator)
            rule.simulator = SimulatorScope();
        rule.isEnabled = enabled;
        store->add(rule);
        return rule;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const SidebarRow& row : sidebar->rows())
            out.push_back(row.header() ? "#" + *row.header() : row.rule()->displayName);
        return out;
    }
    std::optional<std::string> selectedName() const {
        auto rule = sidebar->selectedRule();
        return rule ? std::optional(rule->displayName) : std::nullopt;
    }
    QRect rowRect(int row) const {
        auto* list = sidebar->listView();
        return list->visualRect(list->model()->index(row, 0));
    }
    void click(QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseClick(sidebar->listView()->viewport(), button, {}, pos);
    }
    QPoint buttonCentre(int row) const {
        QRect r = rowRect(row);
        return QPoint(r.right() - 30 + 12, r.center().y());
    }
    std::optional<std::string> remembered() const {
        return d.defaults->string(SidebarView::lastSelectedRuleKey);
    }
    void loadCatalog() {
        bool done = false;
        catalog->refresh([&] { done = true; });
        ASSERT_TRUE(qttest::waitUntil([&] { return done; }, std::chrono::seconds(120)));
    }
    // The titles of a menu, "-" for separators, "(off)" after disabled items.
    static std::vector<std::string> titles(const QMenu* menu) {
        std::vector<std::string> out;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) {
                out.emplace_back("-");
                continue;
            }
            std::string title = qttest::plainTitle(action->text()).trimmed().toStdString();
            out.push_back(title + (action->isEnabled() ? "" : " (off)"));
        }
        return out;
    }
    QMenu* openAddMenu() {
        sidebar->presentAddMenu();
        EXPECT_TRUE(qttest::waitUntil([&] { return sidebar->addMenu() != nullptr; }));
        return sidebar->addMenu();
    }
};

TEST_F(SidebarTest, RowsHeadersAndHeights) {
    sidebar->rebuildRows();
    EXPECT_EQ(sidebar->listView()->model()->rowCount(), 0) << "no rules: not even headers";
    add("S1", true);
    add("A");
    add("B");
    EXPECT_EQ(names(),
              (std::vector<std::string>{"#This Computer", "A", "B", "#iOS Simulator", "S1"}));
    EXPECT_EQ(rowRect(0).height(), 24);
    EXPECT_EQ(rowRect(1).height(), 44);

    // A click on a header selects nothing; a click on a rule row selects it.
    click(rowRect(0).center());
    EXPECT_EQ(selectedName(), std::nullopt);
    click(rowRect(2).center());
    EXPECT_EQ(selectedName(), "B");
    click(rowRect(3).center());
    EXPECT_EQ(selectedName(), "B");

    // Keyboard moves skip the header.
    sidebar->listView()->setFocus();
    QTest::keyClick(sidebar->listView(), Qt::Key_Down);
    EXPECT_EQ(selectedName(), "S1");

    // Selecting an id nobody shows keeps the selection.
    sidebar->selectRule(UUID::random());
    EXPECT_EQ(selectedName(), "S1");
}

TEST_F(SidebarTest, RowButtonTurnsOnAndSelectsTurnsOffWithoutMovingTheSelection) {
    AppRule a = add("A", false, false);
    AppRule b = add("B");
    sidebar->selectRule(b.id);

    click(buttonCentre(1)); // A: off → on, and selected
    EXPECT_TRUE(store->rule(a.id)->isEnabled);
    EXPECT_EQ(selectedName(), "A");

    click(buttonCentre(2)); // B: on → off, A stays selected
    EXPECT_FALSE(store->rule(b.id)->isEnabled);
    EXPECT_EQ(selectedName(), "A");

    // The rule went away meanwhile (automation): nothing happens.
    auto before = store->configuration();
    sidebar->toggleRuleFromRow(UUID::random());
    EXPECT_EQ(store->configuration(), before);
}

// A rule added by automation with nothing selected, reached by Tab: Up or Down selects it, and
// Shift+F10 opens its context menu as the Menu key does.
TEST_F(SidebarTest, ArrowsSelectASingleUnselectedRuleAndShiftF10OpensItsMenu) {
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window.get(); }));
    auto* list = sidebar->listView();
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up}) {
        SCOPED_TRACE(key == Qt::Key_Down ? "Down" : "Up");
        for (const AppRule& rule : store->configuration().rules)
            store->remove(rule.id);
        list->clearFocus();
        add("Shop");
        ASSERT_EQ(selectedName(), std::nullopt);
        list->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(list->hasFocus());
        QTest::keyClick(list, key);
        EXPECT_EQ(selectedName(), "Shop");
    }

    QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
    QMenu* menu = nullptr;
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    EXPECT_FALSE(menu->actions().isEmpty());
    menu->close();
}

// With several rules and none selected, the first arrow selects the row the keys are on, else
// the first rule (Down) or the last (Up), and a reader hears that row as the keys' place, also
// when it was already the current one (Tab made it current).
TEST_F(SidebarTest, TheFirstArrowOnAnUnselectedListSelectsTheCurrentRowAndIsHeard) {
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window.get(); }));
    auto* list = sidebar->listView();
    add("A");
    add("B");
    add("C");
    ASSERT_EQ(names(), (std::vector<std::string>{"#This Computer", "A", "B", "C"}));
    struct Case {
        const char* current; // the rule the keys are on, or none
        Qt::Key key;
        const char* selected;
    };
    const Case cases[] = {{nullptr, Qt::Key_Down, "A"}, {nullptr, Qt::Key_Up, "C"},
                          {"B", Qt::Key_Down, "B"},     {"B", Qt::Key_Up, "B"},
                          {"C", Qt::Key_Down, "C"},     {"A", Qt::Key_Up, "A"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current ? c.current : "none") +
                     (c.key == Qt::Key_Down ? " Down" : " Up"));
        list->clearFocus();
        list->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(list->hasFocus());
        list->selectionModel()->clear();
        for (int row = 0; c.current && row < list->model()->rowCount(); ++row)
            if (names()[static_cast<std::size_t>(row)] == c.current)
                list->selectionModel()->setCurrentIndex(list->model()->index(row, 0),
                                                        QItemSelectionModel::NoUpdate);
        ASSERT_EQ(selectedName(), std::nullopt);
        qttest::FocusReportAudit reader;
        QTest::keyClick(list, c.key);
        EXPECT_EQ(selectedName(), c.selected);
        const QStringList heard = reader.reports();
        ASSERT_FALSE(heard.isEmpty()) << "the first arrow went unheard";
        EXPECT_TRUE(heard.back().endsWith(QStringLiteral("\"") + c.selected + "\""))
            << heard.join('\n').toStdString();
    }
}

TEST_F(SidebarTest, LastSelectedRuleWrittenOnlyWhenTheSelectionChanges) {
    AppRule a = add("A");
    AppRule b = add("B");
    sidebar->selectRule(a.id);
    EXPECT_EQ(remembered(), a.id.uuidString());
    int changes = selectionChanges;

    // Every store change rebuilds and re-selects the same rule: no write, no callback.
    d.defaults->remove(SidebarView::lastSelectedRuleKey);
    AppRule edited = *store->rule(a.id);
    edited.displayName = "A2";
    store->update(edited);
    sidebar->selectRule(a.id);
    EXPECT_EQ(selectedName(), "A2");
    EXPECT_EQ(remembered(), std::nullopt);
    EXPECT_EQ(selectionChanges, changes);

    sidebar->selectRule(b.id);
    EXPECT_EQ(remembered(), b.id.uuidString());
    // Deselecting leaves the value.
    sidebar->listView()->selectionModel()->clearSelection();
    EXPECT_EQ(remembered(), b.id.uuidString());

    // With --snapshot nothing is written.
    sidebar->remembersSelection = false;
    sidebar->selectRule(a.id);
    EXPECT_EQ(remembered(), b.id.uuidString());
}

TEST_F(SidebarTest, ContextMenuActsOnTheClickedRow) {
    AppRule a = add("A");
    AppRule b = add("B", false, false);
    AppRule s = add("S", true);
    sidebar->selectRule(a.id);

    EXPECT_EQ(sidebar->makeContextMenu(0), nullptr) << "header";
    EXPECT_EQ(sidebar->makeContextMenu(99), nullptr) << "below the rows";

    QMenu* menu = sidebar->makeContextMenu(2);
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu),
              (std::vector<std::string>{"Start Watching", "Duplicate", "-", "Delete"}));
    EXPECT_EQ(qttest::shownToolTip(menu->actions()[1]->toolTip()),
              "Make another rule for the same app, for example to treat some hosts differently.");
    menu->actions()[0]->trigger();
    EXPECT_TRUE(store->rule(b.id)->isEnabled);
    EXPECT_EQ(selectedName(), "A") << "toggling from the menu never selects";
    delete menu;

    // A secondary click opens the row's menu without selecting the row.
    click(rowRect(2).center(), Qt::RightButton);
    EXPECT_EQ(selectedName(), "A");

    menu = sidebar->makeContextMenu(1);
    EXPECT_EQ(titles(menu)[0], "Stop Watching");
    menu->actions()[1]->trigger(); // duplicate A
    delete menu;
    EXPECT_EQ(names(), (std::vector<std::string>{"#This Computer", "A", "B", "A (Copy)",
                                                 "#iOS Simulator", "S"}));
    EXPECT_EQ(selectedName(), "A (Copy)");
    AppRule copy = *sidebar->selectedRule();
    menu = sidebar->makeContextMenu(3);
    menu->actions()[1]->trigger();
    delete menu;
    EXPECT_EQ(selectedName(), "A (Copy) (Copy)");
    copy.id = a.id;
    copy.displayName = "A";
    EXPECT_EQ(copy, *store->rule(a.id)) << "a duplicate keeps everything else";

    // Adding A's app again picks the first of the two in stored order.
    sidebar->addRule({a.appIdentifier, "A", std::nullopt});
    EXPECT_EQ(selectedName(), "A");

    menu = sidebar->makeContextMenu(5); // "#iOS Simulator" moved down: row 5 is the header
    EXPECT_EQ(menu, nullptr);
    menu = sidebar->makeContextMenu(6);
    menu->actions()[3]->trigger(); // delete S, at once
    delete menu;
    EXPECT_EQ(store->rule(s.id), nullptr);
    EXPECT_EQ(selectedName(), "A");
}

TEST_F(SidebarTest, RemoveSelectedSelectsTheNearestRule) {
    AppRule a = add("A");
    AppRule b = add("B");
    AppRule c = add("C");
    sidebar->selectRule(b.id);
    sidebar->removeButton()->click();
    EXPECT_EQ(selectedName(), "C");
    sidebar->removeSelectedRule();
    EXPECT_EQ(selectedName(), "A");

    AppRule s = add("S", true);
    sidebar->selectRule(a.id);
    sidebar->removeSelectedRule(); // the bottom Mac rule: the simulator rule follows
    EXPECT_EQ(selectedName(), "S");
    EXPECT_TRUE(sidebar->removeButton()->isEnabled());

    int changes = selectionChanges;
    sidebar->removeSelectedRule();
    EXPECT_EQ(sidebar->rows().size(), 0u);
    EXPECT_EQ(selectedName(), std::nullopt);
    EXPECT_FALSE(sidebar->removeButton()->isEnabled());
    EXPECT_GT(selectionChanges, changes) << "the editor learns that nothing is selected";

    sidebar->removeSelectedRule(); // nothing selected: nothing happens
    EXPECT_TRUE(store->configuration().rules.empty());
}

TEST_F(SidebarTest, AddMenuListsRunningAppsAndTheSimulatorsState) {
    installDesktopEntry("firefox", "Firefox");
    installDesktopEntry("org.gnome.Nautilus", "Files");
    installDesktopEntry("com.orvendal.Tardigon", "Tardigon");
    sidebar->ownIdentifier = "com.orvendal.Tardigon";
    int pid = 100;
    for (const char* id : {"org.gnome.Nautilus", "firefox", "com.orvendal.Tardigon", "firefox"}) {
        const std::string pidText = std::to_string(pid++);
        writeFile(proc.path / pidText / "cgroup",
                  std::string("0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-") +
                      id + "-" + pidText + ".scope\n");
    }

    // Before the first load.
    QMenu* menu = openAddMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(menu),
              (std::vector<std::string>{"Running Apps (off)", "Files", "Firefox", "-",
                                        "iOS Simulator (off)", "All Apps on Any Simulator",
                                        "Loading Simulators… (off)", "-", "Choose Application…",
                                        "Enter App Identifier…"}));

    // A booted device with a recent build and an installed app, and a device that is off.
    auto booted =
        fake.addDevice(iOS18, {{"udid", "AAAA-1111"}, {"name", "iPhone 16"}, {"state", "Booted"}});
    fake.addDevice(iOS18, {{"udid", "BBBB-2222"}, {"name", "iPad"}, {"state", "Shutdown"}});
    auto bundle = fake.addApp(booted, "1", "Demo.app",
                              {{"CFBundleIdentifier", "com.example.demo"},
                               {"CFBundleName", "Demo"},
                               {"CFBundleExecutable", "Demo"}});
    std::ofstream(bundle / "Demo");
    setModificationTime(bundle / "Demo", now - 120);
    loadCatalog();
    menu = openAddMenu();
    auto lines = titles(menu);
    std::vector<std::string> section(lines.begin() + 4, lines.end() - 3);
    EXPECT_EQ(section, (std::vector<std::string>{
                           "iOS Simulator (off)", "All Apps on Any Simulator",
                           "Recent Builds (off)", "Demo · iPhone 16 — 2 min. ago",
                           "All Simulators (off)", "iPhone 16 · iOS 18.1", "Other Simulators"}));
    QMenu* device = menu->actions()[9]->menu();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(titles(device), (std::vector<std::string>{"All Apps on This Simulator", "-",
                                                        "Installed Apps (off)", "Demo"}));
    QMenu* others = menu->actions()[10]->menu();
    ASSERT_NE(others, nullptr);
    EXPECT_EQ(titles(others->actions()[0]->menu()).back(), "No Apps Installed (off)");

    // The same running app twice: one rule. The same simulator app from its recent build and
    // from its device's list: one rule.
    ASSERT_TRUE(qttest::clickMenuItem(menu, {"Firefox"}));
    menu = openAddMenu();
    ASSERT_TRUE(qttest::clickMenuItem(menu, {"Firefox"}));
    menu = openAddMenu();
    ASSERT_TRUE(qttest::clickMenuItem(menu, {"Demo · iPhone 16 — 2 min. ago"}));
    menu = openAddMenu();
    ASSERT_TRUE(qttest::clickMenuItem(menu, {"iPhone 16 · iOS 18.1", "Demo"}));
    EXPECT_EQ(names(),
              (std::vector<std::string>{"#This Computer", "Firefox", "#iOS Simulator", "Demo"}));
    EXPECT_EQ(selectedName(), "Demo");
    EXPECT_EQ(store->configuration().rules[1].simulator, SimulatorScope("AAAA-1111", "iPhone 16"));
    EXPECT_EQ(remembered(), sidebar->selectedRule()->id.uuidString());

    // Nothing booted, and the tool failing.
    fake.setBehaviour("list", {{"mode", "fail"}, {"stderr", "xcode-select: error"}});
    loadCatalog();
    menu = openAddMenu();
    lines = titles(menu);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.end() - 3),
              (std::vector<std::string>{"iOS Simulator (off)", "All Apps on Any Simulator",
                                        std::string(SimulatorCatalog::simctlUnavailableText) +
                                            " (off)"}));
}

TEST_F(SidebarTest, AddMenuWithoutBootedDevicesAndRulesForSimulatorTargets) {
    fake.addDevice(iOS18, {{"udid", "BBBB-2222"}, {"name", "iPad"}, {"state", "Shutdown"}});
    loadCatalog();
    QMenu* menu = openAddMenu();
    auto lines = titles(menu);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"Running Apps (off)", "No Apps Running (off)", "-"}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end() - 3),
              (std::vector<std::string>{"iOS Simulator (off)", "All Apps on Any Simulator",
                                        "No Simulators Running (off)", "Other Simulators"}));
    // Any simulator, then every app on one device: two distinct all-apps rules.
    ASSERT_TRUE(qttest::clickMenuItem(menu, {"All Apps on Any Simulator"}));
    menu = openAddMenu();
    ASSERT_TRUE(qttest::clickMenuItem(
        menu, {"Other Simulators", "iPad · iOS 18.1", "All Apps on This Simulator"}));
    ASSERT_EQ(store->configuration().rules.size(), 2u);
    for (const AppRule& rule : store->configuration().rules) {
        EXPECT_EQ(rule.displayName, "All Apps");
        EXPECT_TRUE(rule.isEnabled);
    }
    // The simulator host application picked as an app selects the any-simulator rule.
    sidebar->addRule({"com.apple.iphonesimulator", "Simulator", std::nullopt});
    EXPECT_EQ(store->configuration().rules.size(), 2u);
    EXPECT_EQ(sidebar->selectedRule()->simulator, SimulatorScope());
    // A renamed device with the same UDID is found, not duplicated.
    sidebar->addRule({"*", "All Apps", SimulatorScope("bbbb-2222", "iPad (renamed)")});
    EXPECT_EQ(store->configuration().rules.size(), 2u);
    EXPECT_EQ(sidebar->selectedRule()->simulator->deviceUDID, "BBBB-2222");
}

TEST_F(SidebarTest, ChooseApplicationAndTypedIdentifier) {
    installDesktopEntry("org.example.Editor", "Text Editor");
    const fs::path file =
        fs::path(std::getenv("XDG_DATA_HOME")) / "applications" / "org.example.Editor.desktop";
    auto choose = [&](const fs::path& chosen) {
        sidebar->chooseApplication();
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(
            qttest::waitUntil([&] { return (dialog = qttest::visibleFileDialog()) != nullptr; }));
        dialog->findChild<QLineEdit*>("fileNameEdit")
            ->setText(QString::fromStdString(chosen.string()));
        // The dialog enables "Add" once its file system model has seen the file.
        QPushButton* add = nullptr;
        ASSERT_TRUE(qttest::waitUntil([&] {
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (b->text() == "Add" && b->isEnabled())
                    add = b;
            return add != nullptr;
        }));
        add->click();
        QApplication::processEvents();
    };
    choose(file);
    ASSERT_TRUE(qttest::waitUntil([&] { return !store->configuration().rules.empty(); }));
    EXPECT_EQ(store->configuration().rules[0].appIdentifier, "org.example.Editor");
    EXPECT_EQ(selectedName(), "Text Editor");

    auto type = [&](const QString& text, const char* button, const QString& screenshot = {}) {
        sidebar->enterIdentifier();
        QDialog* dialog = nullptr;
        ASSERT_TRUE(qttest::waitUntil([&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(top); d && d->isVisible())
                    dialog = d;
            return dialog != nullptr;
        }));
        dialog->findChild<QLineEdit*>("identifierField")->setText(text);
        EXPECT_EQ(qttest::accessibilityFaults(dialog).join("\n").toStdString(), "");
        if (!screenshot.isEmpty())
            qttest::saveScreenshot(dialog, screenshot);
        for (QPushButton* b : dialog->findChildren<QPushButton*>())
            if (b->text() == button)
                b->click();
        ASSERT_TRUE(qttest::waitUntil([&] { return !dialog->isVisible(); }));
    };
    type("  com.example.Widget \t", "Add");
    EXPECT_EQ(selectedName(), "Widget");
    EXPECT_EQ(store->configuration().rules.back().appIdentifier, "com.example.Widget");
    type("   ", "Add");
    type("com.example.Other", "Cancel");
    EXPECT_EQ(store->configuration().rules.size(), 2u) << "empty or cancelled: nothing added";
    // A command-line program, named as the dialog says: by its executable's name.
    qttest::setDarkMode(true);
    type("curl", "Cancel", "enter-identifier-dark");
    qttest::setDarkMode(false);
    type("curl", "Add", "enter-identifier-light");
    EXPECT_EQ(store->configuration().rules.back().appIdentifier, "curl");
    EXPECT_EQ(selectedName(), "curl");

    // A program chosen by its path goes by its executable's name: another program is added, and
    // /usr/bin/curl selects the rule typed as curl.
    const std::size_t before = store->configuration().rules.size();
    choose("/usr/bin/env");
    ASSERT_TRUE(
        qttest::waitUntil([&] { return store->configuration().rules.size() == before + 1; }));
    EXPECT_EQ(store->configuration().rules.back().appIdentifier, "env");
    EXPECT_EQ(selectedName(), "env");
    choose("/usr/bin/curl");
    EXPECT_EQ(qttest::visibleMessageBox(), nullptr);
    EXPECT_EQ(store->configuration().rules.size(), before + 1);
    EXPECT_EQ(selectedName(), "curl");
    // Chosen through a symbolic link, as /usr/bin/python3 leads to python3.11, a program goes by
    // the file its process runs, all of its name: by the link's name, or cut at its last dot, the
    // rule would never match.
    const fs::path bin = fs::path(std::getenv("XDG_DATA_HOME")) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "tool3.11") << "#!/bin/sh\n";
    fs::permissions(bin / "tool3.11", fs::perms::owner_all);
    fs::remove(bin / "tool3");
    fs::create_symlink("tool3.11", bin / "tool3");
    choose(bin / "tool3");
    ASSERT_TRUE(
        qttest::waitUntil([&] { return store->configuration().rules.size() == before + 2; }));
    EXPECT_EQ(store->configuration().rules.back().appIdentifier, "tool3.11");
    EXPECT_EQ(selectedName(), "tool3.11");
    // Neither an application's entry nor a program: refused with the reason, nothing added.
    const fs::path notes = fs::path(std::getenv("XDG_DATA_HOME")) / "notes.txt";
    std::ofstream(notes) << "not a program\n";
    fs::permissions(notes, fs::perms::owner_read | fs::perms::owner_write);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        choose(notes);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(
            qttest::waitUntil([&] { return (box = qttest::visibleMessageBox()) != nullptr; }));
        EXPECT_EQ(box->text(), "Couldn't add “notes.txt”");
        EXPECT_EQ(box->informativeText(), "It is neither an application's .desktop file nor a "
                                          "program that can be run.");
        qttest::saveScreenshot(box, dark ? "refused-dark" : "refused-light");
        box->close();
    }
    qttest::setDarkMode(false);
    EXPECT_EQ(store->configuration().rules.size(), before + 2);
}

// "Choose Application…" shows the applications folders in its side panel and leaves the panel
// that the next file dialog opens with (the HAR save dialog's, another Qt program's) as it was.
TEST_F(SidebarTest, ChooseApplicationKeepsItsPlacesToItself) {
    installDesktopEntry("org.example.Editor", "Text Editor");
    const QUrl applications = QUrl::fromLocalFile(
        QString::fromStdString((fs::path(std::getenv("XDG_DATA_HOME")) / "applications").string()));
    auto nextDialogPlaces = [] {
        QFileDialog next;
        next.setOption(QFileDialog::DontUseNativeDialog);
        return next.sidebarUrls();
    };
    const QList<QUrl> before = nextDialogPlaces();
    sidebar->chooseApplication();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(
        qttest::waitUntil([&] { return (dialog = qttest::visibleFileDialog()) != nullptr; }));
    EXPECT_EQ(dialog->sidebarUrls(), QList<QUrl>{applications});
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QTest::qWait(50);
        qttest::saveScreenshot(dialog, dark ? "dark" : "light");
    }
    qttest::setDarkMode(false);
    QPointer<QFileDialog> closing(dialog);
    dialog->reject();
    ASSERT_TRUE(qttest::waitUntil([&] { return closing.isNull(); }));
    EXPECT_EQ(nextDialogPlaces(), before);
    EXPECT_FALSE(nextDialogPlaces().contains(applications));
}

TEST_F(SidebarTest, Screenshots) {
    window->setAutoFillBackground(true);
    auto booted =
        fake.addDevice(iOS18, {{"udid", "CCCC"}, {"name", "iPhone 16 Pro"}, {"state", "Booted"}});
    auto bundle = fake.addApp(booted, "1", "Demo.app",
                              {{"CFBundleIdentifier", "com.example.Demo"},
                               {"CFBundleName", "Demo"},
                               {"CFBundleExecutable", "Demo"}});
    std::ofstream(bundle / "Demo");
    setModificationTime(bundle / "Demo", now - 3 * 3600);
    fake.addDevice(iOS18, {{"udid", "DDDD"}, {"name", "iPad Air"}, {"state", "Shutdown"}});
    installDesktopEntry("firefox", "Firefox");
    writeFile(proc.path / "4242" / "cgroup", "0::/user.slice/app.slice/app-firefox-4242.scope\n");
    loadCatalog();
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        const QString mode = dark ? "dark" : "light";
        store->onChange = nullptr;
        for (const AppRule& rule : std::vector<AppRule>(store->configuration().rules))
            store->remove(rule.id);
        sidebar->rebuildRows();
        qttest::saveScreenshot(window.get(), "empty-" + mode);

        store->onChange = [this] { sidebar->rebuildRows(); };
        AppRule safari = add("Firefox");
        AppRule off = add("Text Editor", false, false);
        AppRule hosts = *store->rule(add("Terminal").id);
        hosts.hosts = HostFilter{HostFilter::Mode::except, {"api.example.com", "cdn.example.com"}};
        hosts.profile.shape = ConstantShape{NetworkConditions{780.0, 330.0, 200, 0, 0}};
        store->update(hosts);
        AppRule any = add("All Apps", true);
        AppRule demo = *store->rule(add("Demo App With A Rather Long Name", true).id);
        demo.simulator = SimulatorScope("CCCC", "iPhone 16 Pro");
        demo.failure = FailureMode::airplane();
        store->update(demo);
        (void)safari;
        (void)off;
        (void)any;
        sidebar->selectRule(hosts.id);
        sidebar->listView()->setFocus();
        qttest::saveScreenshot(window.get(), "rules-" + mode);
        sidebar->removeButton()->setFocus();
        qttest::saveScreenshot(window.get(), "rules-unfocused-" + mode);

        QMenu* menu = openAddMenu();
        ASSERT_TRUE(qttest::waitUntil([&] { return menu->isVisible(); }));
        qttest::saveScreenshot(menu, "add-menu-" + mode);
        menu->close();
    }
}

} // namespace

// A click never waits on the preferences file: while another process holds the domain's lock,
// selecting a rule returns at once and readers see the new value; the file gets it once the
// lock goes.
TEST_F(SidebarTest, SelectingARuleWhileThePreferencesFileIsLockedDoesNotWait) {
    AppRule a = add("A");
    add("B");
    sidebar->selectRule(a.id);
    ASSERT_EQ(d.defaults->flush(), std::nullopt);
    const fs::path file = d.defaults->filePath();
    const fs::path lockPath = file.parent_path() / ("." + file.filename().string() + ".lock");
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Should the click wait for the lock, this lets it go after a while, so the test fails
    // rather than hangs.
    std::atomic<bool> releasedByWatchdog = false;
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!released.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
            releasedByWatchdog = true;
            ::flock(fd, LOCK_UN);
        }
    });
    auto names = this->names();
    const int rowB = static_cast<int>(std::find(names.begin(), names.end(), "B") - names.begin());
    click(rowRect(rowB).center());
    const bool clickWaited = releasedByWatchdog;
    EXPECT_FALSE(clickWaited);
    EXPECT_EQ(selectedName(), "B");
    const std::string idB = sidebar->selectedRule()->id.uuidString();
    EXPECT_EQ(remembered(), idB);
    auto onDisk = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    if (!clickWaited) {
        EXPECT_EQ(onDisk().find(idB), std::string::npos);
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    released.notify_all();
    watchdog.join();
    ::flock(fd, LOCK_UN);
    ::close(fd);
    EXPECT_EQ(d.defaults->flush(), std::nullopt);
    EXPECT_NE(onDisk().find(idB), std::string::npos);
    EXPECT_EQ(Defaults("com.orvendal.Tardigon", file.parent_path())
                  .string(SidebarView::lastSelectedRuleKey),
              idB);
}

// The Add menu opens once the simulators are listed. Escape or Tab pressed before that answer
// means the person moved on: the menu does not open then and take the keys from where they
// went. Pressed after it, the key is the open menu's; another key meanwhile leaves it to open.
TEST_F(SidebarTest, TheAddMenuOpensOnlyIfNoEscapeOrTabCameBeforeTheSimulatorsWereListed) {
    auto holding = std::make_shared<bool>(true);
    auto held = std::make_shared<std::vector<std::function<void()>>>();
    auto services = fake.services(unused);
    services.mainQueue = [holding, held](std::function<void()> work) {
        QMetaObject::invokeMethod(
            qApp,
            [holding, held, work = std::move(work)]() mutable {
                if (*holding)
                    held->push_back(std::move(work));
                else
                    work();
            },
            Qt::QueuedConnection);
    };
    services.now = [] { return now; };
    catalog = SimulatorCatalog::create(std::move(services));
    store = std::make_unique<RuleStore>(d.defaults);
    window = std::make_unique<QWidget>();
    sidebar = new SidebarView(*store, catalog, window.get());
    sidebar->procRoot = proc.path;
    sidebar->now = [] { return now; };
    sidebar->savedPresets = [] { return std::vector<NetworkPreset>{}; };
    window->show();
    QApplication::setActiveWindow(window.get());

    struct Case {
        const char* name;
        std::optional<Qt::Key> keyBeforeAnswer;
        bool opens;
    };
    const Case cases[] = {
        {"no key", std::nullopt, true}, {"Escape", Qt::Key_Escape, false},
        {"Tab", Qt::Key_Tab, false},    {"Shift+Tab", Qt::Key_Backtab, false},
        {"Down", Qt::Key_Down, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *holding = true;
        held->clear();
        sidebar->showAddMenu();
        ASSERT_TRUE(qttest::waitUntil([&] { return !held->empty(); }, std::chrono::seconds(120)));
        if (c.keyBeforeAnswer)
            QTest::keyClick(window.get(), *c.keyBeforeAnswer);
        *holding = false;
        for (auto& work : *held)
            work();
        held->clear();
        QMenu* menu = sidebar->addMenu();
        EXPECT_EQ(menu != nullptr && menu->isVisible(), c.opens);
        if (menu)
            menu->close();
        QCoreApplication::processEvents();
    }
}
