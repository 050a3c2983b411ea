// The delegate in process: the menu table, the launch presentations, window handling and links.

#include "qt/QtTestHarness.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include <filesystem>

#include "ActivationPolicy.h"
#include "AppDelegate.h"
#include "QtMainQueue.h"
#include "core/analytics/Analytics.h"
#include "core/proxy/ProxyController.h"
#include "core/store/RuleStore.h"
#include "platform/Defaults.h"

namespace tardigon {
namespace {

struct RecordingSink : AnalyticsSink {
    std::vector<std::pair<std::string, Properties>> events;
    void capture(const std::string& event, const Properties& properties) override {
        events.emplace_back(event, properties);
    }
};

class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool installed = false;
        if (!installed) {
            MainQueue::setBackend(std::make_shared<QtMainQueue>());
            installed = true;
        }
        folder = std::filesystem::temp_directory_path() /
                 ("app-delegate-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        defaults = std::make_shared<Defaults>("com.orvendal.Tardigon", folder);
        sink = std::make_shared<RecordingSink>();
        Analytics::startWith(sink);
    }
    void TearDown() override {
        delegate.reset();
        Analytics::reset();
        std::filesystem::remove_all(folder);
    }
    AppDelegate& launch(bool atLogin = false) {
        AppDelegate::Options options;
        options.defaults = defaults;
        options.proxy = ProxyController::make({}); // activation requests go nowhere
        options.probePort = 0;
        delegate = std::make_unique<AppDelegate>(options);
        delegate->finishLaunching(atLogin);
        return *delegate;
    }
    std::filesystem::path folder;
    std::shared_ptr<Defaults> defaults;
    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<AppDelegate> delegate;
};

QStringList describe(QMenu* menu) {
    QStringList lines;
    for (QAction* action : menu->actions())
        lines << (action->isSeparator()
                      ? QStringLiteral("---")
                      : qttest::plainTitle(action->text()) + " [" +
                            action->shortcut().toString(QKeySequence::PortableText) + "]");
    return lines;
}

TEST_F(AppDelegateTest, MenuBarHoldsTheTableInOrderWithCtrlShortcuts) {
    AppDelegate& app = launch();
    QMenuBar* bar = app.window()->menuBar();
    QStringList titles;
    for (QAction* menu : bar->actions())
        titles << qttest::plainTitle(menu->text());
    EXPECT_EQ(titles, QStringList({"Tardigon", "File", "Edit", "View", "Window", "Help"}));
    auto menu = [&](int i) { return bar->actions()[i]->menu(); };
    EXPECT_EQ(describe(menu(0)), QStringList({"About Tardigon []", "Check for Updates… []", "---",
                                              "Quit Tardigon [Ctrl+Q]"}));
    EXPECT_EQ(describe(menu(1)), QStringList({"Export Requests as HAR… [Ctrl+Shift+E]"}));
    EXPECT_EQ(
        describe(menu(2)),
        QStringList({"Undo [Ctrl+Z]", "Redo [Ctrl+Shift+Z]", "---", "Cut [Ctrl+X]", "Copy [Ctrl+C]",
                     "Paste [Ctrl+V]", "Select All [Ctrl+A]", "---", "Search Requests… [Ctrl+F]",
                     "Find in Body… [Ctrl+Alt+F]", "Find Next [Ctrl+G]"}));
    EXPECT_EQ(describe(menu(3)), QStringList({"Hide Details [Ctrl+Alt+0]"}));
    EXPECT_EQ(describe(menu(4)),
              QStringList({"Request Inspector… [Ctrl+Shift+I]", "Automation Guide []", "---",
                           "Minimize [Ctrl+M]", "Close [Ctrl+W]"}));
    EXPECT_EQ(describe(menu(5)), QStringList({"Automation Guide []"}));
}

TEST_F(AppDelegateTest, LaunchPresentations) {
    struct Case {
        const char* name;
        bool atLogin, onboardingCompleted, withRule;
        bool mainVisible, onboardingShown;
        ActivationPolicy policy;
        const char* atLoginProperty;
    } cases[] = {
        {"first run", false, false, false, false, true, ActivationPolicy::regular, "no"},
        {"login launch", true, false, false, false, false, ActivationPolicy::accessory, "yes"},
        {"onboarded", false, true, false, true, false, ActivationPolicy::regular, "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->set("OnboardingCompleted", c.onboardingCompleted);
        setActivationPolicy(c.atLogin ? ActivationPolicy::regular : ActivationPolicy::accessory);
        sink->events.clear();
        AppDelegate& app = launch(c.atLogin);
        EXPECT_EQ(app.window()->isVisible(), c.mainVisible);
        EXPECT_EQ(app.onboarding() != nullptr, c.onboardingShown);
        if (c.onboardingShown) {
            EXPECT_TRUE(app.onboarding()->window()->isVisible());
        }
        EXPECT_EQ(activationPolicy(), c.policy);
        ASSERT_FALSE(sink->events.empty());
        EXPECT_EQ(sink->events[0].first, "App.launched");
        EXPECT_EQ(sink->events[0].second.at("atLogin"), c.atLoginProperty);
        if (c.mainVisible)
            qttest::saveScreenshot(app.window(), QStringLiteral("main-window"));
        delegate.reset();
    }
}

TEST_F(AppDelegateTest, ClosingTheMainWindowKeepsItAndAReopenBringsItBack) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    app.openInspector(std::nullopt);
    ASSERT_TRUE(app.window()->close());
    EXPECT_EQ(activationPolicy(), ActivationPolicy::accessory);
    EXPECT_TRUE(app.requestInspector().window()->isVisible());
    EXPECT_TRUE(defaults->data("NSWindow Frame MainWindow").has_value());
    app.handleReopen();
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_EQ(activationPolicy(), ActivationPolicy::regular);
}

TEST_F(AppDelegateTest, ClosingOnboardingShowsTheMainWindowAndRecordsCompletion) {
    AppDelegate& app = launch();
    ASSERT_NE(app.onboarding(), nullptr);
    app.onboarding()->window()->close();
    EXPECT_EQ(app.onboarding(), nullptr);
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_EQ(Defaults::standard()->boolValue("OnboardingCompleted"), true);
}

TEST_F(AppDelegateTest, ReadinessFollowsTheProxyController) {
    using S = ProxyController::ExtensionState;
    using R = AutomationController::Readiness;
    AppDelegate& app = launch(true);
    ProxyController& proxy = *app.proxy();
    struct Case {
        S state;
        bool needed;
        VPNStatus status;
        R expected;
    } cases[] = {
        {S{S::Unknown{}}, true, VPNStatus::connected, R::starting()},
        {S{S::Ready{}}, false, VPNStatus::disconnected, R::running()},
        {S{S::Ready{}}, true, VPNStatus::disconnected,
         R::notReady("proxy_off", "the proxy is off. Turn it on in Tardigon.")},
        {S{S::Ready{}}, false, VPNStatus::invalid, R::running()},
        {S{S::Ready{}}, true, VPNStatus::invalid, R::starting()},
        {S{S::Ready{}}, false, VPNStatus::connecting, R::starting()},
        {S{S::Failed{"broken"}}, false, VPNStatus::connected,
         R::notReady("extension_failed", "broken")},
    };
    for (const Case& c : cases) {
        proxy.extensionState = c.state;
        proxy.isNeeded = c.needed;
        proxy.proxyStatus = c.status;
        EXPECT_EQ(app.automationReadiness(), c.expected) << vpnStatusName(c.status);
    }
}

TEST_F(AppDelegateTest, LinksAskForConsentOnceItIsGiven) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    auto commands = [&] {
        int n = 0;
        for (auto& event : sink->events)
            n += event.first == "Automation.command";
        return n;
    };
    // Cancel: nothing runs, and the next link asks again.
    qttest::answerMessageBoxWhenShown(QStringLiteral("Cancel"));
    app.runURLCommands({QStringLiteral("tardigon://status")});
    EXPECT_EQ(commands(), 0);
    EXPECT_FALSE(defaults->boolValue("AutomationEnabled").value_or(false));

    qttest::answerMessageBoxWhenShown(QStringLiteral("Turn On and Run"));
    app.runURLCommands({QStringLiteral("tardigon://status"), QStringLiteral("tardigon://status")});
    EXPECT_EQ(commands(), 2); // the second link did not ask
    EXPECT_EQ(defaults->boolValue("AutomationEnabled"), true);
    EXPECT_EQ(sink->events.back().second.at("client"), "link");

    // An unknown command: the link is shown, nothing recorded.
    QString shown;
    QTimer::singleShot(0, [&] {
        qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; });
        shown = qttest::visibleMessageBox()->text();
        qttest::answerMessageBox(QStringLiteral("OK"));
    });
    app.runURLCommands({QStringLiteral("tardigon://frobnicate")});
    EXPECT_EQ(shown, QStringLiteral("Couldn't run tardigon://frobnicate"));
    EXPECT_EQ(commands(), 2);
}

} // namespace
} // namespace tardigon
