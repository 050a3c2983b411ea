// The delegate in process: the menu table, the launch presentations, window handling and links,
// with the real program as the second launch.

#include "qt/AccessibilityAudit.h"
#include "qt/MarkupBait.h"
#include "qt/QtTestHarness.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QtTest/QTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include "ActivationPolicy.h"
#include "AppDelegate.h"
#include "QtMainQueue.h"
#include "SingleInstance.h"
#include "core/analytics/Analytics.h"
#include "core/automation/AutomationController.h"
#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/store/RuleStore.h"
#include "model/Base64.h"
#include "model/Coding.h"
#include "platform/ControlClient.h"
#include "platform/Defaults.h"
#include "platform/ExtensionActivator.h"
#include "ui/common/FocusAnnouncements.h"
#include "ui/common/SafeText.h"
#include "ui/connections/ConnectionListView.h"
#include "ui/mainwindow/EmptyStateView.h"
#include "ui/mainwindow/MainViewController.h"
#include "ui/mainwindow/RuleEditorView.h"
#include "ui/mainwindow/SidebarView.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/requests/BodyTextView.h"
#include "ui/requests/RequestInspectorView.h"
#include "ui/requests/RequestInspectorWindowController.h"
#include "viewmodels/guide/GuideContent.h"

namespace tardigon {
namespace {

using namespace std::chrono_literals;

struct RecordingSink : AnalyticsSink {
    std::vector<std::pair<std::string, Properties>> events;
    void capture(const std::string& event, const Properties& properties) override {
        events.emplace_back(event, properties);
    }
};

// An activator as a root launch has it: the helper is folder/helper, run without pkexec, and the
// daemon's answers are waited for briefly.
ExtensionActivator::Options rootActivatorOptions(const std::filesystem::path& folder) {
    ExtensionActivator::Options options;
    options.isRoot = [] { return true; };
    options.socketPath = (folder / "control.sock").string();
    options.helperPath = (folder / "helper").string();
    options.pkexec = (folder / "no-pkexec").string();
    options.version = "1.0.0";
    options.statusDeadline = 300ms;
    options.answerWait = 200ms;
    return options;
}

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
        instance.reset();
        delegate.reset();
        Analytics::reset();
        // Closing the domain writes what is still queued and stops its folder watcher, which
        // would otherwise take the lock file again while the folder is being removed.
        defaults.reset();
        std::filesystem::remove_all(folder);
    }
    // A Mac app rule (Firefox) and a simulator rule (Maps), added to the running app's store.
    static std::pair<AppRule, AppRule> addDesktopAndSimulatorRules(AppDelegate& app) {
        AppRule desktop;
        desktop.id = UUID::random();
        desktop.appIdentifier = "org.example.Firefox";
        desktop.displayName = "Firefox";
        app.store().add(desktop);
        AppRule simulator = desktop;
        simulator.id = UUID::random();
        simulator.appIdentifier = "com.example.maps";
        simulator.displayName = "Maps";
        simulator.simulator = SimulatorScope();
        app.store().add(simulator);
        return {desktop, simulator};
    }

    // `activator`: where activation requests go; none: nowhere (the shared activator would run
    // the real installer, on a thread that outlives the test).
    // `adjust`: changes the proxy controller's options before it is made.
    AppDelegate& launch(bool atLogin = false,
                        std::shared_ptr<ExtensionActivator> activator = nullptr,
                        std::function<void(ProxyController::Options&)> adjust = {}) {
        AppDelegate::Options options;
        options.defaults = defaults;
        ProxyController::Options proxy;
        if (adjust)
            adjust(proxy);
        proxy.submitActivation = [activator](std::shared_ptr<ExtensionActivationRequest> request) {
            if (activator)
                activator->submitRequest(std::move(request));
        };
        options.proxy = ProxyController::make(std::move(proxy));
        options.probePort = 0;
        options.automationPort = 0;
        delegate = std::make_unique<AppDelegate>(options);
        delegate->finishLaunching(atLogin);
        return *delegate;
    }
    // Makes the delegate the running instance, which later launches of the program reach.
    void becomeRunningInstance() {
        instance = std::make_unique<SingleInstance>(SingleInstance::defaultSocketPath());
        ASSERT_TRUE(instance->listen()) << instance->errorString().toStdString();
        delegate->acceptLaunches(*instance);
    }
    int commandsRecorded() const {
        int n = 0;
        for (auto& event : sink->events)
            n += event.first == "Automation.command";
        return n;
    }
    std::filesystem::path folder;
    std::shared_ptr<Defaults> defaults;
    std::unique_ptr<SingleInstance> instance;
    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<AppDelegate> delegate;
};

// Starts the real program as a later launch and keeps this event loop turning, since the running
// instance it talks to is this process. True when it handed over and exited with status 0.
bool launchProgram(const QStringList& arguments) {
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TARDIGON_PROGRAM), arguments);
    if (!program.waitForStarted(10000))
        return false;
    if (!qttest::waitUntil([&] { return program.state() == QProcess::NotRunning; }, 60s)) {
        program.kill(); // it became a running instance of its own
        program.waitForFinished();
        return false;
    }
    return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
}

struct ShownAlert {
    QString text;
    QString informative;
    std::vector<std::string> markupLabels; // labels that laid their text out as markup
    bool textsShownPlain = false;          // both texts stood in plain-text labels
};

// Once a message box shows (they run modally), records what it says, takes its screenshot when
// named, and presses `button`.
void answerAlertWhenShown(const QString& button, std::shared_ptr<ShownAlert> shown,
                          const QString& screenshot = {}) {
    auto* timer = new QTimer(qApp);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [=] {
        QMessageBox* box = qttest::visibleMessageBox();
        if (!box && std::chrono::steady_clock::now() < deadline)
            return;
        timer->stop();
        timer->deleteLater();
        if (!box) {
            ADD_FAILURE() << "no alert appeared";
            return;
        }
        shown->text = box->text();
        shown->informative = box->informativeText();
        shown->markupLabels = qttest::labelsShowingMarkup(box);
        shown->textsShownPlain =
            qttest::plainLabelShows(box, shown->text) &&
            (shown->informative.isEmpty() || qttest::plainLabelShows(box, shown->informative));
        if (!screenshot.isEmpty())
            qttest::saveScreenshot(box, screenshot);
        EXPECT_TRUE(qttest::answerMessageBox(button)) << "no button " << button.toStdString();
    });
    timer->start();
}

QStringList describe(QMenu* menu) {
    QStringList lines;
    for (QAction* action : menu->actions())
        lines << (action->isSeparator()
                      ? QStringLiteral("---")
                      : qttest::plainTitle(action->text()) + " [" +
                            action->shortcut().toString(QKeySequence::PortableText) + "]");
    return lines;
}

// A long link reaches the running instance whole; one longer than the socket carries is refused
// with an error and a non-zero exit, never dropped as if it were done.
TEST(SecondLaunch, LongLinksArriveWholeOrAreRefused) {
    SingleInstance running(SingleInstance::defaultSocketPath());
    ASSERT_TRUE(running.listen()) << running.errorString().toStdString();
    QSignalSpy links(&running, &SingleInstance::urlsReceived);
    QString longLink = QStringLiteral("tardigon://mock-endpoint?app=Shop&body=") +
                       QString(20000, QLatin1Char('a'));
    ASSERT_TRUE(launchProgram({longLink}));
    ASSERT_TRUE(qttest::waitUntil([&] { return links.count() == 1; }));
    EXPECT_EQ(links[0][0].toStringList(), QStringList{longLink});

    QProcess program;
    program.start(QStringLiteral(TARDIGON_PROGRAM),
                  {longLink + QString(SingleInstance::maximumLineLength,
                                      QLatin1Char('a'))}); // still fits an argument
    ASSERT_TRUE(qttest::waitUntil([&] { return program.state() == QProcess::NotRunning; }, 60s));
    EXPECT_NE(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardError().contains("too long"));
    EXPECT_EQ(links.count(), 1);
}

// As root no password prompt asks, so the application does before anything is installed: a launch
// with onboarding done and no daemon shows a question that says what goes where, and runs nothing
// while it waits. Not Now runs nothing, and the step says why, with Try Again; that button, under
// the text that says what it installs where, is itself the answer: the helper runs, and no
// question shows. Install on the question of a later launch runs the helper too.
TEST_F(AppDelegateTest, ARootLaunchAsksBeforeInstallingAnything) {
    const auto helperLog = folder / "helper.log";
    std::ofstream(folder / "helper")
        << "#!/bin/sh\necho \"$*\" >> '" << helperLog.string() << "'\nexit 1\n";
    ::chmod((folder / "helper").c_str(), 0755);
    const ExtensionActivator::Options activatorOptions = rootActivatorOptions(folder);
    auto helperRuns = [&] {
        std::ifstream in(helperLog);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    };
    using State = ProxyController::ExtensionState;
    defaults->change({{"OnboardingCompleted", true}});
    auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
    AppDelegate& app = launch(false, activator);
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return app.installQuestion() && app.installQuestion()->isVisible(); }));
    QMessageBox* box = app.installQuestion();
    EXPECT_TRUE(box->text().contains("/var/lib/tardigon"));
    for (const char* place : {"/usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension",
                              "/usr/libexec/tardigon/tardigon-privileged-helper",
                              "/etc/systemd/system/com.orvendal.Tardigon.ProxyExtension.service",
                              "/etc/tardigon/extension.conf",
                              "/usr/share/polkit-1/actions/com.orvendal.Tardigon.policy"})
        EXPECT_TRUE(box->informativeText().contains(place)) << place;
    auto* removal =
        static_cast<CommandField*>(box->findChild<QWidget*>(QStringLiteral("tardigon_commandrow")));
    ASSERT_NE(removal, nullptr);
    EXPECT_EQ(removal->command(),
              "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
    EXPECT_TRUE(qttest::labelsShowingMarkup(box).empty());
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QTest::qWait(50);
        qttest::saveScreenshot(box,
                               dark ? "root-install-question-dark" : "root-install-question-light");
    }
    qttest::setDarkMode(false);
    QTest::qWait(200);
    EXPECT_EQ(helperRuns(), 0) << "installed before the answer";

    ASSERT_TRUE(qttest::answerMessageBox("Not Now"));
    ASSERT_TRUE(qttest::waitUntil([&] { return app.proxy()->extensionState.is<State::Failed>(); }));
    EXPECT_EQ(app.proxy()->extensionState,
              (State{State::Failed{"The extension was not installed."}}));
    EXPECT_EQ(helperRuns(), 0);
    EXPECT_EQ(app.installQuestion(), nullptr);
    MainViewController* view = app.mainViewController();
    auto stepButton = [&]() -> QPushButton* {
        auto buttons = view->emptyState()->buttons(0);
        return buttons.empty() ? nullptr : buttons.front();
    };
    ASSERT_TRUE(qttest::waitUntil([&] { return stepButton() && stepButton()->isVisible(); }));
    EXPECT_EQ(stepButton()->text(), "Try Again");
    EXPECT_TRUE(
        view->emptyState()->steps().at(0).detail.contains("The extension was not installed."));
    EXPECT_TRUE(view->emptyState()->steps().at(0).note.contains("/etc/systemd/system"));
    EXPECT_EQ(view->emptyState()->steps().at(0).noteCommand,
              "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QTest::qWait(50);
        qttest::saveScreenshot(app.window(), dark ? "root-not-now-dark" : "root-not-now-light");
    }
    qttest::setDarkMode(false);

    bool asked = false;
    auto watch = NotificationCenter::defaultCenter().addObserver(
        std::string(ProxyController::didChangeNotification), app.proxy().get(),
        [&](const Notification&) { asked = asked || app.proxy()->asksToInstall; });
    stepButton()->click();
    ASSERT_TRUE(qttest::waitUntil([&] { return helperRuns() == 1; }));
    ASSERT_TRUE(qttest::waitUntil([&] { return app.proxy()->extensionState.is<State::Failed>(); }));
    NotificationCenter::defaultCenter().removeObserver(watch);
    EXPECT_FALSE(asked);
    EXPECT_EQ(app.installQuestion(), nullptr);

    delegate.reset();
    activator = std::make_shared<ExtensionActivator>(activatorOptions);
    AppDelegate& later = launch(false, activator);
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return later.installQuestion() && later.installQuestion()->isVisible(); }));
    EXPECT_EQ(helperRuns(), 1);
    ASSERT_TRUE(qttest::answerMessageBox("Install"));
    ASSERT_TRUE(qttest::waitUntil([&] { return helperRuns() == 2; }));
    EXPECT_EQ(later.installQuestion(), nullptr);
}

// The question at a root launch has its keys on Install, not on the remove command under its
// text; Ctrl+Q quits while it is open, as from every window; and answered another way (the
// step's own button, under the text that says what it installs where) it goes, where its Not Now
// would mean nothing.
TEST_F(AppDelegateTest, TheRootQuestionKeepsItsKeysOnInstallQuitsAndGoesOnceAnsweredElsewhere) {
    const auto helperLog = folder / "helper.log";
    std::ofstream(folder / "helper")
        << "#!/bin/sh\necho \"$*\" >> '" << helperLog.string() << "'\nexit 1\n";
    ::chmod((folder / "helper").c_str(), 0755);
    const ExtensionActivator::Options activatorOptions = rootActivatorOptions(folder);
    defaults->change({{"OnboardingCompleted", true}});
    AppDelegate& app = launch(false, std::make_shared<ExtensionActivator>(activatorOptions));
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return app.installQuestion() && app.installQuestion()->isVisible(); }));
    QPointer<QMessageBox> box = app.installQuestion();
    box->activateWindow();
    QApplication::setActiveWindow(box);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == box; }));
    // The turns the box takes once shown.
    QTest::qWait(100);
    QWidget* keys = QApplication::focusWidget();
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys, box->defaultButton())
        << keys->metaObject()->className() << " " << keys->accessibleName().toStdString();
    EXPECT_EQ(box->defaultButton()->text(), "Install");

    QAction* quit = app.action(QStringLiteral("quit"));
    ASSERT_NE(quit, nullptr);
    // Counted: quitting for real would end the test's own loop.
    QObject::disconnect(quit, &QAction::triggered, qApp, nullptr);
    QSignalSpy quits(quit, &QAction::triggered);
    QTest::keyClick(keys, Qt::Key_Q, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_EQ(quits.count(), 1) << "Ctrl+Q while the question is open";
    ASSERT_TRUE(box && box->isVisible());

    auto buttons = app.mainViewController()->emptyState()->buttons(0);
    ASSERT_FALSE(buttons.empty());
    ASSERT_EQ(buttons.front()->text(), "Install");
    buttons.front()->click();
    ASSERT_TRUE(qttest::waitUntil([&] {
        std::ifstream in(helperLog);
        return std::string(std::istreambuf_iterator<char>(in), {}) == "install-extension\n";
    }));
    EXPECT_TRUE(qttest::waitUntil([&] { return !box || !box->isVisible(); }))
        << "the question stayed open once answered by the step's button";
    EXPECT_EQ(app.installQuestion(), nullptr);
}

// A root launch whose activation requests wait in `held` until the test hands them to a root
// activator (no daemon, a helper that fails): the question comes when the test says.
struct HeldRootActivation {
    std::shared_ptr<ExtensionActivator> activator;
    std::vector<std::shared_ptr<ExtensionActivationRequest>> held;

    explicit HeldRootActivation(const std::filesystem::path& folder) {
        std::ofstream(folder / "helper") << "#!/bin/sh\nexit 1\n";
        ::chmod((folder / "helper").c_str(), 0755);
        activator = std::make_shared<ExtensionActivator>(rootActivatorOptions(folder));
    }
    AppDelegate::Options delegateOptions(const std::shared_ptr<Defaults>& defaults) {
        AppDelegate::Options options;
        options.defaults = defaults;
        ProxyController::Options proxy;
        proxy.submitActivation = [this](std::shared_ptr<ExtensionActivationRequest> request) {
            held.push_back(std::move(request));
        };
        options.proxy = ProxyController::make(std::move(proxy));
        options.probePort = 0;
        options.automationPort = 0;
        return options;
    }
    // Hands the requests held so far on: each asks once it has looked for a daemon.
    void release() {
        for (auto& request : held)
            activator->submitRequest(std::move(request));
        held.clear();
    }
};

// Makes `window` the active window, as a window manager does, and waits until it is. The
// activations queued before (a window's own showing) are taken first, as a window manager's come in
// order: taken later, they would make another window active behind the test's back.
bool activate(QWidget* window) {
    window->activateWindow();
    QCoreApplication::processEvents();
    QApplication::setActiveWindow(window);
    return qttest::waitUntil([&] { return QApplication::activeWindow() == window; });
}

// A main window just shown is activated a moment later: the root question waits until the main
// window itself is active, so that it does not lose the activation to it and take it back. While
// another window is active it is not asked: not at once, nor on another change of the proxy
// controller, nor when a third window is activated; once the main window is, it is.
TEST_F(AppDelegateTest, TheRootQuestionWaitsUntilTheMainWindowItselfIsActive) {
    HeldRootActivation root(folder);
    defaults->change({{"OnboardingCompleted", true}});
    delegate = std::make_unique<AppDelegate>(root.delegateOptions(defaults));
    delegate->finishLaunching(false);
    QMainWindow* main = delegate->window();
    ASSERT_TRUE(main && main->isVisible());
    ASSERT_TRUE(activate(main));
    ASSERT_TRUE(qttest::waitUntil([&] { return !root.held.empty(); }));
    QWidget other;
    other.setWindowTitle(QStringLiteral("Other"));
    other.show();
    ASSERT_TRUE(activate(&other));

    root.release();
    ASSERT_TRUE(qttest::waitUntil([&] { return delegate->proxy()->asksToInstall; }));
    // A wait of no time would end at the next turn of the event loop.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate->installQuestion(), nullptr) << "asked while another window is active";
    delegate->proxy()->notifyChange();
    EXPECT_EQ(delegate->installQuestion(), nullptr) << "asked on another change of the controller";
    QWidget third;
    third.setWindowTitle(QStringLiteral("Third"));
    third.show();
    ASSERT_TRUE(activate(&third));
    QCoreApplication::processEvents();
    EXPECT_EQ(delegate->installQuestion(), nullptr) << "asked as another window became active";

    ASSERT_TRUE(activate(main));
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return delegate->installQuestion() && delegate->installQuestion()->isVisible(); }));
    EXPECT_EQ(delegate->installQuestion()->parentWidget(), main);
    ASSERT_TRUE(qttest::answerMessageBox("Not Now"));
}

// Install Extension pressed by keys at a root launch whose question was declined: the button
// hides as the install starts, the keys pass the next control in the window, and the question
// comes once the activator has looked for a daemon, here well after the focus settled. A reader
// hears the question's Install alone, not the control the keys passed on the way.
TEST_F(AppDelegateTest, InstallExtensionByKeysIsHeardOnTheQuestionsInstallAlone) {
    using State = ProxyController::ExtensionState;
    HeldRootActivation root(folder);
    defaults->change({{"OnboardingCompleted", true}});
    delegate = std::make_unique<AppDelegate>(root.delegateOptions(defaults));
    delegate->finishLaunching(false);
    AppDelegate& app = *delegate;
    addDesktopAndSimulatorRules(app);
    ASSERT_TRUE(activate(app.window()));
    ASSERT_TRUE(qttest::waitUntil([&] { return !root.held.empty(); }));
    root.release();
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return app.installQuestion() && app.installQuestion()->isVisible(); }));
    ASSERT_TRUE(qttest::answerMessageBox("Not Now"));
    ASSERT_TRUE(qttest::waitUntil([&] { return app.proxy()->extensionState.is<State::Failed>(); }));
    MainViewController* view = app.mainViewController();
    view->selectRule(app.store().configuration().rules.front().id);
    QPushButton* install = view->installButton();
    ASSERT_TRUE(qttest::waitUntil([&] { return install->isVisible(); }));
    ASSERT_TRUE(activate(app.window()));
    install->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(qttest::waitUntil([] { return !holdsFocusReport(); }));

    qttest::FocusReportAudit reader;
    QTest::keyClick(install, Qt::Key_Space);
    ASSERT_FALSE(install->isVisible());
    ASSERT_EQ(root.held.size(), 1u);
    // The activator answers late: the focus has long been still by then.
    QElapsedTimer late;
    late.start();
    ASSERT_TRUE(qttest::waitUntil([&] { return late.elapsed() >= 60; }));
    root.release();
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return app.installQuestion() && app.installQuestion()->isVisible(); }));
    QMessageBox* box = app.installQuestion();
    ASSERT_TRUE(activate(box));
    ASSERT_TRUE(qttest::waitUntil([&] {
        return QApplication::focusWidget() == box->defaultButton() && !holdsFocusReport();
    }));
    EXPECT_EQ(reader.reports().join('\n').toStdString(), "role 0x2b QPushButton \"Install\"");
    ASSERT_TRUE(qttest::answerMessageBox("Not Now"));
}

TEST_F(AppDelegateTest, MenuBarHoldsTheTableInOrderWithCtrlShortcuts) {
    AppDelegate& app = launch();
    QMenuBar* bar = app.window()->menuBar();
    QStringList titles;
    for (QAction* menu : bar->actions())
        titles << qttest::plainTitle(menu->text());
    EXPECT_EQ(titles, QStringList({"Tardigon", "File", "Edit", "View", "Window", "Help"}));
    auto menu = [&](int i) { return bar->actions()[i]->menu(); };
    // Offscreen there is no tray: the status menu's items fill the "Tardigon" menu.
    EXPECT_EQ(describe(menu(0)).join("|").toStdString(),
              QStringList({"About Tardigon []", "---",
                           QString::fromStdString(app.statusMenu()->statusText()) + " []", "---",
                           "No apps yet []", "---", "Open Tardigon… []", "Add App… []",
                           "Request Inspector… []", "Mini Monitor []", "Automation []",
                           "Open at Login []", "---", "Check for Updates… []", "---",
                           "Quit Tardigon [Ctrl+Q]"})
                  .join("|")
                  .toStdString());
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
        // Offscreen there is no tray: a login launch shows the window, minimized.
        {"login launch", true, false, false, true, false, ActivationPolicy::accessory, "yes"},
        {"onboarded", false, true, false, true, false, ActivationPolicy::regular, "no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->set("OnboardingCompleted", c.onboardingCompleted);
        setActivationPolicy(c.atLogin ? ActivationPolicy::regular : ActivationPolicy::accessory);
        sink->events.clear();
        AppDelegate& app = launch(c.atLogin);
        EXPECT_EQ(app.window()->isVisible(), c.mainVisible);
        EXPECT_EQ(app.window()->isMinimized(), c.atLogin);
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

TEST_F(AppDelegateTest, MenuItemsFollowTheMainWindowAndRuleChangesReachIt) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    auto [desktop, simulator] = addDesktopAndSimulatorRules(app);

    MainViewController* main = app.mainViewController();
    ASSERT_NE(main, nullptr);
    app.showMainWindow();
    app.window()->activateWindow();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == app.window(); }));
    QMenuBar* bar = app.window()->menuBar();
    auto item = [&](int menu) {
        QMenu* m = bar->actions()[menu]->menu();
        emit m->aboutToShow();
        return m->actions()[0];
    };
    main->selectRule(desktop.id);
    EXPECT_FALSE(item(3)->isEnabled()); // Hide Details needs a simulator rule
    EXPECT_FALSE(item(1)->isEnabled()); // nothing to export
    main->selectRule(simulator.id);
    EXPECT_TRUE(item(3)->isEnabled());
    EXPECT_EQ(item(3)->text(), "Hide Details");
    item(3)->trigger();
    EXPECT_EQ(item(3)->text(), "Show Details");
    EXPECT_EQ(defaults->boolValue("ShowsRequestDetails"), false);

    // The rule store's changes reach the window: removing the selected rule leaves the steps.
    app.store().remove(simulator.id);
    app.store().remove(desktop.id);
    EXPECT_FALSE(main->selectedRule());
    EXPECT_TRUE(main->emptyState()->isVisible());
}

// The menu's items follow the window at all times, not only when a menu opens: their keys work
// exactly when the item would show enabled, whatever the rule, the search or the requests.
TEST_F(AppDelegateTest, MenuKeysFollowTheWindowWithoutOpeningAMenu) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    auto [desktop, simulator] = addDesktopAndSimulatorRules(app);
    MainViewController* main = app.mainViewController();
    ASSERT_NE(main, nullptr);
    std::vector<std::size_t> exports;
    main->onExportHAR = [&](const SharedRequests& requests, const std::string&, QWidget*) {
        exports.push_back(requests.size());
    };
    app.showMainWindow();
    app.window()->activateWindow();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == app.window(); }));
    QMenuBar* bar = app.window()->menuBar();
    QMenu* view = bar->actions()[3]->menu();
    QAction* details = view->actions()[0];
    QAction* exportItem = bar->actions()[1]->menu()->actions()[0];
    // The menu follows the window as soon as the events of the change have run.
    auto settle = [] { QCoreApplication::processEvents(); };
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        settle();
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : app.window(), key, modifiers);
    };

    // View opened and closed with a Mac app's rule, then a simulator rule selected.
    main->selectRule(desktop.id);
    emit view->aboutToShow();
    emit view->aboutToHide();
    settle();
    EXPECT_FALSE(details->isEnabled());
    main->selectRule(simulator.id);
    main->sidebar()->listView()->setFocus();
    settle();
    EXPECT_TRUE(details->isEnabled());
    press(Qt::Key_0, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(defaults->boolValue("ShowsRequestDetails"), false);
    settle();
    EXPECT_EQ(details->text(), "Show Details");
    press(Qt::Key_0, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(defaults->boolValue("ShowsRequestDetails"), true);

    // Export: enabled once a request is listed; disabled as the search hides every request.
    settle();
    EXPECT_FALSE(exportItem->isEnabled());
    RequestEvent request;
    request.id = "r1";
    request.bundleID = simulator.appIdentifier;
    request.method = "GET";
    request.url = "https://api.example.com/items";
    app.requestLog().record({request});
    // The log's news reaches the main window within a frame.
    EXPECT_TRUE(qttest::waitUntil([&] { return exportItem->isEnabled(); }));
    press(Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(exports, std::vector<std::size_t>{1});
    QLineEdit* search = main->editor()->connectionList()->searchField();
    search->setFocus();
    QTest::keyClicks(search, "nothing matches this");
    settle();
    EXPECT_FALSE(exportItem->isEnabled());
    main->editor()->connectionList()->tableView()->setFocus();
    press(Qt::Key_E, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(exports.size(), 1u);
}

// "Find in Body…" and "Find Next" from the keyboard reach the body shown in the request
// inspector: from the body itself while the main window shows (its menu holds the keys too),
// and from the request list while the inspector, which has no menu bar, is alone.
TEST_F(AppDelegateTest, FindInBodyKeysReachTheInspectorsBody) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    RequestEvent request;
    request.id = "r1";
    request.state = RequestEvent::State::finished;
    request.bundleID = "com.example.maps";
    request.method = "GET";
    request.url = "https://api.example.com/notes.txt";
    request.status = 200;
    request.startedAt = 1'700'000'000;
    request.duration = 0.1;
    request.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/plain"}};
    request.responseBody = base64Encode(std::string_view("alpha beta alpha gamma alpha delta"));
    app.requestLog().record({request});
    app.showMainWindow();
    app.openInspector(std::string("r1"));
    QWidget* inspector = app.requestInspector().window();
    inspector->activateWindow();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == inspector; }));
    RequestInspectorView* pane = app.requestInspector().inspector();
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return pane->contentKind() == RequestInspectorView::ContentKind::text; }));
    BodyTextView* body = pane->textView();
    auto findAndStep = [&](QWidget* from) {
        from->setFocus();
        QCoreApplication::processEvents();
        QTest::keyClick(from, Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
        if (!body->isFindBarVisible())
            return false;
        QTest::keyClicks(body->findField(), "alpha");
        QCoreApplication::processEvents();
        const int first = body->editor()->textCursor().selectionStart();
        QTest::keyClick(body->findField(), Qt::Key_G, Qt::ControlModifier);
        const bool stepped = body->editor()->textCursor().selectionStart() > first;
        body->findField()->clear();
        for (auto* done : body->findChildren<QToolButton*>())
            if (done->text() == "Done")
                done->click();
        return stepped;
    };
    EXPECT_TRUE(findAndStep(body->editor())) << "from the body, main window shown";
    ASSERT_FALSE(body->isFindBarVisible());
    app.window()->hide();
    inspector->activateWindow();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == inspector; }));
    EXPECT_TRUE(findAndStep(app.requestInspector().tableView())) << "from the list, alone";
}

TEST_F(AppDelegateTest, ClosingTheMainWindowKeepsItAndASecondLaunchBringsItBack) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    becomeRunningInstance();
    app.openInspector(std::nullopt);
    // Without a tray closing minimizes the window...
    EXPECT_FALSE(app.window()->close());
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_TRUE(app.window()->isMinimized());
    // ...and with one it closes, as availability is asked on each close.
    app.statusMenu()->trayAvailable = [] { return true; };
    ASSERT_TRUE(app.window()->close());
    EXPECT_EQ(activationPolicy(), ActivationPolicy::accessory);
    EXPECT_TRUE(app.requestInspector().window()->isVisible());
    EXPECT_TRUE(defaults->data("NSWindow Frame MainWindow").has_value());

    // A login launch finds the application running and shows nothing.
    ASSERT_TRUE(launchProgram({QStringLiteral("--at-login")}));
    qttest::waitUntil([] { return false; }, 300ms); // whatever it sent is handled by now
    EXPECT_FALSE(app.window()->isVisible());

    ASSERT_TRUE(launchProgram({}));
    EXPECT_TRUE(qttest::waitUntil([&] { return app.window()->isVisible(); }));
    EXPECT_EQ(activationPolicy(), ActivationPolicy::regular);
    EXPECT_TRUE(app.requestInspector().window()->isVisible());
}

// The button of the connection list titled `title`, or null.
QAbstractButton* listButton(MainViewController& main, const QString& title) {
    for (auto* button : main.editor()->connectionList()->findChildren<QAbstractButton*>())
        if (qttest::plainTitle(button->text()) == title)
            return button;
    return nullptr;
}

// Every way of showing a window brings it back when it was minimized, raised and active: under
// a window manager without a task bar a window left minimized is lost.
TEST_F(AppDelegateTest, ShowingAWindowAgainBringsItBackFromMinimized) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    auto [desktop, simulator] = addDesktopAndSimulatorRules(app);
    MainViewController& main = *app.mainViewController();
    main.selectRule(simulator.id);
    QWidget* inspector = app.requestInspector().window();
    QWidget* guide = app.automationGuide().window();
    struct Case {
        const char* name;
        QWidget* window;
        std::function<void()> show;
    } cases[] = {
        {"main window, Open Tardigon… of the status menu", app.window(),
         [&] {
             EXPECT_TRUE(qttest::clickMenuItem(app.window(), {"Tardigon", "Open Tardigon…"}));
         }},
        {"inspector, Request Inspector… of the status menu", inspector,
         [&] {
             EXPECT_TRUE(qttest::clickMenuItem(app.window(), {"Tardigon", "Request Inspector…"}));
         }},
        {"inspector, Request Inspector… of the Window menu", inspector,
         [&] {
             EXPECT_TRUE(qttest::clickMenuItem(app.window(), {"Window", "Request Inspector…"}));
         }},
        {"inspector, the connection list's Inspector button", inspector,
         [&] {
             QAbstractButton* button = listButton(main, QStringLiteral("Inspector"));
             ASSERT_NE(button, nullptr);
             button->click();
         }},
        {"guide, Automation Guide of the Window menu", guide,
         [&] {
             EXPECT_TRUE(qttest::clickMenuItem(app.window(), {"Window", "Automation Guide"}));
         }},
    };
    // The status menu's items act on the next turn of the event loop.
    auto shown = [](QWidget* window) {
        return qttest::waitUntil([&] { return window->isVisible() && !window->isMinimized(); }, 5s);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.show();
        ASSERT_TRUE(shown(c.window));
        c.window->showMinimized();
        ASSERT_TRUE(c.window->isMinimized());
        c.show();
        EXPECT_TRUE(shown(c.window));
        EXPECT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == c.window; }));
    }
}

// The link copies the preload line of the probe library that ships with the application,
// through the real windows' wiring, and says what to do with it and where the requests show: in
// a simulator rule's monitoring prompt, under a program's rule and in the empty Request
// Inspector.
TEST_F(AppDelegateTest, RunConfigurationLinkCopiesThePreloadLineOfTheShippedLibrary) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    auto [desktop, simulator] = addDesktopAndSimulatorRules(app);
    MainViewController& main = *app.mainViewController();
    app.showMainWindow();
    const std::pair<QString, std::function<QAbstractButton*()>> places[] = {
        {QStringLiteral("simulator-rule"),
         [&, id = simulator.id] {
             main.selectRule(id);
             return listButton(main, QStringLiteral("Or add it to your own run configuration…"));
         }},
        {QStringLiteral("program-rule"),
         [&, id = desktop.id] {
             main.selectRule(id);
             return listButton(main,
                               QStringLiteral("Add request monitoring to your run configuration…"));
         }},
        {QStringLiteral("inspector"),
         [&]() -> QAbstractButton* {
             app.openRequestInspector();
             return app.requestInspector().probeLink();
         }},
    };
    for (const auto& [place, find] : places)
        for (bool dark : {false, true}) {
            SCOPED_TRACE((place + (dark ? " dark" : " light")).toStdString());
            QAbstractButton* link = find();
            ASSERT_NE(link, nullptr);
            ASSERT_TRUE(qttest::waitUntil([&] { return link->isVisible(); }));
            qttest::setDarkMode(dark);
            QGuiApplication::clipboard()->setText(QStringLiteral("before"));
            auto alert = std::make_shared<ShownAlert>();
            answerAlertWhenShown(QStringLiteral("OK"), alert,
                                 place + (dark ? QStringLiteral("-copied-line-dark")
                                               : QStringLiteral("-copied-line-light")));
            QTest::mouseClick(link, Qt::LeftButton);
            ASSERT_TRUE(qttest::waitUntil([&] { return !alert->text.isEmpty(); }));
            const QString copied = qttest::clipboardText();
            ASSERT_TRUE(copied.startsWith(QStringLiteral("LD_PRELOAD=/"))) << copied.toStdString();
            const QString library = copied.mid(QStringLiteral("LD_PRELOAD=").size());
            EXPECT_TRUE(library.endsWith(QStringLiteral("/Tardigon/resources/ZRNetworkProbe.so")))
                << library.toStdString();
            EXPECT_TRUE(QFile::exists(library)) << library.toStdString();
            EXPECT_EQ(alert->text, QStringLiteral("Copied the environment variable"));
            EXPECT_TRUE(alert->informative.contains(library)) << alert->informative.toStdString();
            EXPECT_TRUE(
                alert->informative.contains(QStringLiteral("show in the Request Inspector")))
                << alert->informative.toStdString();
            EXPECT_TRUE(alert->textsShownPlain);
        }
    qttest::setDarkMode(false);
}

TEST_F(AppDelegateTest, ALinkFromASecondLaunchAsksForConsentAndTurnsOnTheAutomationEndpoint) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    becomeRunningInstance();
    EXPECT_EQ(app.automation().server(), nullptr); // automation is off

    auto alert = std::make_shared<ShownAlert>();
    answerAlertWhenShown(QStringLiteral("Turn On and Run"), alert, QStringLiteral("consent-alert"));
    ASSERT_TRUE(launchProgram({QStringLiteral("tardigon://status")}));
    ASSERT_TRUE(qttest::waitUntil([&] { return commandsRecorded() == 1; }, 60s));
    EXPECT_EQ(alert->text, QStringLiteral("Turn on automation?"));
    EXPECT_EQ(alert->informative,
              QStringLiteral("A link asked Tardigon to run “status”. Links, the tardigon command "
                             "and UI tests can only change throttling while Allow Automation is "
                             "on."));
    EXPECT_EQ(defaults->boolValue("AutomationEnabled"), true);

    // The same controller now serves the automation endpoint.
    AutomationServer* server = app.automation().server();
    ASSERT_NE(server, nullptr);
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {"-sS", "--max-time", "20", "-H", "X-Tardigon: cli",
                QStringLiteral("http://127.0.0.1:%1/status").arg(server->server().port())});
    ASSERT_TRUE(qttest::waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 30s));
    QByteArray body = curl.readAllStandardOutput();
    QJsonObject reply = QJsonDocument::fromJson(body).object();
    EXPECT_EQ(reply["ok"], true) << body.toStdString();
    // The readiness it reports is the delegate's account of the proxy controller.
    AutomationController::Readiness readiness = app.automationReadiness();
    QString proxy = readiness.state == AutomationController::Readiness::State::running ? "running"
                    : readiness.state == AutomationController::Readiness::State::starting
                        ? "starting"
                        : QString::fromStdString(readiness.reason);
    EXPECT_EQ(reply["proxy"].toString(), proxy) << body.toStdString();
    EXPECT_TRUE(reply["rules"].isArray()) << body.toStdString();
}

// The link that the guide's Links tab gives runs as written on this machine, handed over by a
// later launch of the program as the desktop's link handler does.
TEST_F(AppDelegateTest, TheGuidesExampleLinkRunsAsWritten) {
    defaults->set("OnboardingCompleted", true);
    defaults->set("AutomationEnabled", true);
    AppDelegate& app = launch();
    becomeRunningInstance();
    QString link;
    for (const guide::Item& item : guide::items(guide::Tab::links, ""))
        if (QString code = QString::fromStdString(item.text);
            item.kind == guide::ItemKind::code && code.startsWith(QStringLiteral("xdg-open \"")))
            link = code.section(QLatin1Char('"'), 1, 1);
    ASSERT_TRUE(link.startsWith(QStringLiteral("tardigon://"))) << link.toStdString();

    // Whatever it reports is answered; nothing may say that the app is unknown.
    QStringList reports;
    QTimer answering;
    answering.setInterval(10);
    QObject::connect(&answering, &QTimer::timeout, [&] {
        if (QMessageBox* box = qttest::visibleMessageBox()) {
            reports << box->text() + " " + box->informativeText();
            qttest::answerMessageBox(QStringLiteral("OK"));
        }
    });
    answering.start();
    ASSERT_TRUE(launchProgram({link}));
    ASSERT_TRUE(qttest::waitUntil([&] { return commandsRecorded() == 1; }, 60s));
    const AppRule* rule = nullptr;
    EXPECT_TRUE(qttest::waitUntil([&] {
        const auto& rules = app.store().configuration().rules;
        rule = rules.empty() ? nullptr : &rules.front();
        return rule != nullptr;
    })) << reports.join('\n').toStdString();
    if (rule) {
        EXPECT_EQ(rule->appIdentifier, "curl");
        const auto& presets = NetworkConditions::presets();
        auto edge = std::find_if(presets.begin(), presets.end(),
                                 [](const NetworkPreset& p) { return p.name == "Edge"; });
        ASSERT_NE(edge, presets.end());
        EXPECT_EQ(rule->profile.conditions(0), edge->conditions);
    }
    for (const QString& report : reports)
        EXPECT_FALSE(report.contains(QStringLiteral("Couldn't find"))) << report.toStdString();
    // The link chose how curl's network behaves: the getting-started steps, shown while no rule
    // is selected, no longer offer that step.
    EmptyStateView* steps = app.mainViewController()->emptyState();
    ASSERT_TRUE(steps->isVisible());
    EXPECT_TRUE(qttest::waitUntil(
        [&] { return steps->steps().size() == 3 && steps->steps()[2].state == StepState::done; }));
}

// "Check for Updates…" says where updates come from in a box wide enough for its title beside
// what a title bar puts next to it (an icon and three buttons take some 120 pixels).
TEST_F(AppDelegateTest, CheckForUpdatesBoxIsWideEnoughForItsTitle) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        qttest::setDarkMode(dark);
        int width = 0;
        int titleWidth = 0;
        QString informative;
        QTimer answering;
        answering.setInterval(10);
        QObject::connect(&answering, &QTimer::timeout, [&] {
            QMessageBox* box = qttest::visibleMessageBox();
            if (!box || width)
                return;
            width = box->width();
            QFont bold = box->font();
            bold.setBold(true);
            titleWidth = QFontMetrics(bold).horizontalAdvance(box->windowTitle());
            informative = box->informativeText();
            qttest::saveScreenshot(box, dark ? QStringLiteral("updates-dark")
                                             : QStringLiteral("updates-light"));
            qttest::answerMessageBox(QStringLiteral("OK"));
        });
        answering.start();
        EXPECT_TRUE(qttest::clickMenuItem(app.window(), {"Tardigon", "Check for Updates…"}));
        EXPECT_EQ(informative,
                  QStringLiteral("Updates of Tardigon come from your package manager."));
        EXPECT_GT(titleWidth, 0);
        EXPECT_GE(width, titleWidth + 120);
    }
    qttest::setDarkMode(false);
}

// Warnings Qt logs while one is alive.
class WarningLog {
public:
    WarningLog() {
        lines().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { lines() << text; });
    }
    ~WarningLog() { qInstallMessageHandler(previous_); }
    static QStringList& lines() {
        static QStringList all;
        return all;
    }

private:
    QtMessageHandler previous_;
};

// Installing the tool where pkexec finds no agent to ask for the password: the alert gives the
// command to run by hand in a field whose whole text Ctrl+C copies at once, through the app's own
// Edit keys; Ctrl+C on a button of the alert copies nothing and logs nothing.
TEST_F(AppDelegateTest, TheInstallCommandByHandIsCopiedWithCtrlC) {
    defaults->set("OnboardingCompleted", true);
    const std::filesystem::path bin = folder / "bin";
    std::filesystem::create_directories(bin);
    {
        QFile pkexec(QString::fromStdString((bin / "pkexec").string()));
        ASSERT_TRUE(pkexec.open(QIODevice::WriteOnly));
        pkexec.write("#!/bin/sh\ncat >/dev/null\necho 'Error executing command as another user: "
                     "No authentication agent found.' >&2\nexit 127\n");
        pkexec.close();
        pkexec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // Run as root, the application would run the helper itself and install the tool for real.
    ::setenv("TARDIGON_INSTALL_THROUGH_PKEXEC", "1", 1);
    AppDelegate& app = launch();
    app.showMainWindow();
    EXPECT_TRUE(qttest::clickMenuItem(app.window(),
                                      {"Tardigon", "Automation", "Install Command Line Tool…"}));
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("TARDIGON_INSTALL_THROUGH_PKEXEC");
    QMessageBox* box = qttest::visibleMessageBox();
    box->activateWindow();
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == box; }));
    QCoreApplication::processEvents();
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr) << "the command has the focus";
    const QString command = field->text();
    EXPECT_TRUE(command.contains("tardigon-privileged-helper install-tool < "))
        << command.toStdString();
    EXPECT_FALSE(box->informativeText().contains(command));

    WarningLog warnings;
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(qttest::clipboardText(), command);
    QAbstractButton* ok = box->buttons().value(0);
    ASSERT_NE(ok, nullptr);
    ok->setFocus();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::keyClick(ok, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(qttest::clipboardText(), QStringLiteral("before"));
    EXPECT_EQ(WarningLog::lines().join("\n").toStdString(), "");
    // Return in the field still answers the alert.
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() == nullptr; }));
}

TEST_F(AppDelegateTest, ClosingOnboardingShowsTheMainWindowAndRecordsCompletion) {
    AppDelegate& app = launch();
    ASSERT_NE(app.onboarding(), nullptr);
    app.onboarding()->window()->close();
    EXPECT_EQ(app.onboarding(), nullptr);
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_EQ(Defaults::standard()->boolValue("OnboardingCompleted"), true);
}

// Ctrl+Q quits from each window that shows without the main window's menu bar: onboarding on a
// first launch, and the inspector and the guide once the main window is closed.
TEST_F(AppDelegateTest, CtrlQQuitsFromEveryWindowWithoutTheMenuBar) {
    defaults->set("OnboardingCompleted", false);
    AppDelegate& app = launch();
    ASSERT_NE(app.onboarding(), nullptr);
    ASSERT_FALSE(app.window()->isVisible());
    QAction* quit = app.action(QStringLiteral("quit"));
    ASSERT_NE(quit, nullptr);
    // The count is what matters here: quitting for real would end the test's own loop.
    QObject::disconnect(quit, &QAction::triggered, qApp, nullptr);
    QSignalSpy quits(quit, &QAction::triggered);
    auto pressIn = [&](QWidget* window) {
        window->activateWindow();
        QApplication::setActiveWindow(window);
        EXPECT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus && focus->window() == window ? focus : window, Qt::Key_Q,
                        Qt::ControlModifier);
        QCoreApplication::processEvents();
    };

    pressIn(app.onboarding()->window());
    EXPECT_EQ(quits.count(), 1) << "onboarding";
    ASSERT_NE(app.onboarding(), nullptr) << "Ctrl+Q ran onboarding's own close handling";

    app.onboarding()->window()->close();
    ASSERT_TRUE(app.window()->isVisible());
    // With a tray, closing the main window hides it and its menu bar.
    app.statusMenu()->trayAvailable = [] { return true; };
    app.window()->close();
    ASSERT_FALSE(app.window()->isVisible());
    app.openInspector(std::nullopt);
    pressIn(app.requestInspector().window());
    EXPECT_EQ(quits.count(), 2) << "the inspector alone";
    app.requestInspector().window()->close();
    app.openAutomationGuide();
    pressIn(app.automationGuide().window());
    EXPECT_EQ(quits.count(), 3) << "the guide alone";
}

// "Set Up Later" reached and pressed by keys: the main window that follows shows its focus
// (on the first step's button while nothing is installed) without waiting for a Tab.
TEST_F(AppDelegateTest, SetUpLaterByKeysLeavesTheMainWindowsFocusShown) {
    AppDelegate& app = launch();
    ASSERT_NE(app.onboarding(), nullptr);
    QWidget* onboarding = app.onboarding()->window();
    QPushButton* skip = app.onboarding()->skipButton();
    onboarding->activateWindow();
    QApplication::setActiveWindow(onboarding);
    for (int i = 0; i < 10 && QApplication::focusWidget() != skip; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : onboarding,
                        Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), skip);
    QTest::keyClick(skip, Qt::Key_Space);
    ASSERT_EQ(app.onboarding(), nullptr);
    ASSERT_TRUE(app.window()->isVisible());
    EXPECT_TRUE(app.window()->testAttribute(Qt::WA_KeyboardFocusChange));
    app.window()->activateWindow();
    QApplication::setActiveWindow(app.window());
    ASSERT_TRUE(qttest::waitUntil([&] { return app.window()->focusWidget() != nullptr; }));
    qttest::saveScreenshot(app.window(), "focus-after-set-up-later-light");
    qttest::setDarkMode(true);
    QTest::qWait(50);
    qttest::saveScreenshot(app.window(), "focus-after-set-up-later-dark");
    qttest::setDarkMode(false);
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

// Every rule change reaches the proxy controller: one made in this process, and one that
// another process wrote into the preferences file.
TEST_F(AppDelegateTest, RuleChangesReachTheProxyController) {
    AppDelegate& app = launch(true);
    ProxyController& proxy = *app.proxy();
    ASSERT_FALSE(proxy.isNeeded);
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = rule.displayName = "curl";
    rule.isEnabled = true;
    rule.profile = ThrottleProfile::defaultProfile();
    app.store().add(rule);
    EXPECT_TRUE(proxy.isNeeded);
    rule.isEnabled = false;
    app.store().update(rule);
    EXPECT_FALSE(proxy.isNeeded);

    // Another instance turns the rule on again: the file changes under this process.
    ASSERT_EQ(defaults->flush(), std::nullopt);
    rule.isEnabled = true;
    ThrottleConfiguration configuration;
    configuration.rules.push_back(rule);
    {
        Defaults other("com.orvendal.Tardigon", folder);
        std::string text = encodeText(configuration);
        ASSERT_TRUE(other.set(RuleStore::configurationKey, Bytes(text.begin(), text.end())));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return proxy.isNeeded; }, 20000));
    EXPECT_TRUE(app.store().configuration().rules.at(0).isEnabled);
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

    // A command that the controller refuses: its text, under the command's name.
    auto failed = std::make_shared<ShownAlert>();
    answerAlertWhenShown(QStringLiteral("OK"), failed);
    app.runURLCommands({QStringLiteral("tardigon://stop?app=com.example.Nothing")});
    ASSERT_TRUE(qttest::waitUntil([&] { return !failed->text.isEmpty(); }));
    EXPECT_EQ(failed->text, QStringLiteral("Couldn't run stop"));
    EXPECT_EQ(failed->informative,
              QStringLiteral("There's no rule for Nothing. Create one with “set”."));
    EXPECT_EQ(commands(), 3); // recorded before it ran
}

// Any web page can hand over a link: its command, and the error texts that repeat what it named,
// are shown as their characters, through the real program's link handling.
TEST_F(AppDelegateTest, LinkAlertsShowMarkupAsItsCharacters) {
    defaults->set("OnboardingCompleted", true);
    AppDelegate& app = launch();
    becomeRunningInstance();
    qttest::MarkupBait bait;

    auto unknown = std::make_shared<ShownAlert>();
    answerAlertWhenShown(QStringLiteral("OK"), unknown, QStringLiteral("markup-link"));
    const QString link =
        QStringLiteral("tardigon:") + QString::fromLatin1(QUrl::toPercentEncoding(bait.markup()));
    ASSERT_TRUE(launchProgram({link}));
    ASSERT_TRUE(qttest::waitUntil([&] { return !unknown->text.isEmpty(); }, 60s));
    EXPECT_EQ(unknown->text.toStdString(), "Couldn't run " + link.toStdString());
    // Commands are read in lower case.
    EXPECT_TRUE(unknown->informative.startsWith(QStringLiteral("Unknown command “") +
                                                bait.markup().toLower() + QStringLiteral("”")))
        << unknown->informative.toStdString();
    EXPECT_TRUE(unknown->textsShownPlain);
    EXPECT_EQ(unknown->markupLabels, std::vector<std::string>());

    // A command that runs and fails on what the link named.
    defaults->set("AutomationEnabled", true);
    app.automation().updateServer();
    auto refused = std::make_shared<ShownAlert>();
    answerAlertWhenShown(QStringLiteral("OK"), refused);
    const QString name = QStringLiteral("<h1>Phone</h1>") + qttest::MarkupBait::entities();
    app.runURLCommands({QStringLiteral("tardigon://stop?app=") +
                        QString::fromLatin1(QUrl::toPercentEncoding(name))});
    ASSERT_TRUE(qttest::waitUntil([&] { return !refused->text.isEmpty(); }));
    EXPECT_EQ(refused->text.toStdString(), "Couldn't run stop");
    EXPECT_EQ(refused->informative.toStdString(), "Couldn't find an app named “" +
                                                      name.toStdString() +
                                                      "”. Use its bundle identifier instead.");
    EXPECT_TRUE(refused->textsShownPlain);
    EXPECT_EQ(refused->markupLabels, std::vector<std::string>());
    EXPECT_FALSE(bait.pictureOpened());
}

// A daemon that starts after the launch (by hand, or by systemd) is found without a click: the
// launch's activation failed (the password prompt dismissed), and the watch the launch started
// takes the daemon as it is, with no second password prompt.
TEST_F(AppDelegateTest, ADaemonStartedAfterLaunchIsFoundWithoutAClick) {
    const auto pkexecLog = folder / "pkexec.log";
    std::ofstream(folder / "pkexec")
        << "#!/bin/sh\necho \"$*\" >> '" << pkexecLog.string() << "'\nexit 126\n";
    ::chmod((folder / "pkexec").c_str(), 0755);
    auto pkexecRuns = [&] {
        std::ifstream in(pkexecLog);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    };
    const std::string socketPath = (folder / "control.sock").string();
    ExtensionActivator::Options activatorOptions;
    activatorOptions.isRoot = [] { return false; };
    activatorOptions.socketPath = socketPath;
    activatorOptions.helperPath = (folder / "pkexec").string();
    activatorOptions.pkexec = (folder / "pkexec").string();
    activatorOptions.version = "1.0.0";
    activatorOptions.statusDeadline = 1s;
    auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
    defaults->change({{"OnboardingCompleted", true}});
    AppDelegate::Options options;
    options.defaults = defaults;
    options.probePort = 0;
    options.automationPort = 0;
    ProxyController::Options proxy;
    ControlClient::Options client;
    client.socketPath = socketPath;
    proxy.client = ControlClient::make(client);
    proxy.submitActivation = [activator](std::shared_ptr<ExtensionActivationRequest> request) {
        activator->submitRequest(std::move(request));
    };
    proxy.lookForDaemon = [activator] { return activator->look(); };
    proxy.watchInterval = 100ms;
    options.proxy = ProxyController::make(std::move(proxy));
    delegate = std::make_unique<AppDelegate>(options);
    delegate->finishLaunching(false);
    using State = ProxyController::ExtensionState;
    ASSERT_TRUE(
        qttest::waitUntil([&] { return delegate->proxy()->extensionState.is<State::Failed>(); }));
    ASSERT_EQ(pkexecRuns(), 1);

    // A daemon that answers each request with its status, on connections it keeps.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::atomic<bool> stopping{false};
    std::thread daemon([&] {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        while (!stopping) {
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
                fds.push_back({::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buffer[4096];
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                std::string_view lines(buffer, static_cast<std::size_t>(n));
                for (std::size_t at = 0, end; (end = lines.find('\n', at)) != lines.npos;
                     at = end + 1) {
                    Json request = Json::parse(lines.substr(at, end - at));
                    std::string answer = Json{{"id", request["id"]},
                                              {"status", "disconnected"},
                                              {"version", "1.0.0"}}
                                             .dump() +
                                         "\n";
                    (void)!::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                }
            }
            std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
            for (auto& p : fds)
                p.revents = 0;
        }
        for (auto& p : fds)
            ::close(p.fd);
    });
    EXPECT_TRUE(
        qttest::waitUntil([&] { return delegate->proxy()->extensionState.is<State::Ready>(); }));
    EXPECT_EQ(pkexecRuns(), 1);
    delegate.reset();
    stopping = true;
    daemon.join();
}
// The root question and the onboarding's Allow page say what the install does where systemd
// runs, or does not, as the proxy controller found it: not at every boot where it does not.
TEST_F(AppDelegateTest, TheRootQuestionAndTheAllowPageTakeWhetherSystemdRunsFromTheController) {
    for (bool systemd : {false, true}) {
        SCOPED_TRACE(systemd ? "systemd" : "no systemd");
        const std::string systemdFolder = (folder / (systemd ? "" : "no-systemd")).string();
        auto adjust = [&](ProxyController::Options& options) {
            options.systemdFolder = systemdFolder;
        };
        ExtensionActivator::Options activatorOptions;
        activatorOptions.isRoot = [] { return true; };
        activatorOptions.socketPath = (folder / "control.sock").string();
        activatorOptions.helperPath = (folder / "no-helper").string();
        activatorOptions.pkexec = (folder / "no-pkexec").string();
        activatorOptions.statusDeadline = 300ms;
        defaults->change({{"OnboardingCompleted", true}});
        auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
        AppDelegate& app = launch(false, activator, adjust);
        ASSERT_EQ(app.proxy()->systemdRuns, systemd);
        ASSERT_TRUE(qttest::waitUntil(
            [&] { return app.installQuestion() && app.installQuestion()->isVisible(); }));
        const QString question = app.installQuestion()->text();
        EXPECT_EQ(question.contains("every boot"), systemd) << question.toStdString();
        EXPECT_EQ(question.contains("without systemd"), !systemd) << question.toStdString();
        ASSERT_TRUE(qttest::answerMessageBox("Not Now"));
        delegate.reset();

        // A first launch: onboarding, whose Allow page lists the steps.
        defaults->change({{"OnboardingCompleted", false}});
        AppDelegate& first = launch(false, nullptr, adjust);
        ASSERT_NE(first.onboarding(), nullptr);
        // As root, where the steps say what the install does.
        first.onboarding()->setInstallCommandContext("/opt/tardigon/tardigon-privileged-helper",
                                                     true);
        QString steps;
        for (QLabel* label : first.onboarding()->window()->findChildren<QLabel*>())
            if (label->text().contains("Click Allow"))
                steps = label->text();
        ASSERT_FALSE(steps.isEmpty());
        EXPECT_EQ(steps.contains("every boot"), systemd) << steps.toStdString();
        EXPECT_EQ(steps.contains("without systemd"), !systemd) << steps.toStdString();
        delegate.reset();
    }
}

// A launch that finds a daemon serving another user asks for no password and runs no install:
// the window says the extension runs for another user, with the command for this one and the
// Install button; only a click on it asks.
TEST_F(AppDelegateTest, ALaunchBesideAnotherUsersDaemonAsksNothingUntilAClick) {
    const std::string socketPath = (folder / "control.sock").string();
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    // Another user's daemon, as its status says.
    std::atomic<bool> stopping{false};
    std::thread daemon([&] {
        while (!stopping) {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 20) != 1)
                continue;
            int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char buffer[512];
            ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n > 0) {
                Json request = Json::parse(std::string(buffer, static_cast<std::size_t>(n)));
                const std::string answer = Json{{"id", request["id"]},
                                                {"status", "disconnected"},
                                                {"version", "1.0.0"},
                                                {"servedUid", getuid() + 1}}
                                               .dump() +
                                           "\n";
                (void)!send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            close(peer);
        }
    });
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{[&] {
        stopping = true;
        daemon.join();
        close(listener);
    }};
    const auto pkexecLog = folder / "pkexec.log";
    std::ofstream(folder / "pkexec")
        << "#!/bin/sh\necho \"$*\" >> '" << pkexecLog.string() << "'\nexit 126\n";
    ::chmod((folder / "pkexec").c_str(), 0755);
    auto pkexecRuns = [&] {
        std::ifstream in(pkexecLog);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    };
    ExtensionActivator::Options activatorOptions;
    activatorOptions.isRoot = [] { return false; };
    activatorOptions.socketPath = socketPath;
    activatorOptions.helperPath = (folder / "pkexec").string(); // never run but by pkexec
    activatorOptions.pkexec = (folder / "pkexec").string();
    activatorOptions.version = "1.0.0";
    activatorOptions.statusDeadline = 1s;
    activatorOptions.answerWait = 200ms;
    defaults->change({{"OnboardingCompleted", true}});
    auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
    using State = ProxyController::ExtensionState;
    AppDelegate& app = launch(false, activator, [&](ProxyController::Options& options) {
        options.client = ControlClient::make(ControlClient::Options{socketPath});
        options.lookForDaemon = [activator] { return activator->look(); };
        options.watchInterval = 50ms;
    });
    bool asked = false;
    auto watch = NotificationCenter::defaultCenter().addObserver(
        std::string(ProxyController::didChangeNotification), app.proxy().get(),
        [&](const Notification&) {
            asked = asked || app.proxy()->extensionState.is<State::NeedsApproval>();
        });
    ASSERT_TRUE(qttest::waitUntil([&] { return app.proxy()->extensionState.is<State::Failed>(); }));
    QTest::qWait(500); // the watch looks meanwhile
    EXPECT_EQ(app.proxy()->extensionState,
              (State{State::Failed{std::string(ProxyController::servesAnotherUserText)}}));
    EXPECT_FALSE(asked);
    EXPECT_EQ(pkexecRuns(), 0) << "a launch asked for a password";
    MainViewController* view = app.mainViewController();
    ASSERT_NE(view, nullptr);
    view->setInstallCommandContext("/opt/tardigon/tardigon-privileged-helper", false);
    view->updateStatus();
    const ExtensionStatus& status = view->status();
    EXPECT_TRUE(status.showsInstall);
    EXPECT_NE(status.notice.value_or("").find(ProxyController::servesAnotherUserText),
              std::string::npos);
    EXPECT_NE(status.command.find("install-extension --user " + std::to_string(getuid())),
              std::string::npos)
        << status.command;

    view->installExtension(); // the click
    ASSERT_TRUE(qttest::waitUntil([&] { return pkexecRuns() == 1; }));
    NotificationCenter::defaultCenter().removeObserver(watch);
    ASSERT_TRUE(qttest::waitUntil([&] { return app.proxy()->extensionState.is<State::Failed>(); }));
    EXPECT_EQ(pkexecRuns(), 1);
    delegate.reset();
}
} // namespace
} // namespace tardigon
