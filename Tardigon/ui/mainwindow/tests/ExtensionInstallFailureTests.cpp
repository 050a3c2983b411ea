// A failed extension install in the main window: the getting-started step and the notice box
// explain a missing polkit agent and offer the command that installs by hand, and a click on
// "Install Extension" always shows that it was heard.

#include "ui/mainwindow/MainViewController.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include "core/http/RequestLog.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "core/store/tests/StoreTestSupport.h"
#include "platform/ControlClient.h"
#include "qt/QtLoopMainQueue.h"
#include "qt/QtTestHarness.h"
#include "ui/common/SafeText.h"
#include "ui/common/SectionBox.h"
#include "ui/common/StatusPill.h"
#include "ui/mainwindow/EmptyStateView.h"
#include "ui/mainwindow/tests/SilentDaemon.h"
#include "viewmodels/onboarding/OnboardingModel.h"

using namespace tardigon;
using namespace tardigon::testing;

namespace {

using State = ProxyController::ExtensionState;

constexpr const char* noPolkit = "Error getting authority: Error initializing authority: Could not "
                                 "connect: No such file or directory";
constexpr const char* helperPath = "/usr/libexec/tardigon/tardigon-privileged-helper";
const QString byHandCommand =
    QStringLiteral("sudo /usr/libexec/tardigon/tardigon-privileged-helper install-extension "
                   "--user ") +
    QString::number(getuid());

// Hands the controller's changes to the window, as the application delegate does.
struct ToWindow : ProxyControllerDelegate {
    MainViewController* view = nullptr;
    void proxyControllerDidChange(ProxyController& controller) override {
        if (view)
            view->proxyControllerDidChange(controller);
    }
};

struct InstallFailureWindowTest : ::testing::Test {
    TestDefaults d;
    FakeSimulator fake;
    TestMainQueue unused;
    std::shared_ptr<SimulatorCatalog> catalog;
    std::unique_ptr<RuleStore> store;
    std::unique_ptr<PresetStore> presets;
    RequestLog requestLog{[](std::string_view, const RequestLog&) {}};
    SilentDaemon daemon;
    std::shared_ptr<ProxyController> proxy;
    std::unique_ptr<MainViewController> view;
    std::shared_ptr<ToWindow> toWindow = std::make_shared<ToWindow>();
    int activations = 0;
    bool answerApproval = false; // pkexec shows its password prompt this time
    std::shared_ptr<ExtensionActivationRequest> lastRequest;

    static void SetUpTestSuite() {
        MainQueue::setBackend(std::make_shared<qttest::QtLoopMainQueue>());
    }
    static void TearDownTestSuite() { MainQueue::setBackend(nullptr); }
    void SetUp() override {
        auto services = fake.services(unused);
        services.mainQueue = [](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        };
        catalog = SimulatorCatalog::create(std::move(services));
        store = std::make_unique<RuleStore>(d.defaults);
        presets = std::make_unique<PresetStore>(d.defaults);
        daemon.start("installfailure");
        if (::testing::Test::HasFatalFailure())
            return;
        ProxyController::Options options;
        options.client = daemon.client;
        // pkexec without an agent answers at once, with the same words each time.
        options.submitActivation = [this](std::shared_ptr<ExtensionActivationRequest> request) {
            ++activations;
            lastRequest = request;
            if (answerApproval) {
                proxy->requestNeedsUserApproval(*request);
                return;
            }
            proxy->requestDidFailWithError(*request,
                                           PlatformError{"system-extension", 1, noPolkit});
        };
        proxy = ProxyController::make(std::move(options));
        proxy->delegate = toWindow;
    }
    void TearDown() override {
        toWindow->view = nullptr;
        view.reset();
        proxy.reset();
        daemon.stop();
        qttest::setDarkMode(false);
    }
    MainViewController& open() {
        view = std::make_unique<MainViewController>(*store, proxy, catalog, requestLog, *presets);
        toWindow->view = view.get();
        view->setInstallCommandContext(helperPath, false);
        view->resize(900, 620);
        view->show();
        view->layoutIfNeeded();
        return *view;
    }
    void failWithoutAgent() {
        proxy->extensionState = {State::Failed{noPolkit}};
        proxy->proxyStatus = VPNStatus::invalid;
        proxy->notifyChange();
        view->layoutIfNeeded();
    }
    AppRule addRule() {
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "org.example.curl";
        rule.displayName = "curl";
        store->add(rule);
        return rule;
    }
    static QRect areaIn(QWidget* widget, QWidget* ancestor) {
        return QRect(widget->mapTo(ancestor, QPoint()), widget->size());
    }
};

TEST_F(InstallFailureWindowTest, TheStepAndTheNoticeExplainAMissingAgentAndOfferTheCommand) {
    MainViewController& v = open();
    failWithoutAgent();
    const std::string explanation =
        std::string(onboarding::noPasswordPromptText) +
        " Or install the extension by hand in a terminal:\npkexec said: " + noPolkit;

    // No rule yet: the first getting-started step.
    ASSERT_TRUE(v.emptyState()->isVisible());
    QApplication::processEvents(); // the rows' own layout
    const auto& step = v.emptyState()->steps().at(0);
    EXPECT_EQ(step.detail.toStdString(), explanation);
    CommandField* field = v.emptyState()->commandField(0);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->command(), byHandCommand);
    EXPECT_TRUE(field->field()->isReadOnly());
    ASSERT_EQ(v.emptyState()->buttons(0).size(), 1u);
    QPushButton* tryAgain = v.emptyState()->buttons(0)[0];
    EXPECT_EQ(tryAgain->text(), "Try Again");
    // The field sits between the detail and the button, inside the row.
    EXPECT_LT(areaIn(field, v.emptyState()).bottom(), areaIn(tryAgain, v.emptyState()).top());
    EXPECT_TRUE(v.emptyState()->stepsBox()->geometry().contains(areaIn(field, v.emptyState())));
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        v.layoutIfNeeded();
        qttest::saveScreenshot(&v,
                               dark ? "install-failure-steps-dark" : "install-failure-steps-light");
    }
    qttest::setDarkMode(false);
    QApplication::clipboard()->setText("before");
    field->copyButton()->click();
    EXPECT_EQ(qttest::clipboardText(), byHandCommand);

    // With a rule selected: the notice box under the pill, with "Install Extension".
    v.selectRule(addRule().id);
    v.layoutIfNeeded();
    ASSERT_TRUE(v.selectedRule());
    ASSERT_TRUE(v.noticeBox()->isVisible());
    EXPECT_EQ(v.noticeLabel()->text().toStdString(), explanation);
    EXPECT_EQ(v.noticeLabel()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(v.noticeCommand()->isVisible());
    EXPECT_EQ(v.noticeCommand()->command(), byHandCommand);
    EXPECT_TRUE(v.installButton()->isVisible());
    const QRect label = areaIn(v.noticeLabel(), v.noticeBox());
    const QRect command = areaIn(v.noticeCommand(), v.noticeBox());
    EXPECT_LT(label.bottom(), command.top());
    EXPECT_TRUE(v.noticeBox()->rect().contains(command));
    EXPECT_LE(v.noticeBox()->geometry().bottom(), v.editorScrollView()->geometry().top());
    EXPECT_EQ(v.statusPill()->toolTip().contains("pkexec said"), true);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        v.layoutIfNeeded();
        qttest::saveScreenshot(&v, dark ? "install-failure-notice-dark"
                                        : "install-failure-notice-light");
    }

    // Any other failure: its text alone, no command.
    proxy->extensionState = {State::Failed{"The helper could not install the unit."}};
    proxy->notifyChange();
    EXPECT_FALSE(v.noticeCommand()->isVisible());
    EXPECT_EQ(v.noticeLabel()->text(), "The helper could not install the unit.");
}

// The same failure again, at once: the click still shows its progress before the failure comes
// back, and the keys return to "Install Extension" afterwards.
TEST_F(InstallFailureWindowTest, AClickOnInstallExtensionAlwaysAnswersVisibly) {
    addRule();
    MainViewController& v = open();
    v.window()->activateWindow();
    failWithoutAgent();
    ASSERT_TRUE(v.installButton()->isVisible());
    for (int click = 1; click <= 2; ++click) {
        SCOPED_TRACE(click);
        v.installButton()->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(v.window()->focusWidget(), v.installButton());
        v.installButton()->click();
        EXPECT_EQ(activations, click);
        EXPECT_TRUE(proxy->extensionState.is<State::Failed>());
        EXPECT_EQ(v.statusPill()->text(), "Checking extension…");
        EXPECT_FALSE(v.noticeBox()->isVisible());
        EXPECT_FALSE(v.installButton()->isVisible());
        ASSERT_TRUE(qttest::waitUntil([&] { return v.installButton()->isVisible(); }));
        EXPECT_EQ(v.statusPill()->text(), "Extension unavailable");
        EXPECT_TRUE(v.noticeCommand()->isVisible());
        EXPECT_EQ(v.window()->focusWidget(), v.installButton())
            << v.window()->focusWidget()->metaObject()->className() << " "
            << v.window()->focusWidget()->accessibleName().toStdString();
    }

    // The step's "Try Again" answers the same way.
    store->remove(v.selectedRule()->id);
    v.layoutIfNeeded();
    ASSERT_TRUE(v.emptyState()->isVisible());
    v.emptyState()->buttons(0).at(0)->click();
    EXPECT_EQ(activations, 3);
    EXPECT_EQ(v.emptyState()->steps().at(0).detail, "Checking the extension…");
    EXPECT_EQ(v.emptyState()->commandField(0), nullptr);
    ASSERT_TRUE(qttest::waitUntil([&] { return v.emptyState()->commandField(0) != nullptr; }));
    EXPECT_EQ(v.emptyState()->steps().at(0).title, "Install the network extension");
}

// The step's row is made anew while the click's progress shows, and its "Try Again" with it:
// pressed by keys, the keys are on "Try Again" again once the same failure shows. While the
// password prompt of the install is up, the step has no button: the keys rest on no control, and
// Return then starts no second install; they come back to "Try Again" with the prompt's answer.
TEST_F(InstallFailureWindowTest, TryAgainPressedByKeysHasTheKeysWhenTheAnswerShows) {
    MainViewController& v = open();
    v.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(v.window()));
    failWithoutAgent();
    ASSERT_TRUE(v.emptyState()->isVisible());
    auto stepButton = [&]() -> QPushButton* {
        auto buttons = v.emptyState()->buttons(0);
        return buttons.empty() ? nullptr : buttons.front();
    };
    auto focused = [&] {
        QWidget* widget = v.window()->focusWidget();
        if (!widget)
            return std::string("nothing");
        auto* button = qobject_cast<QPushButton*>(widget);
        return std::string(widget->metaObject()->className()) + " " +
               (button ? button->text() : widget->accessibleName()).toStdString();
    };
    for (int press = 1; press <= 3; ++press) {
        SCOPED_TRACE(press);
        answerApproval = press == 3;
        ASSERT_NE(stepButton(), nullptr);
        ASSERT_EQ(stepButton()->text(), "Try Again");
        stepButton()->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(v.window()->focusWidget(), stepButton());
        QTest::keyClick(stepButton(), Qt::Key_Space);
        ASSERT_EQ(activations, press);
        if (answerApproval) {
            ASSERT_TRUE(qttest::waitUntil([&] {
                return v.emptyState()->steps().at(0).detail.contains("Enter your password");
            }));
            EXPECT_EQ(stepButton(), nullptr);
            EXPECT_EQ(v.window()->focusWidget(), nullptr) << focused();
            for (bool dark : {false, true}) {
                qttest::setDarkMode(dark);
                QTest::qWait(50);
                qttest::saveScreenshot(&v, dark ? "password-prompt-up-dark"
                                                : "password-prompt-up-light");
            }
            qttest::setDarkMode(false);
            QTest::keyClick(v.window(), Qt::Key_Return);
            QCoreApplication::processEvents();
            EXPECT_EQ(activations, press) << "a second install while the first runs";
            // The prompt dismissed.
            proxy->requestDidFailWithError(*lastRequest,
                                           PlatformError{"system-extension", 1, noPolkit});
        }
        ASSERT_TRUE(
            qttest::waitUntil([&] { return stepButton() && stepButton()->text() == "Try Again"; }));
        EXPECT_EQ(v.window()->focusWidget(), stepButton()) << focused();
    }
}

// As root the extension installs with no password prompt: the first step asks for none and says
// what its button installs where, and how to remove it.
TEST_F(InstallFailureWindowTest, TheFirstStepAsksForAPasswordOrSaysWhatItInstallsWhere) {
    MainViewController& v = open();
    ASSERT_TRUE(v.emptyState()->isVisible());
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        for (bool asRoot : {false, true}) {
            SCOPED_TRACE(asRoot);
            v.setInstallCommandContext(helperPath, asRoot);
            QCoreApplication::processEvents();
            v.layoutIfNeeded();
            v.emptyState()->layoutIfNeeded();
            const EmptyStateView::Step& step = v.emptyState()->steps().at(0);
            EXPECT_EQ(step.detail.contains("Linux asks for your password once."), !asRoot);
            EXPECT_EQ(step.note.contains("a service"), asRoot);
            // The remove command in a field with Copy, which a plain label was not.
            EXPECT_FALSE(step.detail.contains("remove-extension"));
            EXPECT_FALSE(step.note.contains("remove-extension"));
            CommandField* remove = v.emptyState()->noteCommandField(0);
            EXPECT_EQ(remove != nullptr && remove->isVisible(), asRoot);
            if (remove) {
                EXPECT_EQ(remove->command().toStdString(),
                          "/usr/libexec/tardigon/tardigon-privileged-helper remove-extension");
            }
            qttest::saveScreenshot(&v, QString("first-step-%1-%2")
                                           .arg(asRoot ? "as-root" : "as-user")
                                           .arg(dark ? "dark" : "light"));
        }
    }
}

} // namespace
