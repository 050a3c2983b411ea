#pragma once

// The first-run window: a welcome page, a page that installs and starts the network extension
// and adds the proxy configuration while following both live, and a page that hands over to a
// first app or an agent set-up. Leaving it by any way marks onboarding as completed.

#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/NotificationCenter.h"
#include "platform/PlatformError.h"
#include "ui/common/Theme.h"
#include "viewmodels/onboarding/OnboardingModel.h"

class QLabel;
class QPushButton;

namespace tardigon {

class CommandField;
class ProxyController;
class FlippedView;
class PageDots;
class Spinner;
class SymbolView;
class OnboardingWindow;

class OnboardingWindowController {
public:
    using Page = onboarding::Page;

    explicit OnboardingWindowController(std::shared_ptr<ProxyController> proxy);
    ~OnboardingWindowController();
    OnboardingWindowController(const OnboardingWindowController&) = delete;
    OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;

    // Set by the owner before the window shows. onFinish runs first whenever the window is left;
    // the next-step callback after it.
    std::function<void()> onFinish, onChooseFirstApp, onSetUpAgents;

    // What a failed install offers to run by hand: the privileged helper's path (the one that
    // ships with the application by default) and whether the activator installs as root (the
    // shared one's ExtensionActivator::installsAsRoot() by default), which also decides whether
    // the steps ask for a password.
    void setInstallCommandContext(std::string helperPath, bool asRoot);

    QWidget* window() const;
    // Ends onboarding as its buttons do: "firstApp", "agents" or "skip".
    void finish(const std::string& next);

    // ---- what the buttons do ----
    void goToAllow();
    void allowExtension();
    void openExtensionSettings();
    void chooseFirstApp() { finish("firstApp"); }
    void setUpAgents() { finish("agents"); }
    void skip() { finish("skip"); }

    // ---- read by tests and screenshots ----
    Page page() const { return page_; }
    FlippedView* pageView(Page page) const;
    PageDots* dots() const { return dots_; }
    QPushButton* skipButton() const { return skipButton_; }
    QPushButton* allowButton() const { return allowButton_; }
    QPushButton* settingsButton() const { return settingsButton_; }
    QPushButton* continueButton() const { return continueButton_; }
    QPushButton* firstAppButton() const { return firstAppButton_; }
    QPushButton* agentsLink() const { return agentsLink_; }
    QLabel* statusLabel() const { return statusLabel_; }
    // The steps up to the remove command, the command with its Copy button (hidden without
    // one) and the step after it.
    QLabel* stepsLabel() const { return stepsLabel_; }
    CommandField* removeCommandField() const { return removeCommandField_; }
    QLabel* stepsTailLabel() const { return stepsTailLabel_; }
    // Another program's own words behind the status, above the buttons; hidden without any.
    QLabel* statusDetailLabel() const { return statusDetailLabel_; }
    // The command to run by hand, with its Copy button; hidden without one.
    CommandField* commandField() const { return commandField_; }
    Spinner* statusSpinner() const { return statusSpinner_; }
    SymbolView* statusIcon() const { return statusIcon_; }
    // The button Return presses on the page shown now, or null.
    QPushButton* defaultButton() const;
    const std::optional<std::string>& configurationError() const { return configurationError_; }

private:
    friend class OnboardingWindow;

    void buildContent();
    void show(Page page, bool animated);
    FlippedView* makeWelcomePage();
    FlippedView* makeAllowPage();
    FlippedView* makeDonePage();
    QPushButton* makePrimaryButton(const QString& title,
                                   void (OnboardingWindowController::*action)());
    void refreshAllowState();
    void scheduleAdvance();
    void proxyChanged();
    void installConfigurationIfDue();
    void configurationInstalled(const std::optional<PlatformError>& error);
    void windowWillClose();
    void stopObserving();
    void applyColors();

    std::shared_ptr<ProxyController> proxy_;
    QPointer<OnboardingWindow> content_;
    std::map<Page, QPointer<FlippedView>> pages_;
    Page page_ = Page::welcome;
    PageDots* dots_ = nullptr;
    QPushButton* skipButton_ = nullptr;
    bool hasAskedForExtension_ = false;
    std::optional<std::string> configurationError_;
    bool isInstallingConfiguration_ = false;
    bool advanceScheduled_ = false;
    bool finished_ = false;
    QPushButton* allowButton_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QPushButton* continueButton_ = nullptr;
    QPushButton* firstAppButton_ = nullptr;
    QPushButton* agentsLink_ = nullptr;
    Spinner* statusSpinner_ = nullptr;
    SymbolView* statusIcon_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* stepsLabel_ = nullptr;
    CommandField* removeCommandField_ = nullptr;
    QLabel* stepsTailLabel_ = nullptr;
    QLabel* statusDetailLabel_ = nullptr;
    CommandField* commandField_ = nullptr;
    // From a click on the allow button until its progress has been seen (see
    // installProgressMinimumMilliseconds): a failure waits until then.
    bool holdsProgress_ = false;
    // The system is asking after a press of the allow button, which stays but starts nothing.
    bool allowBusy_ = false;
    unsigned progressClicks_ = 0;
    std::string helperPath_;
    bool asRoot_ = false;
    onboarding::Tone statusTone_ = onboarding::Tone::secondary;
    // Wrapping labels and the colour role each is drawn in; set again when the mode changes.
    std::vector<std::pair<QPointer<QLabel>, SemanticColor>> wrappingLabels_;
    NotificationObserverToken observer_;
    // What delayed work holds weakly: the controller while it exists.
    std::shared_ptr<OnboardingWindowController*> self_;
};

} // namespace tardigon
