#include "core/analytics/Analytics.h"
#include "core/proxy/ProxyController.h"
#include "platform/ControlClient.h"
#include "platform/Defaults.h"
#include "platform/ExtensionActivator.h"
#include "ui/common/SafeText.h"
#include "ui/common/Spinner.h"
#include "ui/common/Theme.h"
#include "ui/onboarding/OnboardingIllustrations.h"
#include "ui/onboarding/OnboardingWindowController.h"

#include "qt/AccessibilityAudit.h"
#include "qt/ManualMainQueue.h"
#include "qt/QtTestHarness.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace tardigon {
namespace {

namespace fs = std::filesystem;
using Page = OnboardingWindowController::Page;
using State = ProxyController::ExtensionState;

struct RecordingSink : AnalyticsSink {
    std::vector<std::pair<std::string, Properties>> events;
    void capture(const std::string& event, const Properties& properties) override {
        events.emplace_back(event, properties);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& [event, properties] : events) {
            std::string line = event;
            for (const auto& [key, value] : properties)
                line += " " + key + "=" + value;
            out.push_back(line);
        }
        return out;
    }
};

class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue = qttest::ManualMainQueue::install();
        Analytics::startWith(sink);
        Defaults::standard()->remove("OnboardingCompleted");
        dir = fs::path(mkdtemp((fs::temp_directory_path() / "onboarding-XXXXXX").string().data()));
        // A control socket nobody answers: saving the configuration fails quickly.
        ControlClient::Options client;
        client.socketPath = (dir / "none.sock").string();
        client.requestDeadline = std::chrono::milliseconds(300);
        ProxyController::Options options;
        options.client = ControlClient::make(client);
        options.submitActivation = [this](std::shared_ptr<ExtensionActivationRequest> request) {
            submitted.push_back(std::move(request));
        };
        proxy = ProxyController::make(options);
    }
    void TearDown() override {
        controller.reset();
        proxy.reset();
        queue->pump();
        Analytics::reset();
        MainQueue::setBackend(nullptr);
        qttest::setDarkMode(false);
        fs::remove_all(dir);
    }
    void open() {
        controller = std::make_unique<OnboardingWindowController>(proxy);
        // The tests play a user (they run as root) unless they say otherwise.
        controller->setInstallCommandContext(ExtensionActivator::shippedHelperPath().value_or(""),
                                             false);
        controller->onFinish = [this] { calls.push_back("finish"); };
        controller->onChooseFirstApp = [this] { calls.push_back("firstApp"); };
        controller->onSetUpAgents = [this] { calls.push_back("agents"); };
        controller->window()->show();
        queue->pump();
    }
    void setState(State state, bool configured = false) {
        proxy->extensionState = std::move(state);
        proxy->hasConfiguration = configured;
        proxy->notifyChange();
        queue->pump();
    }
    bool visible(QWidget* widget) const { return widget->isVisibleTo(controller->window()); }

    std::shared_ptr<qttest::ManualMainQueue> queue;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<ProxyController> proxy;
    std::vector<std::shared_ptr<ExtensionActivationRequest>> submitted;
    std::unique_ptr<OnboardingWindowController> controller;
    std::vector<std::string> calls;
    fs::path dir;
};

TEST_F(OnboardingTest, PagesMoveForwardAndRecordEachOnce) {
    open();
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"Onboarding.page page=welcome"});
    // Changes while the welcome page shows change nothing.
    setState({State::Ready{}}, true);
    EXPECT_EQ(controller->page(), Page::welcome);
    EXPECT_EQ(sink->events.size(), 1u);

    controller->goToAllow();
    EXPECT_EQ(controller->statusLabel()->text(), "Allowed. You're ready to go.");
    for (int i = 0; i < 5; ++i)
        setState({State::Ready{}}, true);
    queue->advance(1.1);
    EXPECT_EQ(controller->page(), Page::allow);
    queue->advance(0.2);
    EXPECT_EQ(controller->page(), Page::done);
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                                 "Onboarding.page page=welcome", "Onboarding.page page=allow",
                                 "Onboarding.extensionAllowed", "Onboarding.page page=done"}));
    // The cross-fade ends 0.2 s later with only the done page left.
    EXPECT_TRUE(controller->pageView(Page::allow)->isVisible());
    queue->advance(0.2);
    EXPECT_FALSE(controller->pageView(Page::allow)->isVisible());
    EXPECT_FALSE(controller->pageView(Page::welcome)->isVisible());
    EXPECT_TRUE(controller->pageView(Page::done)->isVisible());
    EXPECT_FALSE(visible(controller->skipButton()));
    setState({State::Failed{"late"}});
    EXPECT_EQ(controller->page(), Page::done);
}

// The pages tell a Linux user about this computer, never about a Mac.
TEST_F(OnboardingTest, PagesSpeakOfThisComputer) {
    open();
    QStringList texts;
    for (Page page : onboarding::allPages)
        for (QLabel* label : controller->pageView(page)->findChildren<QLabel*>())
            texts << label->text();
    const QString all = texts.join(QLatin1Char('\n'));
    EXPECT_FALSE(all.contains(QStringLiteral("your Mac"))) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("this Mac"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("everything else on this computer stays fast")));
    EXPECT_TRUE(all.contains(QStringLiteral("your traffic never leaves this computer")));
}

// The allow page through a whole activation: asking, the password prompt, ready, the
// configuration failing (the daemon does not answer), trying again.
TEST_F(OnboardingTest, AllowPageFollowsTheExtension) {
    open();
    controller->goToAllow();
    queue->advance(0.3);
    EXPECT_TRUE(visible(controller->allowButton()));
    EXPECT_EQ(controller->allowButton()->text(), "Allow Network Extension…");
    EXPECT_EQ(controller->statusLabel()->text(), "");
    EXPECT_EQ(controller->defaultButton(), controller->allowButton());

    controller->allowButton()->click();
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(controller->statusLabel()->text(), "Asking the system…");
    // The pressed button stays, named, while the system asks, and a second press asks nothing.
    EXPECT_TRUE(visible(controller->allowButton()));
    EXPECT_EQ(controller->allowButton()->text(), "Allow Network Extension…");
    EXPECT_TRUE(controller->statusSpinner()->isRunning());
    controller->allowButton()->click();
    EXPECT_EQ(submitted.size(), 1u);

    setState({State::NeedsApproval{}});
    EXPECT_EQ(controller->statusLabel()->text(),
              "Waiting for your password to install Tardigon Proxy…");
    EXPECT_FALSE(visible(controller->settingsButton()));
    EXPECT_EQ(controller->defaultButton(), nullptr);

    // Checked before the queue runs: the save's failure may come back at once.
    proxy->extensionState = {State::Ready{}};
    proxy->notifyChange();
    EXPECT_EQ(controller->statusLabel()->text(),
              "Extension allowed. Now adding Tardigon's proxy configuration…");
    ASSERT_TRUE(queue->pumpUntil([&] { return controller->configurationError().has_value(); }));
    EXPECT_EQ(controller->statusLabel()->text().toStdString(), *controller->configurationError());
    EXPECT_TRUE(controller->statusLabel()->text().startsWith(
        "Tardigon needs to add its proxy configuration before any app can be watched. ("));
    EXPECT_EQ(controller->allowButton()->text(), "Try Again");
    EXPECT_EQ(controller->statusIcon()->symbol(), "exclamationmark.triangle.fill");
    EXPECT_EQ(controller->statusIcon()->tint(), SemanticColor::systemOrange);
    qttest::saveScreenshot(controller->window(), "configuration-error");

    // Further changes do not start a second install while the error stands.
    setState({State::Ready{}});
    EXPECT_TRUE(controller->configurationError().has_value());
    controller->allowButton()->click();
    EXPECT_EQ(submitted.size(), 2u);
    EXPECT_FALSE(controller->configurationError().has_value());
    EXPECT_EQ(controller->page(), Page::allow);
}

// A daemon found without a click (started by hand while the page waits) makes the extension ready
// on its own: the page goes on by itself to adding the proxy configuration, on the allow page and
// when the user gets there later. (Here no daemon takes the configuration, so the try ends in
// its error.)
TEST_F(OnboardingTest, AnExtensionFoundWithoutAClickGoesOnByItself) {
    for (bool readyFirst : {false, true}) {
        SCOPED_TRACE(readyFirst);
        proxy->extensionState = {State::Unknown{}};
        open();
        if (readyFirst)
            setState({State::Ready{}});
        controller->goToAllow();
        queue->advance(0.3);
        if (!readyFirst)
            setState({State::Ready{}});
        EXPECT_TRUE(submitted.empty());
        // The second time the proxy keeps the configuration the first one tried to add.
        ASSERT_TRUE(queue->pumpUntil([&] {
            return controller->configurationError().has_value() || proxy->hasConfiguration;
        }));
        controller.reset();
    }
}

// A failure that comes back at once still answers the click: the page shows the click's progress
// first, then the failure, also when it is the same failure as before. The command that does it
// by hand sits above the button row, clear of the steps, the status and the buttons.
TEST_F(OnboardingTest, AClickOnAllowAlwaysAnswersVisibly) {
    open();
    controller->setInstallCommandContext("/usr/libexec/tardigon/tardigon-privileged-helper", false);
    controller->goToAllow();
    queue->advance(0.3);
    const State noAgent{State::Failed{"Error getting authority: Error initializing authority: "
                                      "Could not connect: No such file or directory"}};
    for (int click = 1; click <= 2; ++click) {
        SCOPED_TRACE(click);
        controller->allowButton()->click();
        ASSERT_EQ(submitted.size(), static_cast<std::size_t>(click));
        setState(noAgent);
        EXPECT_EQ(controller->statusLabel()->text(), "Asking the system…");
        EXPECT_TRUE(controller->statusSpinner()->isRunning());
        EXPECT_TRUE(visible(controller->allowButton()));
        EXPECT_FALSE(visible(controller->commandField()));
        queue->advance(onboarding::installProgressMinimumMilliseconds / 1000.0);
        EXPECT_TRUE(controller->statusLabel()->text().startsWith(
            "No password prompt could be shown because no polkit authentication agent"));
        EXPECT_TRUE(visible(controller->allowButton()));
        EXPECT_EQ(controller->allowButton()->text(), "Try Again");
        ASSERT_TRUE(visible(controller->commandField()));
        EXPECT_EQ(
            controller->commandField()->command(),
            "sudo /usr/libexec/tardigon/tardigon-privileged-helper install-extension --user " +
                QString::number(getuid()));
    }
    // In the window, one below the other, none over another.
    auto area = [&](QWidget* widget) {
        return QRect(widget->mapTo(controller->window(), QPoint()), widget->size());
    };
    const QRect status = area(controller->statusLabel());
    const QRect detail = area(controller->statusDetailLabel());
    const QRect command = area(controller->commandField());
    const QRect allow = area(controller->allowButton());
    EXPECT_FALSE(visible(controller->stepsLabel()));
    EXPECT_LE(status.bottom(), detail.top());
    EXPECT_LE(detail.bottom(), command.top());
    EXPECT_LE(command.bottom(), allow.top());
    EXPECT_LE(allow.bottom(), area(controller->skipButton()).top());
    EXPECT_TRUE(controller->window()->rect().contains(command));
    // Tab reaches the field with the whole command selected, ready for Ctrl+C.
    QLineEdit* field = controller->commandField()->field();
    for (int i = 0; i < 8 && !field->hasFocus(); ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget()
                                                    : controller->window(),
                        Qt::Key_Tab);
    queue->pump();
    ASSERT_TRUE(field->hasFocus());
    EXPECT_EQ(field->selectedText(), field->text());

    // Success is never held back.
    controller->allowButton()->click();
    setState({State::Ready{}}, true);
    EXPECT_EQ(controller->statusLabel()->text(), "Allowed. You're ready to go.");
    EXPECT_FALSE(visible(controller->commandField()));
}

TEST_F(OnboardingTest, EveryWayOutCompletesOnboardingOnce) {
    struct Case {
        const char* name;
        std::function<void(OnboardingWindowController&)> leave;
        std::vector<std::string> events; // after the welcome page's
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"set up later",
         [](auto& c) { c.skipButton()->click(); },
         {"Onboarding.skipped page=welcome"},
         {"finish"}},
        {"close on allow",
         [](auto& c) {
             c.goToAllow();
             c.window()->close();
         },
         {"Onboarding.page page=allow", "Onboarding.skipped page=allow"},
         {"finish"}},
        {"first app",
         [](auto& c) { c.chooseFirstApp(); },
         {"Onboarding.finished next=firstApp"},
         {"finish", "firstApp"}},
        {"agents",
         [](auto& c) { c.agentsLink()->click(); },
         {"Onboarding.finished next=agents"},
         {"finish", "agents"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Defaults::standard()->remove("OnboardingCompleted");
        sink->events.clear();
        calls.clear();
        open();
        c.leave(*controller);
        queue->pump();
        // The window's own close after a button does not count as a second way out.
        controller->window()->close();
        auto events = sink->lines();
        events.erase(events.begin());
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(Defaults::standard()->boolValue("OnboardingCompleted"), true);
        EXPECT_FALSE(controller->window()->isVisible());
        controller.reset();
    }
}

// For a keyboard or screen-reader user: the focus starts on "Continue" (not on "Set Up Later",
// where Space would skip everything unseen), goes with each page to its main button, and the
// allow row's text, a failure too, is read with the button that has the focus.
TEST_F(OnboardingTest, TheFocusFollowsEachPagesMainButton) {
    open();
    QWidget* window = controller->window();
    EXPECT_EQ(window->focusWidget(), controller->continueButton());
    EXPECT_EQ(qttest::accessibilityFaults(window).join("\n").toStdString(), "");
    QTest::keyClick(controller->continueButton(), Qt::Key_Space);
    queue->advance(0.3);
    ASSERT_EQ(controller->page(), Page::allow);
    EXPECT_EQ(window->focusWidget(), controller->allowButton());

    controller->allowButton()->click();
    setState({State::Failed{"The password prompt was dismissed."}});
    queue->advance(1); // past the click's progress
    ASSERT_TRUE(visible(controller->allowButton()));
    EXPECT_EQ(window->focusWidget(), controller->allowButton());
    EXPECT_FALSE(controller->statusLabel()->text().isEmpty());
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(controller->allowButton())
                    ->text(QAccessible::Description)
                    .startsWith(controller->statusLabel()->text()));
    EXPECT_EQ(qttest::accessibilityFaults(window).join("\n").toStdString(), "");

    // Tabbed to, the flat "Set Up Later" shows that it has the focus.
    window->activateWindow();
    QApplication::setActiveWindow(window);
    controller->skipButton()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(controller->skipButton()->font().underline());
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        qttest::saveScreenshot(window,
                               dark ? "focus-set-up-later-dark" : "focus-set-up-later-light");
    }
}

TEST_F(OnboardingTest, ReturnPressesThePagesMainButton) {
    open();
    auto pressReturn = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(controller->window(), &press);
        queue->pump();
    };
    pressReturn();
    EXPECT_EQ(controller->page(), Page::allow);
    pressReturn();
    EXPECT_EQ(submitted.size(), 1u);
    setState({State::Ready{}}, true);
    queue->advance(1.5);
    ASSERT_EQ(controller->page(), Page::done);
    pressReturn();
    EXPECT_EQ(calls, (std::vector<std::string>{"finish", "firstApp"}));
}

// Return on "Allow Network Extension…" with a screen reader listening: the focus goes from the
// pressed button to the last page's, and no control of a page that is not shown is named on the
// way.
TEST_F(OnboardingTest, OnlyTheShownPagesControlsTakeTheFocus) {
    open();
    QWidget* window = controller->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    qttest::FocusReportAudit reader;
    ASSERT_TRUE(qttest::FocusReportAudit::isListening());
    auto pressReturn = [&] {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        queue->pump();
    };
    pressReturn();
    queue->advance(0.3);
    ASSERT_EQ(controller->page(), Page::allow);
    ASSERT_EQ(QApplication::focusWidget(), controller->allowButton());
    reader.clear();
    pressReturn();
    ASSERT_EQ(submitted.size(), 1u);
    setState({State::Ready{}}, true);
    queue->advance(1.5);
    ASSERT_EQ(controller->page(), Page::done);
    EXPECT_EQ(QApplication::focusWidget(), controller->firstAppButton());
    for (const QString& report : reader.reports())
        EXPECT_FALSE(report.contains(QStringLiteral("\"Continue\""))) << report.toStdString();
    EXPECT_TRUE(reader.faults().isEmpty()) << reader.faults().join('\n').toStdString();
}

// Return on "Allow Network Extension…" and then on "Try Again", with a screen reader listening:
// the button hides while the system asks for the password, and the reader never hears
// "Set Up Later", which the keys would pass on their way out of the hidden button. (The
// activation requests are only recorded here: no pkexec and no helper run.)
TEST_F(OnboardingTest, ReturnOnAllowAndTryAgainNeverAnnouncesSetUpLater) {
    open();
    QWidget* window = controller->window();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return QApplication::activeWindow() == window; }));
    qttest::FocusReportAudit reader;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    queue->advance(0.3);
    ASSERT_EQ(controller->page(), Page::allow);
    for (const char* pressed : {"Allow Network Extension…", "Try Again"}) {
        SCOPED_TRACE(pressed);
        ASSERT_EQ(QApplication::focusWidget(), controller->allowButton());
        ASSERT_EQ(controller->allowButton()->text().toStdString(), pressed);
        QTest::qWait(60);
        reader.clear();

        QTest::keyClick(controller->allowButton(), Qt::Key_Return);
        queue->pump();
        ASSERT_EQ(submitted.size(), pressed[0] == 'A' ? 1u : 2u);
        QTest::qWait(100); // the click's progress, as long as a reader needs to speak
        setState({State::NeedsApproval{}});
        QTest::qWait(100); // the password prompt
        setState({State::Failed{"The password prompt was dismissed."}});
        queue->advance(1); // past the click's progress
        QTest::qWait(100);
        EXPECT_EQ(QApplication::focusWidget(), controller->allowButton());
        EXPECT_EQ(controller->allowButton()->text(), "Try Again");
        for (const QString& report : reader.reports())
            EXPECT_FALSE(report.contains(QStringLiteral("\"Set Up Later\"")))
                << report.toStdString();
        EXPECT_EQ(reader.faults().join('\n').toStdString(), "");
    }
}

// The real activator with a fake pkexec and a fake helper: a dismissed prompt and a missing
// polkit agent both end in the warning row with "Try Again", the missing agent with the command
// that installs by hand. As root the helper runs without pkexec and without a password prompt
// (the click under the steps that say what it installs where is the answer: nothing more asks),
// and its failure is told in its own words.
TEST_F(OnboardingTest, RealActivatorFailuresOfferTryingAgain) {
    auto writeScript = [&](const std::string& name, const std::string& body) {
        std::ofstream(dir / name) << "#!/bin/sh\n" << body;
        chmod((dir / name).c_str(), 0755);
    };
    const std::string helper = (dir / "helper").string();
    const std::string byHand = std::string(onboarding::noPasswordPromptText) +
                               " Or install the extension by hand in a terminal:";
    struct Row {
        bool asRoot;
        std::string pkexec, helper;
        std::string message;
        std::string detail;  // empty: none shown
        std::string command; // empty: none shown
    };
    const Row rows[] = {
        {false, "exit 126\n", "exit 99\n",
         "The extension was not installed: the password prompt was dismissed.", "", ""},
        {false,
         "echo 'Error executing command as another user: No authentication agent found.' >&2\n"
         "exit 127\n",
         "exit 99\n", byHand,
         "pkexec said: Error executing command as another user: No authentication agent found.",
         "sudo " + helper + " install-extension --user " + std::to_string(getuid())},
        // pkexec with no polkit to reach, as in a session without a system bus.
        {false,
         "echo 'Error getting authority: Error initializing authority: Could not connect: No "
         "such file or directory' >&2\nexit 127\n",
         "exit 99\n", byHand,
         "pkexec said: Error getting authority: Error initializing authority: Could not connect: "
         "No such file or directory",
         "sudo " + helper + " install-extension --user " + std::to_string(getuid())},
        // Root: no pkexec run, and the helper's own failure as it said it.
        {true, "exit 99\n",
         "echo 'systemctl enable --now failed: Failed to connect to bus' >&2\nexit 1\n",
         "systemctl enable --now failed: Failed to connect to bus", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        fs::remove(dir / "pkexec.log");
        writeScript("pkexec", "echo \"$*\" >> '" + (dir / "pkexec.log").string() +
                                  "'\nsleep 0.2\n" + row.pkexec);
        writeScript("helper", "sleep 0.2\n" + row.helper);
        ExtensionActivator::Options options;
        options.isRoot = [asRoot = row.asRoot] { return asRoot; };
        options.socketPath = (dir / "control.sock").string();
        options.helperPath = (dir / "helper").string();
        options.pkexec = (dir / "pkexec").string();
        options.version = "1.0.0";
        options.statusDeadline = std::chrono::milliseconds(300);
        options.answerWait = std::chrono::milliseconds(300);
        auto activator = std::make_shared<ExtensionActivator>(options);
        ProxyController::Options proxyOptions;
        proxyOptions.client = ControlClient::make(ControlClient::Options{
            (dir / "control.sock").string(), std::chrono::milliseconds(300)});
        proxyOptions.submitActivation = [activator](auto request) {
            activator->submitRequest(std::move(request));
        };
        proxy = ProxyController::make(proxyOptions);
        open();
        // The window words its steps by the activator's own check: as root no password is asked,
        // and the steps say what Allow installs where instead.
        controller->setInstallCommandContext(helper, activator->installsAsRoot());
        EXPECT_EQ(controller->stepsLabel()->text().contains("enter your password"), !row.asRoot);
        EXPECT_EQ(controller->stepsLabel()->text().contains("/usr/libexec/tardigon"), row.asRoot);
        // Every text the status shows, read right after the window's own observer has set it:
        // the prompt's text lasts as long as the prompt, which a poll on a busy machine misses.
        QStringList shown;
        bool asked = false; // the application asked before installing
        auto recorder = NotificationCenter::defaultCenter().addObserver(
            std::string(ProxyController::didChangeNotification), proxy.get(),
            [&](const Notification&) {
                shown << controller->statusLabel()->text();
                asked = asked || proxy->asksToInstall;
            });
        controller->goToAllow();
        controller->allowButton()->click();
        bool ended = queue->pumpUntil([&] { return proxy->extensionState.is<State::Failed>(); });
        NotificationCenter::defaultCenter().removeObserver(recorder);
        ASSERT_TRUE(ended);
        queue->advance(1); // past the click's progress
        EXPECT_EQ(shown.contains("Waiting for your password to install Tardigon Proxy…"),
                  !row.asRoot)
            << shown.join(" | ").toStdString();
        EXPECT_EQ(fs::exists(dir / "pkexec.log"), !row.asRoot);
        // As root the click under the steps was the answer: the helper ran, nothing asked.
        EXPECT_FALSE(asked);
        EXPECT_TRUE(visible(controller->allowButton()));
        EXPECT_EQ(controller->allowButton()->text(), "Try Again");
        EXPECT_EQ(controller->statusLabel()->text().toStdString(), row.message);
        EXPECT_EQ(controller->statusDetailLabel()->text().toStdString(), row.detail);
        EXPECT_EQ(visible(controller->statusDetailLabel()), !row.detail.empty());
        EXPECT_EQ(controller->statusDetailLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(visible(controller->commandField()), !row.command.empty());
        EXPECT_EQ(controller->commandField()->command().toStdString(), row.command);
        if (!row.command.empty()) {
            // The command, whole, on the clipboard.
            QApplication::clipboard()->setText("before");
            controller->commandField()->copyButton()->click();
            EXPECT_EQ(qttest::clipboardText().toStdString(), row.command);
            qttest::saveScreenshot(controller->window(), "no-polkit-agent");
        }
        controller.reset();
    }
}

TEST(OnboardingIllustrations, SwitchDotsAndAccessibility) {
    OnSwitch toggle;
    toggle.resize(38, 22);
    EXPECT_EQ(toggle.knobRect(), QRectF(18, 2, 18, 18));

    PageDots dots;
    dots.resize(60, 10);
    dots.setCurrent(2);
    QImage image = dots.grab().toImage();
    auto pixel = [&](int index) {
        QPointF centre = dots.dotRect(index).center();
        return image.pixelColor(static_cast<int>(centre.x()), static_cast<int>(centre.y()));
    };
    // Only the right-hand dot is drawn in the label colour; the others are faint.
    EXPECT_LT(pixel(2).lightness(), 80);
    EXPECT_GT(pixel(0).lightness(), 200);
    EXPECT_GT(pixel(1).lightness(), 200);
    dots.setCurrent(5);
    image = dots.grab().toImage();
    EXPECT_GT(pixel(2).lightness(), 200);

    for (QWidget* widget : {static_cast<QWidget*>(&toggle), static_cast<QWidget*>(&dots)}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Graphic);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty());
    }
}

TEST(OnboardingIllustrations, AWrappingDetailMakesItsRowTaller) {
    FeatureRow shortRow("app.badge.checkmark", "Pick any app", "One line.");
    FeatureRow longRow("app.badge.checkmark", "Pick any app",
                       "A detail long enough to wrap over three lines at this narrow width, which "
                       "makes the row grow downwards.");
    EXPECT_GT(longRow.detailHeight(240), 2 * shortRow.detailHeight(240));
}

TEST_F(OnboardingTest, Screenshots) {
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QString mode = dark ? "dark" : "light";
        sink->events.clear();
        // From the start again: a ready extension would send the allow page on by itself.
        proxy->extensionState = {State::Unknown{}};
        proxy->hasConfiguration = false;
        open();
        qttest::saveScreenshot(controller->window(), "welcome-" + mode);
        controller->goToAllow();
        queue->advance(0.3);
        controller->setInstallCommandContext("/usr/libexec/tardigon/tardigon-privileged-helper",
                                             false);
        qttest::saveScreenshot(controller->window(), "allow-" + mode);
        controller->setInstallCommandContext("/usr/libexec/tardigon/tardigon-privileged-helper",
                                             true);
        controller->pageView(Page::allow)->layoutIfNeeded();
        // As root the steps say what goes where: all of it shows, clear of the buttons, with the
        // remove command whole in its field between its step and the next.
        const QRect steps = controller->stepsLabel()->geometry();
        EXPECT_GE(steps.height(), controller->stepsLabel()->heightForWidth(steps.width()));
        CommandField* remove = controller->removeCommandField();
        ASSERT_TRUE(remove->isVisible());
        EXPECT_EQ(remove->command(),
                  "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
        EXPECT_FALSE(controller->stepsLabel()->text().contains("remove-extension"));
        const QRect field = remove->geometry();
        const QRect tail = controller->stepsTailLabel()->geometry();
        EXPECT_GE(field.top(), steps.bottom());
        EXPECT_GE(tail.top(), field.bottom());
        EXPECT_GE(tail.height(), controller->stepsTailLabel()->heightForWidth(tail.width()));
        EXPECT_LT(tail.bottom(), controller->allowButton()->geometry().top());
        qttest::saveScreenshot(controller->window(), "allow-as-root-" + mode);
        controller->setInstallCommandContext("/usr/libexec/tardigon/tardigon-privileged-helper",
                                             false);
        controller->allowButton()->click();
        setState({State::NeedsApproval{}});
        qttest::saveScreenshot(controller->window(), "password-" + mode);
        setState({State::Failed{"The extension was not installed: the password prompt was "
                                "dismissed."}});
        queue->advance(1); // past the click's progress
        qttest::saveScreenshot(controller->window(), "failed-" + mode);
        controller->setInstallCommandContext("/usr/libexec/tardigon/tardigon-privileged-helper",
                                             false);
        setState({State::Failed{"Error getting authority: Error initializing authority: Could "
                                "not connect: No such file or directory"}});
        qttest::saveScreenshot(controller->window(), "no-polkit-agent-" + mode);
        setState({State::Ready{}}, true);
        qttest::saveScreenshot(controller->window(), "allowed-" + mode);
        queue->advance(1.5);
        ASSERT_EQ(controller->page(), Page::done);
        qttest::saveScreenshot(controller->window(), "done-" + mode);
        controller.reset();
    }
}

} // namespace
} // namespace tardigon
