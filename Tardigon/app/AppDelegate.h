#pragma once

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "AutomationControllerStandIn.h"
#include "MainViewController.h"
#include "WindowStandIns.h"
#include "platform/NotificationCenter.h"

class QAction;

class QMenuBar;

namespace tardigon {

class Defaults;
class ProxyController;
class ProbeServer;
class RequestLog;
class RuleStore;
class SimulatorCatalog;

// Owns every application-wide object, runs the launch sequence, answers the menus and the
// windows' callbacks, and runs tardigon:// links. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<Defaults> defaults;        // none: the standard user defaults
        std::shared_ptr<ProxyController> proxy;    // none: the real controller
        std::shared_ptr<SimulatorCatalog> catalog; // none: the real catalog
        std::uint16_t probePort = 47301;
    };

    explicit AppDelegate(Options options);
    explicit AppDelegate() : AppDelegate(Options{}) {}
    ~AppDelegate() override;

    void finishLaunching(bool atLogin);
    void catalogDidChange();
    AutomationController::Readiness automationReadiness() const;

    // Created on first use.
    AutomationController& automation();
    ProbeServer& probeServer();
    RequestInspectorWindowController& requestInspector();
    AutomationGuideWindowController& automationGuide();
    MiniMonitorController& miniMonitor();

    QMenuBar* makeMainMenu();
    void showMainWindow();
    void showOnboarding(MainViewController& mainViewController);
    void openInspector(std::optional<std::string> selecting);
    void showConnection(const UUID& ruleID, const UUID& connectionID);
    void onboardingFinished();
    void checkForUpdates();
    void openAutomationGuide();
    void openRequestInspector();
    // A second launch, or the desktop's "open" of the running application.
    void handleReopen();

    void runURLCommands(const QStringList& urls);
    void commandFinished(const AutomationController::Outcome& outcome,
                         AutomationRequest::Action command);

    RuleStore& store() { return *store_; }
    const std::shared_ptr<ProxyController>& proxy() const { return proxy_; }
    const std::shared_ptr<SimulatorCatalog>& catalog() const { return catalog_; }
    RequestLog& requestLog() { return *requestLog_; }
    QMainWindow* window() const { return window_; }
    MainViewController* mainViewController() const { return mainViewController_; }
    StatusMenuController* statusMenu() const { return statusMenu_.get(); }
    OnboardingWindowController* onboarding() const { return onboarding_.get(); }
    QAction* action(const QString& title) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void runNextURLCommand();
    QAction* addAction(class QMenu* menu, const QString& title, const char* name,
                       const QKeySequence& shortcut);

    std::shared_ptr<Defaults> defaults_;
    std::unique_ptr<RuleStore> store_;
    std::shared_ptr<ProxyController> proxy_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::unique_ptr<AutomationController> automation_;
    std::unique_ptr<RequestLog> requestLog_;
    std::unique_ptr<ProbeServer> probeServer_;
    std::unique_ptr<RequestInspectorWindowController> requestInspector_;
    std::unique_ptr<AutomationGuideWindowController> automationGuide_;
    std::unique_ptr<MiniMonitorController> miniMonitor_;
    QPointer<QMainWindow> window_;
    QPointer<MainViewController> mainViewController_;
    std::unique_ptr<StatusMenuController> statusMenu_;
    std::shared_ptr<ProxyControllerDelegate> proxyDelegate_;
    std::unique_ptr<OnboardingWindowController> onboarding_;
    std::uint16_t probePort_;
    NotificationObserverToken catalogObserver_;
    std::shared_ptr<AppDelegate*> self_; // what callbacks hold weakly
    std::deque<QString> pendingURLs_;
    bool runningURLs_ = false;
};

} // namespace tardigon
