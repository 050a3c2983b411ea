#pragma once

// The main window's content: the rule sidebar, the top bar with the status pill and the extension
// buttons, the notice box, the selected rule's editor, the request or connection details pane
// and, while no rule is selected, the getting-started steps. It carries every rule change from
// the editor to the store and follows the store, the proxy controller, the simulator catalog and
// the request log. Main thread only; nothing here waits on a process, socket or file.

#include <QPointer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/proxy/ProxyController.h"
#include "model/UUID.h"
#include "platform/NotificationCenter.h"
#include "ui/common/FlippedView.h"
#include "ui/mainwindow/RuleEditorView.h"
#include "viewmodels/connections/ConnectionListState.h"
#include "viewmodels/mainwindow/ExtensionStatus.h"
#include "viewmodels/mainwindow/GettingStartedSteps.h"
#include "viewmodels/mainwindow/MainWindowLayout.h"
#include "viewmodels/mainwindow/RelaunchCoordination.h"
#include "viewmodels/mainwindow/RuleRates.h"
#include "viewmodels/mainwindow/StatusAnnouncement.h"

class QAction;
class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;

namespace tardigon {

class Announcement;
class CommandField;
class ConnectionDetailsView;
class EmptyStateView;
class PresetStore;
class RequestInspectorView;
class RequestLog;
class RuleStore;
class SectionBox;
class SidebarView;
class SimulatorCatalog;
class StatusPill;

class MainViewController : public FlippedView, public ProxyControllerDelegate {
    Q_OBJECT
public:
    using Editor = RuleEditorView;
    static constexpr const char* showsRequestDetailsKey = "ShowsRequestDetails";
    static constexpr const char* autoRelaunchKey = "AutoRelaunchSimulatorApps";
    static constexpr const char* relaunchNeedsDidChange = "RelaunchNeedsDidChange";
    // One frame: log changes closer together than this make one status update.
    static constexpr int logChangeCoalescingMilliseconds = 16;

    // The clocks; outside tests the system's.
    struct Clocks {
        std::function<double()> now;    // seconds since 1970
        std::function<double()> uptime; // monotonic seconds
    };

    MainViewController(RuleStore& store, std::shared_ptr<ProxyController> proxy,
                       std::shared_ptr<SimulatorCatalog> catalog, RequestLog& requestLog,
                       PresetStore& presets, Clocks clocks = {}, QWidget* parent = nullptr);
    ~MainViewController() override;

    // What a failed install offers to run by hand: the privileged helper's path (the one that
    // ships with the application by default) and whether the activator installs as root (the
    // shared one's ExtensionActivator::installsAsRoot() by default), which also decides whether
    // the steps ask for a password.
    void setInstallCommandContext(std::string helperPath, bool asRoot);

    // Opens the request inspector window with a search text; set by the application.
    std::function<void(std::optional<std::string>)> onOpenInspector;
    // Saves requests as a HAR file (title, window); the shared save flow unless replaced.
    std::function<void(const SharedRequests&, const std::string&, QWidget*)> onExportHAR;

    // ---- called from elsewhere in the application ---------------------------------------------
    void selectRule(const UUID& id);
    std::optional<AppRule> selectedRule() const;
    void refreshActivity();
    // Refreshes the catalog, then shows the add menu once the window is active: under the
    // sidebar's + button, or under the getting-started step's "Add App…" while the sidebar is
    // hidden.
    void showAddMenu();
    std::vector<std::string> relaunchCandidateNames() const;
    void relaunchNeededApps();
    void proxyControllerDidChange(ProxyController& controller) override;

    // ---- the rule flow --------------------------------------------------------------------------
    void storeChanged();
    void catalogChanged();
    void ruleEdited(const AppRule& rule);
    void refreshEditor();
    void updateStatus();

    // ---- extension and proxy --------------------------------------------------------------------
    void installExtension();
    void turnOnProxy();

    // ---- commands of the main menu (also as actions of this widget, by the same names)
    // -----------
    void toggleRequestDetails();
    void exportRequestsAsHAR();
    void focusSearch();
    void updateCommands();
    bool showsRequestDetails() const;
    bool showsDetailsPane() const;

    // ---- details panes --------------------------------------------------------------------------
    void showRequestDetails(const std::optional<RequestEvent>& request);
    void showConnectionDetails(const std::optional<ConnectionInfo>& connection);

    // ---- statistics, relaunch and request monitoring
    // ---------------------------------------------
    void startTimers();
    void stopTimers();
    bool timersRunning() const { return statsTimer_ != nullptr; }
    void refreshStats();
    void checkRelaunchNeeds();
    void relaunch(const RelaunchRequest& request);
    void autoRelaunchChanged(bool on);
    void launchWithMonitoring();
    void updateMonitoringStatus();
    // Log changes come in bursts (a report per app per batch): they are gathered and the status
    // updated at most once per frame.
    void requestLogChanged();
    const RelaunchCoordinator& relaunches() const { return relaunches_; }

    // ---- views, for the application and tests
    // ----------------------------------------------------
    SidebarView* sidebar() const { return sidebar_; }
    Editor* editor() const { return editor_; }
    StatusPill* statusPill() const { return statusPill_; }
    // What tells a reader of a status change made where the keys are not.
    Announcement* announcement() const { return announcement_; }
    SectionBox* noticeBox() const { return noticeBox_; }
    QLabel* noticeLabel() const { return noticeLabel_; }
    // Under the notice: the command to run by hand, with its Copy button; hidden without one.
    CommandField* noticeCommand() const { return noticeCommand_; }
    QPushButton* installButton() const { return installButton_; }
    QPushButton* turnOnButton() const { return turnOnButton_; }
    QScrollArea* editorScrollView() const { return editorScrollView_; }
    RequestInspectorView* detailsPane() const { return detailsPane_; }
    ConnectionDetailsView* connectionDetailsPane() const { return connectionDetailsPane_; }
    EmptyStateView* emptyState() const { return emptyState_; }
    QAction* exportAction() const { return exportAction_; }
    QAction* detailsAction() const { return detailsAction_; }
    QAction* searchAction() const { return searchAction_; }
    const ExtensionStatus& status() const { return status_; }

protected:
    void layoutSubviews() override;
    // Tab follows the layout: the top bar, the sidebar, the editor, the details pane.
    bool focusNextPrevChild(bool next) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(class QKeyEvent* event) override;

private:
    void presentAddMenu();
    // The getting-started step's "Add App…" while the empty state shows it, else null.
    QPushButton* addAppButton() const;
    // Puts the keys on a shown control of what took the place of the editor that had them: the
    // step's "Add App…" (else the rules list) or the first control of the rule now shown.
    void keysToWhatReplacedTheEditor();
    void wire();
    void closeDetails();
    void updateEmptyStateSteps();
    void installFromStep(QPushButton* pressed);
    void startInstall(bool installApproved);
    void returnKeysToStep(QWidget* before);
    void showRelaunchBanner();
    void applyRelaunchNeeds(RelaunchNeeds needs);
    void relaunchFinished(const std::vector<std::pair<RunningSimulatorApp, std::string>>& failures);
    void monitoredLaunchFinished(const std::optional<std::string>& error);
    void launchMonitored(std::vector<SimulatorLaunchTarget> pairs, const AppRule& rule);
    void scheduleMonitoringRecheck();
    void statsArrived(const std::vector<RuleStats>& stats);
    bool autoRelaunch() const;
    bool windowIsVisible() const;
    void showAlert(const QString& title, const QString& message);
    ExtensionStatusInput statusInput() const;

    RuleStore& store_;
    std::shared_ptr<ProxyController> proxy_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    RequestLog& requestLog_;
    Clocks clocks_;

    QWidget* sidebarBackground_;
    SidebarView* sidebar_;
    QWidget* sidebarSeparator_;
    QWidget* topSeparator_;
    QWidget* detailsSeparator_;
    StatusPill* statusPill_;
    SectionBox* noticeBox_;
    QLabel* noticeIcon_;
    QLabel* noticeLabel_;
    CommandField* noticeCommand_;
    QPushButton* installButton_;
    // Runs from a click that installs the extension until its progress has been seen.
    QTimer* installProgress_;
    // A change of the status, told to a reader once it has been still a moment.
    Announcement* announcement_;
    QTimer* announceTimer_;
    StatusAnnouncements announcements_;
    std::string statusSaid_;
    bool statusPassing_ = false;
    // The keys were on "Install Extension" when it was clicked: they go back to it when it shows
    // again after the progress.
    bool installKeepsFocus_ = false;
    // The same for the first getting-started step's button, whose row is made anew while the
    // click's answer comes: where the keys were left when the steps were last shown, so that
    // they are taken back to the step's button only from there, not from where the user moved
    // them meanwhile.
    bool stepInstallKeepsFocus_ = false;
    QPointer<QWidget> stepKeysExpected_;
    // Watches the menu bar that held the keys while a rule's editor went.
    QPointer<QObject> menuBarWatch_;
    std::string helperPath_;
    bool asRoot_ = false;
    QPushButton* turnOnButton_;
    Editor* editor_;
    QScrollArea* editorScrollView_;
    RequestInspectorView* detailsPane_;
    ConnectionDetailsView* connectionDetailsPane_;
    EmptyStateView* emptyState_;
    QAction* exportAction_;
    QAction* detailsAction_;
    QAction* searchAction_;

    std::optional<RequestEvent> detailsRequest_;
    std::optional<ConnectionInfo> detailsConnection_;
    ExtensionStatus status_;
    ExtensionChangeTracker changes_;
    VPNStatus lastProxyStatus_ = VPNStatus::invalid;

    QTimer* statsTimer_ = nullptr;
    QTimer* coverageTimer_ = nullptr;
    QTimer* simulatorTimer_;
    RuleRateTracker rates_;
    RelaunchCoordinator relaunches_;
    double monitoringStartedAt_;
    bool isRecheckingMonitoring_ = false;
    bool isLaunchingWithMonitoring_ = false;
    QTimer* logChangeTimer_;
    // The rule and log revision the connection list last got its requests for: the same pair
    // keeps the same list, a later revision of the log changes it by the log's changes since.
    std::optional<AppRule> listedRule_;
    std::optional<std::uint64_t> listedRevision_;
    std::vector<NotificationObserverToken> observers_;
};

} // namespace tardigon
