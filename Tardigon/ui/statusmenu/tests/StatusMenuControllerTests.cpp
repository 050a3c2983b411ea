#include "ui/statusmenu/StatusMenuController.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/automation/AutomationController.h"
#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "core/store/tests/StoreTestSupport.h"
#include "qt/AccessibilityAudit.h"
#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

void postToQt(std::function<void()> work) {
    QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
}

// A free port for an automation server or for socat to hold.
std::uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

struct StatusMenuTest : ::testing::Test {
    TestDefaults d;
    FakeSimulator fake;
    TestMainQueue unused;
    TempDir dir;
    std::shared_ptr<SimulatorCatalog> catalog;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<PresetStore> presets;
    std::unique_ptr<RequestLog> requestLog;
    std::unique_ptr<AutomationController> automation;
    std::shared_ptr<ProxyController> proxy;
    std::unique_ptr<StatusMenuController> menu;
    std::vector<std::string> calls;
    int saves = 0;

    void SetUp() override { make(0, "cat >/dev/null; exit 0"); }
    void TearDown() override {
        if (auto* box = qttest::visibleMessageBox())
            box->close();
        menu.reset();
        automation.reset();
        qttest::setDarkMode(false);
    }

    // `pkexecBody` plays the administrator prompt of the installation.
    void make(std::uint16_t port, const std::string& pkexecBody) {
        menu.reset();
        automation.reset();
        auto services = fake.services(unused);
        services.mainQueue = postToQt;
        catalog = SimulatorCatalog::create(std::move(services));
        store = std::make_unique<RuleStore>(d.defaults);
        store->onChange = [this] { ++saves; };
        presets = std::make_unique<PresetStore>(d.defaults);
        requestLog = std::make_unique<RequestLog>();
        fs::path pkexec = dir.path / "pkexec";
        std::ofstream(pkexec) << "#!/bin/bash\n" << pkexecBody << "\n";
        fs::permissions(pkexec, fs::perms::owner_all);
        AutomationController::Services automationServices;
        automationServices.defaults = d.defaults;
        automationServices.mainQueue = postToQt;
        automationServices.port = port;
        automationServices.installer.pkexec = pkexec.string();
        automationServices.installer.helperPath = "/bin/true";
        automationServices.installer.isRoot = [] { return false; }; // the pkexec above asks
        automationServices.installer.script = "#!/bin/sh\n";
        automation = std::make_unique<AutomationController>(*store, catalog, *requestLog, *presets,
                                                            std::move(automationServices));
        if (!proxy)
            proxy = ProxyController::make();
        StatusMenuController::MainWindow main;
        main.selectRule = [this](const UUID& id) { calls.push_back("select " + id.uuidString()); };
        main.showAddMenu = [this] { calls.emplace_back("add menu"); };
        main.relaunchCandidateNames = [] { return std::vector<std::string>{}; };
        menu =
            std::make_unique<StatusMenuController>(*store, proxy, catalog, *presets, *automation,
                                                   main, [this] { calls.emplace_back("window"); });
        menu->trayThickness = [] { return std::optional<int>(24); };
    }

    void setProxy(ProxyController::ExtensionState::Ready, VPNStatus status) {
        proxy->extensionState = {ProxyController::ExtensionState::Ready{}};
        proxy->proxyStatus = status;
        NotificationCenter::defaultCenter().post(
            std::string(ProxyController::didChangeNotification), proxy.get());
    }
    AppRule add(const std::string& name, bool enabled = true,
                std::optional<NetworkConditions> conditions = std::nullopt) {
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "org.example." + name;
        rule.displayName = name;
        rule.isEnabled = enabled;
        if (conditions)
            rule.profile.shape = ConstantShape{*conditions};
        store->add(rule);
        return rule;
    }
    const StatusMenuItem& find(const std::vector<StatusMenuItem>& items, const std::string& title) {
        for (const StatusMenuItem& item : items)
            if (item.title == title)
                return item;
        ADD_FAILURE() << "no item " << title;
        static StatusMenuItem none;
        return none;
    }
    StatusMenuItem itemOfRule(const AppRule& rule, const std::string& title) {
        for (const StatusMenuItem& item : menu->currentItems())
            if (item.ruleID == rule.id)
                return find(item.submenu, title);
        ADD_FAILURE() << "no rule " << rule.displayName;
        return {};
    }
    static std::string automationStatusLine(const std::vector<StatusMenuItem>& items) {
        for (const StatusMenuItem& item : items)
            if (item.title == "Automation")
                for (const StatusMenuItem& sub : item.submenu)
                    if (!sub.enabled && !sub.isSeparator)
                        return sub.title;
        return {};
    }
};

TEST_F(StatusMenuTest, IconAndToolTipFollowTheProxyAndTheRules) {
    setProxy({}, VPNStatus::disconnected);
    proxy->isNeeded = false;
    menu->updateIcon();
    EXPECT_EQ(menu->toolTip(), "Tardigon: Not watching anything");
    EXPECT_FALSE(menu->shownDimmed());
    const QSize plain = menu->shownIcon().availableSizes().value(0);

    add("A");
    add("B", true, NetworkConditions{780.0, 330.0, 200, 0, 0});
    setProxy({}, VPNStatus::connected);
    EXPECT_EQ(menu->toolTip(), "Tardigon: Watching 2 apps · 1 throttled");
    EXPECT_FALSE(menu->shownDimmed());
    // The capsule for a 24-pixel tray, drawn at twice the resolution.
    EXPECT_EQ(menu->shownIcon().pixmap(QSize(110, 44)).size(), QSize(110, 44));
    EXPECT_NE(menu->shownIcon().availableSizes().value(0), plain);

    proxy->isNeeded = true; // enabled rules need the proxy: it is no longer idle
    setProxy({}, VPNStatus::disconnected);
    EXPECT_EQ(menu->toolTip(), "Tardigon: Proxy is off");
    EXPECT_TRUE(menu->shownDimmed());

    proxy->extensionState = {ProxyController::ExtensionState::NeedsApproval{}};
    menu->updateIcon();
    EXPECT_TRUE(menu->shownDimmed());
    EXPECT_EQ(menu->toolTip(), "Tardigon: Allow the extension at the password prompt");

    struct Case {
        double thickness;
        QSize size;
    };
    for (Case c : {Case{24, {55, 22}}, Case{22, {50, 20}}, Case{26, {60, 24}}}) {
        QImage image = StatusMenuController::activeIcon(c.thickness);
        EXPECT_EQ(image.size(), c.size) << c.thickness;
        // White glyph pixels inside the blue capsule.
        EXPECT_EQ(image.pixelColor(c.size.width() / 2, 2).blue(), 214) << c.thickness;
        bool white = false;
        for (int x = 0; x < image.width() && !white; ++x)
            for (int y = 0; y < image.height() && !white; ++y)
                white = image.pixelColor(x, y) == QColor(Qt::white);
        EXPECT_TRUE(white) << c.thickness;
    }
}

// The plain icon follows the panel, not the windows' palette: the same in light and dark mode,
// and laid on a light or a dark panel it keeps a part that stands out from it.
TEST_F(StatusMenuTest, ThePlainIconReadsOnLightAndDarkPanels) {
    qttest::setDarkMode(false);
    const QImage light = StatusMenuController::plainIcon(18, 2);
    qttest::setDarkMode(true);
    const QImage dark = StatusMenuController::plainIcon(18, 2);
    qttest::setDarkMode(false);
    EXPECT_EQ(light, dark);
    for (QColor panel : {QColor(0xf2, 0xf2, 0xf2), QColor(0x2b, 0x2b, 0x2b)}) {
        QImage shown(light.size(), QImage::Format_ARGB32_Premultiplied);
        shown.fill(panel);
        QPainter(&shown).drawImage(0, 0, light);
        int standingOut = 0;
        for (int x = 0; x < shown.width(); ++x)
            for (int y = 0; y < shown.height(); ++y)
                standingOut +=
                    std::abs(shown.pixelColor(x, y).lightness() - panel.lightness()) > 150;
        EXPECT_GT(standingOut, 20) << panel.name().toStdString();
    }
}

TEST_F(StatusMenuTest, RebuildsOnlyWhenTheItemsChange) {
    const int start = menu->rebuildCount();
    NotificationCenter::defaultCenter().post(std::string(ProxyController::didChangeNotification),
                                             proxy.get());
    emit menu->menu()->aboutToShow();
    EXPECT_EQ(menu->rebuildCount(), start);

    AppRule rule = add("A");
    EXPECT_EQ(menu->rebuildCount(), start + 1);
    AppRule same = *store->rule(rule.id);
    store->update(same);
    EXPECT_EQ(menu->rebuildCount(), start + 1);
    QStringList titles;
    for (QAction* action : menu->menu()->actions())
        titles << action->text();
    EXPECT_TRUE(titles.contains("A — Watching")) << titles.join("|").toStdString();
}

// The tray menu open on B's submenu with the keys on "Edge" when the rules change (another rule
// added, B's own failure set, which retitles B's item): each rebuild opens B's new submenu on
// "Edge" again and the next Down goes on from there.
TEST_F(StatusMenuTest, AnOpenMenuKeepsItsHighlightWhenItIsRebuilt) {
    add("A");
    AppRule b = add("B");
    QMenu* top = menu->menu();
    emit top->aboutToShow();
    top->popup(QPoint(10, 10));
    ASSERT_TRUE(qttest::waitUntil([&] { return top->isVisible(); }));
    auto title = [](QAction* action) { return action ? action->text() : QString("nothing"); };
    for (int i = 0; i < 30 && !title(top->activeAction()).startsWith("B "); ++i)
        QTest::keyClick(top, Qt::Key_Down);
    ASSERT_TRUE(title(top->activeAction()).startsWith("B "));
    QTest::keyClick(top, Qt::Key_Right);
    auto open = [&]() -> QMenu* {
        QAction* item = top->activeAction();
        return item && item->menu() && item->menu()->isVisible() ? item->menu() : nullptr;
    };
    ASSERT_TRUE(qttest::waitUntil([&] { return open() != nullptr; }));
    for (int i = 0; i < 30 && title(open()->activeAction()) != "Edge"; ++i)
        QTest::keyClick(open(), Qt::Key_Down);
    ASSERT_EQ(title(open()->activeAction()), "Edge");

    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"another rule added", [&] { add("C"); }}, {"B's failure set", [&] {
                                                        AppRule changed = *store->rule(b.id);
                                                        changed.failure =
                                                            FailureMode(FailureMode::NoResponse{});
                                                        store->update(changed);
                                                    }}};
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        const int rebuilds = menu->rebuildCount();
        change();
        ASSERT_GT(menu->rebuildCount(), rebuilds);
        QTest::qWait(20);
        ASSERT_TRUE(top->isVisible());
        EXPECT_TRUE(title(top->activeAction()).startsWith("B "))
            << title(top->activeAction()).toStdString();
        ASSERT_NE(open(), nullptr) << "B's submenu is closed";
        EXPECT_EQ(title(open()->activeAction()), "Edge");
    }
    QTest::keyClick(open(), Qt::Key_Down);
    EXPECT_EQ(title(open()->activeAction()), "3G");
    top->hide();
}

// A rule's presets (with Custom) and its failures are two exclusive choices: radio items, one
// checked in each; Watching and Airplane Mode stay plain items.
TEST_F(StatusMenuTest, PresetsAndFailuresOfARuleAreRadioItems) {
    AppRule rule = add("A");
    emit menu->menu()->aboutToShow();
    EXPECT_EQ(qttest::accessibilityFaults(menu->menu()).join("\n").toStdString(), "");
    QMenu* sub = nullptr;
    for (QAction* action : menu->menu()->actions())
        if (action->menu() && action->text().startsWith("A "))
            sub = action->menu();
    ASSERT_NE(sub, nullptr);
    QStringList radios;
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(sub);
    for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* item = node->child(i);
        if (item->role() == QAccessible::RadioButton)
            radios << item->text(QAccessible::Name) + (item->state().checked ? "*" : "");
    }
    EXPECT_EQ(radios.join(", ").toStdString(),
              "100% Loss, Edge, 3G, DSL, LTE, WiFi, Very Bad Network, No Throttling*, Custom…, "
              "None*, Refuse Connections, Refuse Half of Connections, Requests Time Out, Drop "
              "Connections After 10 s, Intermittent Outages");
}

// App names reach the menu from any local process (/foreground): their tooltips show them as
// their characters, entities included.
TEST_F(StatusMenuTest, ToolTipsShowAppNamesAsTheirCharacters) {
    const std::string shown = "<h1>Shop</h1><img src=\"file:///srv/picture.png\">";
    const std::string hidden = qttest::MarkupBait::entities().toStdString();
    menu->miniMonitorAppToShowFor = [shown] { return std::optional<std::string>(shown); };
    menu->miniMonitorHiddenApps = [hidden] {
        return std::vector<std::pair<std::string, std::string>>{{"org.example.Hidden", hidden}};
    };
    add("A");
    emit menu->menu()->aboutToShow();
    std::map<std::string, std::string> tips;
    std::function<void(QMenu*)> collect = [&](QMenu* m) {
        for (QAction* action : m->actions()) {
            if (action->menu())
                collect(action->menu());
            else if (!action->toolTip().isEmpty())
                tips[qttest::plainTitle(action->text()).toStdString()] =
                    qttest::shownToolTip(action->toolTip()).toStdString();
        }
    };
    collect(menu->menu());
    EXPECT_EQ(tips["Show for " + shown],
              "Show it beside " + shown + ", even if you closed it there.");
    EXPECT_EQ(tips[hidden], "Show it beside " + hidden + " again.");
}

TEST_F(StatusMenuTest, RuleActionsGoThroughTheStore) {
    AppRule a = add("A");
    AppRule b = add("B", false);
    AppRule c = add("C");
    AppRule timeline = *store->rule(add("T").id);
    timeline.profile.shape = TimelineShape{{TimelineStep{5, NetworkConditions{}, false}}, true};
    store->update(timeline);

    menu->perform(itemOfRule(a, "Stop Watching"));
    EXPECT_FALSE(store->rule(a.id)->isEnabled);
    menu->perform(itemOfRule(timeline, "3G"));
    EXPECT_EQ(store->rule(timeline.id)->profile,
              (ThrottleProfile{ConstantShape{NetworkConditions{780.0, 330.0, 200, 0, 0}}}));
    menu->perform(itemOfRule(b, "Requests Time Out"));
    EXPECT_EQ(store->rule(b.id)->failure, FailureMode(FailureMode::NoResponse{}));
    EXPECT_FALSE(store->rule(b.id)->isEnabled) << "a disabled rule stays disabled";
    menu->perform(itemOfRule(b, "None"));
    EXPECT_EQ(store->rule(b.id)->failure, std::nullopt);

    // Stop Watching All: one save per enabled rule, the disabled ones are not saved again.
    int before = saves;
    menu->perform(find(menu->currentItems(), "Stop Watching All"));
    EXPECT_EQ(saves - before, 2); // C and T
    for (const AppRule& rule : store->configuration().rules)
        EXPECT_FALSE(rule.isEnabled);

    // Editing shows the window, then selects the rule; a removed rule changes nothing.
    StatusMenuItem custom = itemOfRule(c, "Custom…");
    menu->perform(custom);
    EXPECT_EQ(calls, (Lines{"window", "select " + c.id.uuidString()}));
    StatusMenuItem toggle = itemOfRule(c, "Start Watching");
    store->remove(c.id);
    auto rules = store->configuration();
    menu->perform(toggle);
    EXPECT_EQ(store->configuration(), rules);

    calls.clear();
    menu->perform(find(menu->currentItems(), "Add App…"));
    EXPECT_EQ(calls, (Lines{"window", "add menu"}));
}

TEST_F(StatusMenuTest, AllowAutomationServesCurlAndATakenPortShowsTheError) {
    // A port found free can be taken by another program before the server binds it: then the
    // server is tried on another.
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePort();
        make(port, "exit 0");
        menu->perform(find(find(menu->currentItems(), "Automation").submenu, "Allow Automation"));
        if (automation->server())
            break;
    }
    ASSERT_NE(automation->server(), nullptr) << automation->serverError().value_or("");
    EXPECT_EQ(automationStatusLine(menu->currentItems()), "Listening on 127.0.0.1:47300");

    QProcess curl;
    curl.start("curl", {"-sS", "--max-time", "20", "-H", "X-Tardigon: cli",
                        QString("http://127.0.0.1:%1/status").arg(port)});
    ASSERT_TRUE(qttest::waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 30s));
    const QByteArray answer = curl.readAllStandardOutput();
    EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    EXPECT_TRUE(answer.startsWith("{")) << answer.toStdString();

    // Off again: the server stops.
    menu->perform(find(find(menu->currentItems(), "Automation").submenu, "Allow Automation"));
    EXPECT_EQ(automation->server(), nullptr);
    EXPECT_EQ(automationStatusLine(menu->currentItems()), "");

    // socat holds the port: the status line says so, and by which program.
    QProcess socat;
    socat.start("socat",
                {QString("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port), "SYSTEM:true"});
    ASSERT_TRUE(socat.waitForStarted());
    ASSERT_TRUE(qttest::waitUntil([&] { return accepts(port); }));
    menu->perform(find(find(menu->currentItems(), "Automation").submenu, "Allow Automation"));
    ASSERT_TRUE(automation->serverError().has_value());
    EXPECT_EQ(automationStatusLine(menu->currentItems()),
              QString("Port %1 is in use by socat").arg(port).toStdString());
    // The submenu is found anew each time: a rebuild of the menu replaces it.
    const auto automationMenu = [&]() -> QMenu* {
        for (QAction* action : menu->menu()->actions())
            if (action->text() == QLatin1String("Automation"))
                return action->menu();
        return nullptr;
    };
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QMenu* shown = nullptr;
        ASSERT_TRUE(qttest::waitUntil([&] {
            shown = automationMenu();
            const QList<QAction*> items = shown ? shown->actions() : QList<QAction*>();
            return std::any_of(items.begin(), items.end(), [](const QAction* item) {
                return item->text().startsWith(QLatin1String("Port "));
            });
        }));
        shown->popup(QPoint(100, 100));
        ASSERT_TRUE(qttest::waitUntil([&] { return shown->isVisible(); }));
        qttest::saveScreenshot(shown, dark ? "port-held-dark" : "port-held-light");
        shown->close();
    }
    socat.kill();
    socat.waitForFinished();
}

TEST_F(StatusMenuTest, InstallAlerts) {
    struct Case {
        const char* name;
        std::string pkexec;
        bool automationOn;
        std::optional<std::string> message;
        QStringList buttons;
    };
    const Case cases[] = {
        {"installed, automation off",
         "cat >/dev/null; exit 0",
         false,
         "Installed the tardigon command",
         {"Turn On Automation", "Not Now"}},
        {"installed, automation on",
         "cat >/dev/null; exit 0",
         true,
         "Installed the tardigon command",
         {"OK"}},
        {"failed",
         "cat >/dev/null; exit 1",
         false,
         "Couldn't install the tardigon command",
         {"OK"}},
        {"cancelled", "cat >/dev/null; exit 126", false, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(0, c.pkexec);
        d.defaults->set(AutomationController::enabledKey, DefaultsValue(c.automationOn));
        menu->perform(
            find(find(menu->currentItems(), "Automation").submenu, "Install Command Line Tool…"));
        ASSERT_TRUE(qttest::waitUntil([&] { return !menu->isInstalling(); }, 30s));
        QApplication::processEvents();
        QMessageBox* box = qttest::visibleMessageBox();
        if (!c.message) {
            EXPECT_EQ(box, nullptr);
            continue;
        }
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), *c.message);
        QStringList buttons;
        for (QAbstractButton* button : box->buttons())
            buttons << qttest::plainTitle(button->text());
        buttons.sort();
        QStringList expected = c.buttons;
        expected.sort();
        EXPECT_EQ(buttons, expected);
        if (c.buttons.size() == 2) {
            ASSERT_TRUE(qttest::answerMessageBox("Turn On Automation"));
            EXPECT_EQ(d.defaults->boolValue(AutomationController::enabledKey), true);
        } else {
            box->close();
        }
    }
}

TEST_F(StatusMenuTest, Screenshots) {
    add("Firefox", true, NetworkConditions{780.0, 330.0, 200, 0, 0});
    add("Text Editor", false);
    setProxy({}, VPNStatus::connected);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        menu->updateIcon();
        QWidget strip;
        strip.setAutoFillBackground(true);
        strip.resize(260, 40);
        QImage plainImage = StatusMenuController::plainIcon(18, 1);
        QImage dimmed = QIcon(QPixmap::fromImage(plainImage))
                            .pixmap(QSize(18, 18), 1, QIcon::Disabled)
                            .toImage();
        auto* shown = new QLabel(&strip);
        QImage canvas(260, 40, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        {
            QPainter painter(&canvas);
            double x = 8;
            for (double thickness : {22.0, 24.0, 26.0}) {
                QImage icon = StatusMenuController::activeIcon(thickness);
                painter.drawImage(QPointF(x, (40 - icon.height()) / 2.0), icon);
                x += icon.width() + 10;
            }
            painter.drawImage(QPointF(x, 11), plainImage);
            painter.drawImage(QPointF(x + 28, 11), dimmed);
        }
        shown->setPixmap(QPixmap::fromImage(canvas));
        shown->resize(260, 40);
        qttest::saveScreenshot(&strip, dark ? "icons-dark" : "icons-light");

        QMenu* statusMenu = menu->menu();
        statusMenu->popup(QPoint(100, 100));
        ASSERT_TRUE(qttest::waitUntil([&] { return statusMenu->isVisible(); }));
        qttest::saveScreenshot(statusMenu, dark ? "menu-dark" : "menu-light");
        QMenu* ruleMenu = statusMenu->actions()[2]->menu();
        ASSERT_NE(ruleMenu, nullptr);
        ruleMenu->popup(QPoint(300, 100));
        ASSERT_TRUE(qttest::waitUntil([&] { return ruleMenu->isVisible(); }));
        qttest::saveScreenshot(ruleMenu, dark ? "rule-menu-dark" : "rule-menu-light");
        ruleMenu->close();
        statusMenu->close();

        // The extension failed: the first line words it as the main window does.
        proxy->extensionState = {
            ProxyController::ExtensionState::Failed{"The helper could not be installed."}};
        menu->updateIcon();
        statusMenu->popup(QPoint(100, 100));
        ASSERT_TRUE(qttest::waitUntil([&] { return statusMenu->isVisible(); }));
        EXPECT_EQ(statusMenu->actions().value(0)->text(), "Extension unavailable");
        qttest::saveScreenshot(statusMenu, dark ? "menu-failed-dark" : "menu-failed-light");
        statusMenu->close();
        setProxy({}, VPNStatus::connected);
    }
}

// The menu as built, not only its descriptors: each item's title, state and check mark. On a
// fresh install the panel shows beside Mac apps, so that item starts checked and its first click
// turns it off.
TEST_F(StatusMenuTest, BuiltMenuShowsEachItemsStateAndMiniMonitorStartsOnBesideMacApps) {
    add("Firefox");
    add("Text Editor", false);
    setProxy({}, VPNStatus::connected);
    std::function<void(QMenu*, const std::vector<StatusMenuItem>&, const std::string&)> compare =
        [&](QMenu* built, const std::vector<StatusMenuItem>& items, const std::string& path) {
            const QList<QAction*> actions = built->actions();
            ASSERT_EQ(actions.size(), qsizetype(items.size())) << path;
            for (std::size_t i = 0; i < items.size(); ++i) {
                const StatusMenuItem& item = items[i];
                QAction* action = actions[qsizetype(i)];
                const std::string where = path + " > " + item.title;
                EXPECT_EQ(action->isSeparator(), item.isSeparator) << where;
                if (item.isSeparator)
                    continue;
                EXPECT_EQ(qttest::plainTitle(action->text()).toStdString(), item.title) << where;
                EXPECT_EQ(action->isEnabled(), item.enabled) << where;
                EXPECT_EQ(action->isChecked(), item.checked) << where;
                EXPECT_EQ(action->menu() != nullptr, !item.submenu.empty()) << where;
                if (action->menu())
                    compare(action->menu(), item.submenu, where);
            }
        };
    auto besideMacApps = [&]() -> QAction* {
        for (QAction* top : menu->menu()->actions())
            if (top->menu() && qttest::plainTitle(top->text()) == "Mini Monitor")
                for (QAction* sub : top->menu()->actions())
                    if (qttest::plainTitle(sub->text()) == "Beside Desktop Apps")
                        return sub;
        return nullptr;
    };
    emit menu->menu()->aboutToShow();
    compare(menu->menu(), menu->currentItems(), "status menu");
    QAction* mac = besideMacApps();
    ASSERT_NE(mac, nullptr);
    EXPECT_TRUE(mac->isChecked());

    mac->trigger();
    QApplication::processEvents(); // the item acts later, as the menu may be rebuilt
    EXPECT_EQ(d.defaults->boolValue("ShowsMiniMonitorForMacApps"), false);
    emit menu->menu()->aboutToShow();
    compare(menu->menu(), menu->currentItems(), "after the click");
    ASSERT_NE(besideMacApps(), nullptr);
    EXPECT_FALSE(besideMacApps()->isChecked());
}

} // namespace
