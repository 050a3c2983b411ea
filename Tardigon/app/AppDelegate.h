#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppWindows.h"
#include "core/automation/AutomationController.h"
#include "platform/NotificationCenter.h"
#include "ui/mainwindow/MainViewController.h"

class QAction;

class QMenuBar;

namespace tardigon {

class AutomationHost;
class Defaults;
class PresetStore;
class ProxyController;
class ProbeServer;
class RequestLog;
class RuleStore;
class SimulatorCatalog;
class SingleInstance;

// Owns every application-wide object, runs the launch sequence, answers the menus and the
// windows' callbacks, and runs tardigon:// links. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<Defaults> defaults;     // none: the standard user defaults
        std::shared_ptr<ProxyController> proxy; // none: the real controller
        std::uint16_t probePort = 47301;        // 0: an ephemeral port (tests)
        std::uint16_t automationPort = 47300;   // 0: an ephemeral port (tests)
    };

    explicit AppDelegate(Options options);
    explicit AppDelegate() : AppDelegate(Options{}) {}
    ~AppDelegate() override;

    void finishLaunching(bool atLogin);
    void catalogDidChange();
    // Every change of the rules goes to the proxy controller, which sends it while connected.
    void rulesDidChange();
    AutomationController::Readiness automationReadiness() const;

    // Created on first use.
    AutomationController& automation();
    ProbeServer& probeServer();
    RequestInspectorWindowController& requestInspector();
    AutomationGuideWindowController& automationGuide();
    MiniMonitorController& miniMonitor();

    QMenuBar* makeMainMenu();
    // Copies the title and state of the focused window's commands to the menu items that reach
    // them; runs whenever the focus or one of those commands changes.
    void updateCommands();
    void scheduleCommandUpdate();
    void showMainWindow();
    void showOnboarding(MainViewController& mainViewController);
    void openInspector(std::optional<std::string> selecting);
    void showConnection(const UUID& ruleID, const UUID& connectionID);
    void onboardingFinished();
    // As root nothing is installed before the user agrees: while the extension waits for that
    // answer in the application, a question says what goes where, with Install and Not Now.
    // Closed once the extension no longer waits for it (a click on a step that installs, a
    // daemon found meanwhile).
    void askToInstallIfWaiting();
    QMessageBox* installQuestion() const { return installQuestion_; }
    void checkForUpdates();
    void openAutomationGuide();
    void openRequestInspector();
    // A second launch, or the desktop's "open" of the running application.
    void handleReopen();
    // Takes what later launches hand to this one: a reopen, or links to run.
    void acceptLaunches(SingleInstance& instance);

    void runURLCommands(const QStringList& urls);
    void commandFinished(const AutomationReply& outcome, AutomationRequest::Action command);

    RuleStore& store();
    PresetStore& presets();
    const std::shared_ptr<ProxyController>& proxy() const { return proxy_; }
    const std::shared_ptr<SimulatorCatalog>& catalog() const { return catalog_; }
    RequestLog& requestLog();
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
    void carryQuit(QWidget* window);

    std::shared_ptr<Defaults> defaults_;
    // The rule store, the preset store, the catalog, the request log, and the probe server and
    // the automation controller on first use.
    std::unique_ptr<AutomationHost> host_;
    std::shared_ptr<ProxyController> proxy_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::unique_ptr<RequestInspectorWindowController> requestInspector_;
    std::unique_ptr<AutomationGuideWindowController> automationGuide_;
    std::unique_ptr<MiniMonitorController> miniMonitor_;
    QPointer<QMainWindow> window_;
    QPointer<MainViewController> mainViewController_;
    std::unique_ptr<StatusMenuController> statusMenu_;
    std::shared_ptr<ProxyControllerDelegate> proxyDelegate_;
    std::unique_ptr<OnboardingWindowController> onboarding_;
    NotificationObserverToken catalogObserver_;
    NotificationObserverToken proxyObserver_;
    QPointer<QMessageBox> installQuestion_;
    // The first question waited for the main window's activation; the wait, while it lasts.
    bool installQuestionWaited_ = false;
    QPointer<QObject> installQuestionWait_;
    std::shared_ptr<AppDelegate*> self_; // what callbacks hold weakly
    std::deque<QString> pendingURLs_;
    // The menu items answered by the focused window, and the watches on the commands they show.
    std::vector<QAction*> commands_;
    std::vector<QMetaObject::Connection> commandWatches_;
    bool commandUpdatePending_ = false;
    bool runningURLs_ = false;
};

} // namespace tardigon
