#include "ui/mainwindow/MainViewController.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <unistd.h>

#include <algorithm>

#include "core/analytics/Analytics.h"
#include "core/http/RequestLog.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/RuleStore.h"
#include "platform/Defaults.h"
#include "platform/ExtensionActivator.h"
#include "ui/common/Announcement.h"
#include "ui/common/FocusAnnouncements.h"
#include "ui/common/FocusOrder.h"
#include "ui/common/SafeText.h"
#include "ui/common/SectionBox.h"
#include "ui/common/StatusPill.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/connections/ConnectionDetailsView.h"
#include "ui/mainwindow/EmptyStateView.h"
#include "ui/mainwindow/SidebarView.h"
#include "ui/requests/HARExportFlow.h"
#include "ui/requests/RequestInspectorView.h"
#include "viewmodels/mainwindow/GettingStartedSteps.h"
#include "viewmodels/onboarding/OnboardingModel.h"

namespace tardigon {

namespace {

constexpr double monitoringWindowSeconds = 8.0;
// How long a window just shown waits for the window manager to make it active before a menu
// opens over it anyway.
constexpr int activationWaitMs = 2000;

// Runs `then` once `window` is active (after Qt has given it its focus), or after
// activationWaitMs when the window manager never makes it so.
class WhenActive : public QObject {
public:
    WhenActive(QWidget* window, std::function<void()> then)
        : QObject(window), then_(std::move(then)) {
        window->installEventFilter(this);
        QTimer::singleShot(activationWaitMs, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate)
            QTimer::singleShot(0, this, [this] { run(); });
        return false;
    }

private:
    void run() {
        if (!then_)
            return;
        auto then = std::move(then_);
        then_ = nullptr;
        deleteLater();
        then();
    }
    std::function<void()> then_;
};

void whenActive(QWidget* window, std::function<void()> then) {
    if (window->isActiveWindow())
        then();
    else
        new WhenActive(window, std::move(then));
}

// Watches a menu bar that holds the keys while the view changes under it. It gives them back to
// the control they came from as it lets them go; where that control hid meanwhile, the menu bar
// keeps them with nothing highlighted, and Return or Space reach nothing shown. Then they go to
// `land`. Ends once the menu bar no longer has the keys.
class MenuBarLetGo : public QObject {
public:
    MenuBarLetGo(QMenuBar* bar, std::function<void()> land)
        : QObject(bar), bar_(bar), land_(std::move(land)) {
        bar->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonRelease:
        case QEvent::FocusOut:
        case QEvent::Hide:
            QMetaObject::invokeMethod(
                this, [this] { check(); }, Qt::QueuedConnection);
            break;
        default:
            break;
        }
        return false;
    }

private:
    void check() {
        if (!bar_->hasFocus()) {
            deleteLater();
            return;
        }
        if (bar_->activeAction() || QApplication::activePopupWidget())
            return; // still in the menus
        deleteLater();
        land_();
    }
    QMenuBar* bar_;
    std::function<void()> land_;
};

constexpr double referenceDateOffsetSeconds = 978307200; // 1970 to 2001

ExtensionPhase extensionPhaseOf(const ProxyController::ExtensionState& state) {
    using S = ProxyController::ExtensionState;
    if (state.is<S::Activating>())
        return ExtensionPhase::activating;
    if (state.is<S::NeedsApproval>())
        return ExtensionPhase::needsApproval;
    if (state.is<S::Ready>())
        return ExtensionPhase::ready;
    if (state.is<S::Failed>())
        return ExtensionPhase::failed;
    return ExtensionPhase::unknown;
}

ProxyPhase proxyPhaseOf(VPNStatus status) {
    switch (status) {
    case VPNStatus::disconnected:
        return ProxyPhase::disconnected;
    case VPNStatus::connecting:
        return ProxyPhase::connecting;
    case VPNStatus::connected:
        return ProxyPhase::connected;
    case VPNStatus::reasserting:
        return ProxyPhase::reasserting;
    case VPNStatus::disconnecting:
        return ProxyPhase::disconnecting;
    default:
        return ProxyPhase::invalid;
    }
}

QWidget* makeSeparatorLine(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName(QStringLiteral("separator"));
    line->setAttribute(Qt::WA_StyledBackground);
    return line;
}

double systemSecondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

MainViewController::MainViewController(RuleStore& store, std::shared_ptr<ProxyController> proxy,
                                       std::shared_ptr<SimulatorCatalog> catalog,
                                       RequestLog& requestLog, PresetStore& presets, Clocks clocks,
                                       QWidget* parent)
    : FlippedView(parent), store_(store), proxy_(std::move(proxy)), catalog_(std::move(catalog)),
      requestLog_(requestLog), clocks_(std::move(clocks)) {
    if (!clocks_.now)
        clocks_.now = systemSecondsSince1970;
    if (!clocks_.uptime)
        clocks_.uptime = monotonicSeconds;
    monitoringStartedAt_ = clocks_.now();
    onExportHAR = [](const SharedRequests& requests, const std::string& title, QWidget* window) {
        tardigon::exportRequestsAsHAR(requests, QString::fromStdString(title), window);
    };
    resize(900, 620);

    // Bottom to top, as they overlap.
    sidebarBackground_ = new QWidget(this);
    sidebarBackground_->setAttribute(Qt::WA_StyledBackground);
    sidebar_ = new SidebarView(store_, catalog_, this);
    sidebarSeparator_ = makeSeparatorLine(this);
    editor_ = new Editor(presets);
    editorScrollView_ = new QScrollArea(this);
    editorScrollView_->setWidget(editor_);
    editorScrollView_->setWidgetResizable(false);
    editorScrollView_->setFrameShape(QFrame::NoFrame);
    editorScrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editorScrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editorScrollView_->viewport()->setAutoFillBackground(false);
    // Only a frame around the editor: its controls take the focus, the frame has nothing to say.
    editorScrollView_->setFocusPolicy(Qt::NoFocus);
    detailsSeparator_ = makeSeparatorLine(this);
    detailsPane_ = new RequestInspectorView(this);
    detailsPane_->setClosable(true);
    connectionDetailsPane_ = new ConnectionDetailsView(this);
    topSeparator_ = makeSeparatorLine(this);
    noticeBox_ = new SectionBox(this);
    noticeIcon_ = new QLabel(noticeBox_);
    noticeIcon_->setAccessibleName(QStringLiteral("Warning"));
    noticeLabel_ = new QLabel(noticeBox_);
    noticeLabel_->setWordWrap(true);
    noticeLabel_->setTextFormat(Qt::PlainText);
    noticeLabel_->setFont(Theme::systemFont(12));
    noticeCommand_ = new CommandField(QString(), noticeBox_);
    noticeCommand_->hide();
    helperPath_ = ExtensionActivator::shippedHelperPath().value_or("");
    asRoot_ = ExtensionActivator::shared().installsAsRoot();
    announcement_ = new Announcement(this);
    announceTimer_ = new QTimer(this);
    announceTimer_->setSingleShot(true);
    // Past the passing states of a daemon found again (checking, starting), which a reader
    // does not need told one by one.
    announceTimer_->setInterval(500);
    connect(announceTimer_, &QTimer::timeout, this, [this] {
        const ExtensionStatusInput in = statusInput();
        if (auto text = announcements_.settled(in, extensionStatus(in)))
            announcement_->announce(QString::fromStdString(*text));
    });
    installProgress_ = new QTimer(this);
    installProgress_->setSingleShot(true);
    installProgress_->setInterval(onboarding::installProgressMinimumMilliseconds);
    statusPill_ = new StatusPill(this);
    installButton_ = new QPushButton(QStringLiteral("Install Extension"), this);
    turnOnButton_ = new QPushButton(QStringLiteral("Turn On"), this);
    turnOnButton_->setDefault(true);
    turnOnButton_->setAutoDefault(true);
    for (QPushButton* button : {installButton_, turnOnButton_}) {
        button->setFont(Theme::systemFont(11));
        button->hide();
    }
    emptyState_ = new EmptyStateView(this);
    detailsPane_->hide();
    connectionDetailsPane_->hide();
    detailsSeparator_->hide();
    noticeBox_->hide();

    auto addCommand = [this](const QString& title, const char* name,
                             void (MainViewController::*slot)()) {
        auto* action = new QAction(title, this);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, slot);
        addAction(action);
        return action;
    };
    exportAction_ = addCommand(QStringLiteral("Export Requests as HAR…"), "exportRequestsAsHAR",
                               &MainViewController::exportRequestsAsHAR);
    detailsAction_ = addCommand(QStringLiteral("Hide Details"), "toggleRequestDetails",
                                &MainViewController::toggleRequestDetails);
    searchAction_ = addCommand(QStringLiteral("Search Requests…"), "focusSearch",
                               &MainViewController::focusSearch);

    simulatorTimer_ = new QTimer(this);
    simulatorTimer_->setInterval(5000);
    logChangeTimer_ = new QTimer(this);
    logChangeTimer_->setSingleShot(true);
    logChangeTimer_->setInterval(logChangeCoalescingMilliseconds);
    connect(logChangeTimer_, &QTimer::timeout, this, [this] { updateMonitoringStatus(); });
    wire();
    changeEvent(nullptr);
}

MainViewController::~MainViewController() {
    // The children go first, while this is still whole: what they report as they go (selection,
    // focus) must not reach a window that is half destroyed.
    disconnect(qApp, nullptr, this, nullptr);
    sidebar_->onSelectionChanged = nullptr;
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    for (const auto& token : observers_)
        NotificationCenter::defaultCenter().removeObserver(token);
}

void MainViewController::wire() {
    QPointer<MainViewController> self(this);
    connect(installButton_, &QPushButton::clicked, this, &MainViewController::installExtension);
    connect(installProgress_, &QTimer::timeout, this, [this] { updateStatus(); });
    connect(turnOnButton_, &QPushButton::clicked, this, &MainViewController::turnOnProxy);

    editor_->setCatalog(catalog_);
    editor_->onChange = [this](const AppRule& rule) { ruleEdited(rule); };
    editor_->onRelaunch = [this] {
        auto rule = selectedRule();
        if (!rule)
            return;
        RelaunchRequest request;
        for (const auto& [id, need] : relaunches_.needs())
            if (id == rule->id)
                request.apps = need.apps;
        request.ruleIDs = {rule->id};
        relaunch(request);
    };
    editor_->onClearActivity = [this, self] {
        auto rule = selectedRule();
        if (!rule)
            return;
        requestLog_.clear(*rule);
        // The reply keeps the window until it arrives; it is the window's child.
        proxy_->clearActivity(rule->id, [self] {
            if (self)
                self->refreshActivity();
        });
    };
    editor_->onLaunchMonitoring = [this] { launchWithMonitoring(); };
    editor_->onOpenInspector = [this](const std::optional<std::string>& text) {
        if (onOpenInspector)
            onOpenInspector(text);
    };
    editor_->onSelectRequest = [this](const std::optional<RequestEvent>& request) {
        showRequestDetails(request);
    };
    editor_->onExportRequests = [this] { exportRequestsAsHAR(); };
    editor_->onSelectConnection = [this](const std::optional<ConnectionInfo>& connection) {
        showConnectionDetails(connection);
    };
    editor_->onAutoRelaunchChange = [this](bool on) { autoRelaunchChanged(on); };

    auto closePane = [this](bool request) {
        QTableView* table = editor_->connectionList()->tableView();
        // Closed from inside (Escape): the focus goes back to the table the row was chosen in,
        // before the pane hides and Qt hands it on to whatever control comes next.
        QWidget* pane = request ? static_cast<QWidget*>(detailsPane_) : connectionDetailsPane_;
        if (pane->isAncestorOf(QApplication::focusWidget()) && table->isVisible())
            table->setFocus(Qt::OtherFocusReason);
        table->clearSelection();
        const bool before = showsDetailsPane();
        if (request) {
            detailsRequest_.reset();
            detailsPane_->show(std::optional<RequestEvent>{});
        } else {
            detailsConnection_.reset();
            connectionDetailsPane_->show(std::optional<ConnectionInfo>{});
        }
        if (before != showsDetailsPane())
            setNeedsLayout();
    };
    connectionDetailsPane_->onClose = [closePane] { closePane(false); };
    detailsPane_->onClose = [closePane] { closePane(true); };

    NotificationCenter& center = NotificationCenter::defaultCenter();
    auto onMain = [self](std::function<void(MainViewController&)> work) {
        return [self, work = std::move(work)](const Notification&) {
            if (self)
                work(*self);
        };
    };
    // Rule changes come from the store's notification (the application keeps the store's own
    // callback for handing every change to the proxy controller).
    observers_.push_back(center.addObserver(std::string(RuleStore::didChangeNotification), &store_,
                                            onMain([](auto& v) { v.storeChanged(); })));
    observers_.push_back(center.addObserver(std::string(RequestLog::didChangeNotification),
                                            &requestLog_,
                                            onMain([](auto& v) { v.requestLogChanged(); })));
    observers_.push_back(center.addObserver("SimulatorCatalogDidChange", catalog_.get(),
                                            onMain([](auto& v) { v.catalogChanged(); })));
    connect(qApp, &QApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive)
            catalog_->refresh();
    });
    connect(simulatorTimer_, &QTimer::timeout, this, [this] {
        if (windowIsVisible())
            catalog_->refresh();
    });
    simulatorTimer_->start();
    sidebar_->onSelectionChanged = [this] { refreshEditor(); };
    // The search decides which requests Export saves: the command follows each edit (the list
    // applies the search first, connected before this).
    connect(editor_->connectionList()->searchField(), &QLineEdit::textChanged, this,
            &MainViewController::updateCommands);

    catalog_->refresh();
    sidebar_->rebuildRows();
    // The last selected rule, else the store's first rule.
    std::optional<UUID> initial;
    if (auto text = store_.defaults()->string(SidebarView::lastSelectedRuleKey))
        if (auto id = UUID::fromString(*text); id && store_.rule(*id))
            initial = *id;
    if (!initial && !store_.configuration().rules.empty())
        initial = store_.configuration().rules.front().id;
    if (initial)
        sidebar_->selectRule(*initial);
    refreshEditor();
    updateStatus();
}

// ---- selection and the rule flow
// -----------------------------------------------------------------

std::optional<AppRule> MainViewController::selectedRule() const {
    return sidebar_->selectedRule();
}

void MainViewController::selectRule(const UUID& id) {
    sidebar_->selectRule(id);
    refreshEditor();
}

void MainViewController::ruleEdited(const AppRule& rule) {
    store_.update(rule);
}

void MainViewController::storeChanged() {
    setNeedsLayout();
    std::optional<UUID> keep;
    if (auto rule = selectedRule())
        keep = rule->id;
    else if (editor_->rule())
        keep = editor_->rule()->id;
    sidebar_->rebuildRows();
    if (keep && store_.rule(*keep))
        sidebar_->selectRule(*keep);
    refreshEditor();
    updateStatus();
    checkRelaunchNeeds();
}

void MainViewController::catalogChanged() {
    // A device renamed or an app found: the rows' names and icons come from the catalog too. The
    // rebuild keeps the selected rule.
    sidebar_->rebuildRows();
    if (auto rule = selectedRule())
        editor_->show(*rule);
    checkRelaunchNeeds();
}

void MainViewController::refreshEditor() {
    auto rule = selectedRule();
    // The last rule removed by keys: the sidebar holding the focus hides, and the keys go on to
    // adding an app rather than to whatever control follows in the window.
    const bool focusLeavesSidebar = !rule && store_.configuration().rules.empty() &&
                                    sidebar_->isAncestorOf(QApplication::focusWidget());
    // The keys in the editor as it goes with its rule (also under a menu of its, which gives
    // them back to its hidden button as it closes): Qt leaves them on a hidden control or hands
    // them to whatever follows in the window.
    QWidget* const keysBefore = window()->focusWidget();
    const bool focusLeavesEditor =
        !rule && keysBefore && editorScrollView_->isAncestorOf(keysBefore);
    editorScrollView_->setVisible(rule.has_value());
    emptyState_->setVisible(!rule);
    if (focusLeavesSidebar) {
        updateEmptyStateSteps();
        if (QPushButton* button = addAppButton())
            button->setFocus(Qt::OtherFocusReason);
    }
    sidebar_->removeButton()->setEnabled(rule.has_value());
    if (rule) {
        if (!editor_->rule() || editor_->rule()->id != rule->id)
            closeDetails();
        editor_->show(*rule);
        editor_->showRelaunchState(relaunches_.state(rule->id), autoRelaunch());
        updateMonitoringStatus();
    } else {
        editor_->showNoRule();
    }
    // The notice box gives way to the steps while they show.
    noticeBox_->setVisible(status_.notice.has_value() && emptyState_->isHidden());
    updateEmptyStateSteps();
    // They go where the menu bar's let-go puts them, heard there alone.
    if (focusLeavesEditor) {
        setNeedsLayout();
        layoutIfNeeded();
        keysToWhatReplacedTheEditor();
    }
    if (auto* bar = qobject_cast<QMenuBar*>(window()->focusWidget()); bar && !menuBarWatch_) {
        QPointer<MainViewController> self(this);
        menuBarWatch_ = new MenuBarLetGo(bar, [self] {
            if (self)
                self->keysToWhatReplacedTheEditor();
        });
    }
    updateCommands();
    refreshStats();
    setNeedsLayout();
}

void MainViewController::closeDetails() {
    const bool before = showsDetailsPane();
    detailsRequest_.reset();
    detailsPane_->show(std::optional<RequestEvent>{});
    detailsConnection_.reset();
    connectionDetailsPane_->show(std::optional<ConnectionInfo>{});
    if (before != showsDetailsPane())
        setNeedsLayout();
}

void MainViewController::showRequestDetails(const std::optional<RequestEvent>& request) {
    if (request && !(detailsRequest_ && detailsRequest_->id == request->id))
        Analytics::capture("Request.opened", {{"where", "mainWindow"}});
    const bool before = showsDetailsPane();
    detailsRequest_ = request;
    detailsPane_->show(request);
    if (before != showsDetailsPane())
        setNeedsLayout();
}

void MainViewController::showConnectionDetails(const std::optional<ConnectionInfo>& connection) {
    const bool before = showsDetailsPane();
    detailsConnection_ = connection;
    connectionDetailsPane_->show(connection);
    if (before != showsDetailsPane())
        setNeedsLayout();
}

void MainViewController::refreshActivity() {
    auto rule = selectedRule();
    if (!rule || !rule->isEnabled)
        return;
    QPointer<MainViewController> self(this);
    UUID asked = rule->id;
    proxy_->requestActivity(asked, [self, asked](std::optional<ConnectionActivity> activity) {
        if (!self || !activity)
            return;
        auto current = self->selectedRule();
        if (current && current->id == asked)
            self->editor_->updateActivity(*activity);
    });
}

void MainViewController::showAddMenu() {
    // Onboarding and the tray show the window just before: the menu waits until the window is
    // active and laid out, so that it opens at its button and Escape gives the focus back there.
    QPointer<MainViewController> self(this);
    sidebar_->refreshCatalogThen([self] {
        if (!self)
            return;
        whenActive(self->window(), [self] {
            if (self)
                self->presentAddMenu();
        });
    });
}

void MainViewController::presentAddMenu() {
    layoutIfNeeded();
    if (sidebar_->isVisible()) {
        sidebar_->presentAddMenu();
        return;
    }
    // No rule yet: the sidebar is hidden, and the getting-started step's button adds an app.
    QWidget* anchor = this;
    if (emptyState_->isVisible())
        emptyState_->layoutIfNeeded();
    if (QPushButton* button = addAppButton())
        anchor = button;
    sidebar_->presentAddMenu(anchor);
}

void MainViewController::keysToWhatReplacedTheEditor() {
    QWidget* to = nullptr;
    if (emptyState_->isVisible()) {
        // Not the install step's button: Return there would ask for the password.
        to = addAppButton();
        if (!to && sidebar_->listView()->isVisible())
            to = sidebar_->listView();
    } else if (editorScrollView_->isVisible()) {
        const std::vector<QWidget*> order = layoutTabOrder({editorScrollView_});
        if (!order.empty())
            to = order.front();
    }
    if (to)
        to->setFocus(Qt::OtherFocusReason);
}

QPushButton* MainViewController::addAppButton() const {
    if (!emptyState_->isVisible())
        return nullptr;
    const std::vector<GettingStartedStep> steps = gettingStartedSteps(statusInput());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].action || steps[i].action->command != StepCommand::addApp)
            continue;
        const std::vector<QPushButton*> buttons = emptyState_->buttons(i);
        if (!buttons.empty() && buttons.front()->isVisible())
            return buttons.front();
        return nullptr;
    }
    return nullptr;
}

// ---- extension status --------------------------------------------------------------------------

ExtensionStatusInput MainViewController::statusInput() const {
    ExtensionStatusInput in;
    in.extension = extensionPhaseOf(proxy_->extensionState);
    if (auto* failed =
            std::get_if<ProxyController::ExtensionState::Failed>(&proxy_->extensionState.value))
        in.failureMessage = failed->message;
    in.proxy = proxyPhaseOf(proxy_->proxyStatus);
    in.isIdle = proxy_->isIdle();
    for (const AppRule& rule : store_.configuration().rules) {
        in.watching += rule.isEnabled ? 1 : 0;
        in.throttled += rule.changesTraffic() ? 1 : 0;
    }
    in.hasRules = !store_.configuration().rules.empty();
    in.lastError = proxy_->lastError;
    in.isStarting = proxy_->isStarting;
    in.reasonPending = proxy_->reasonPending;
    // Right after a click on install, a failure still shows as the click's progress.
    if (installProgress_->isActive() && in.extension == ExtensionPhase::failed) {
        in.extension = ExtensionPhase::activating;
        in.failureMessage.clear();
    }
    in.helperPath = helperPath_;
    in.asRoot = asRoot_;
    in.uid = static_cast<unsigned>(getuid());
    in.systemdRuns = proxy_->systemdRuns;
    return in;
}

void MainViewController::updateStatus() {
    const ExtensionStatusInput in = statusInput();
    status_ = extensionStatus(in);
    // Said to a reader once it has been still a moment: not at each repaint, nor each step on
    // the way.
    const std::string said = statusAnnouncementText(status_);
    if (said != statusSaid_ || isPassingStatus(in) != statusPassing_) {
        statusSaid_ = said;
        statusPassing_ = isPassingStatus(in);
        announceTimer_->start();
    }
    statusPill_->setText(QString::fromStdString(status_.pillText));
    statusPill_->setColor(status_.color);
    setSafeToolTip(statusPill_, QString::fromStdString(status_.toolTip()));
    statusPill_->setAccessibleName(QString::fromStdString(status_.pillText));
    noticeLabel_->setText(QString::fromStdString(status_.notice.value_or("")));
    noticeCommand_->setCommand(QString::fromStdString(status_.command));
    noticeCommand_->setVisible(!status_.command.empty());
    noticeBox_->setVisible(status_.notice.has_value() && emptyState_->isHidden());
    installButton_->setVisible(status_.showsInstall);
    if (installKeepsFocus_ && !installProgress_->isActive()) {
        installKeepsFocus_ = false;
        if (status_.showsInstall)
            installButton_->setFocus(Qt::OtherFocusReason);
    }
    turnOnButton_->setVisible(status_.showsTurnOn);
    updateEmptyStateSteps();
    setNeedsLayout();
    if (proxy_->proxyStatus == VPNStatus::connected)
        startTimers();
    else
        stopTimers();
}

void MainViewController::proxyControllerDidChange(ProxyController& controller) {
    ExtensionChangeActions actions = changes_.change(extensionPhaseOf(controller.extensionState),
                                                     proxyPhaseOf(controller.proxyStatus));
    if (actions.applyRules)
        controller.apply(store_.configuration());
    if (actions.pushConfiguration)
        controller.pushConfiguration(store_.configuration());
    const bool statusChanged = controller.proxyStatus != lastProxyStatus_;
    lastProxyStatus_ = controller.proxyStatus;
    updateStatus();
    if (statusChanged)
        checkRelaunchNeeds();
}

void MainViewController::installExtension() {
    startInstall(false);
}

void MainViewController::startInstall(bool installApproved) {
    // An answer that comes at once (the same failure again) would leave the window as it was.
    installKeepsFocus_ = window()->focusWidget() == installButton_;
    // The button hides as the install starts; as root its question follows once the activator
    // has looked for a daemon, and the keys go there.
    if (installKeepsFocus_)
        holdFocusReportsForComingWindow();
    installProgress_->start();
    proxy_->activateExtension(installApproved);
    updateStatus();
}

void MainViewController::setInstallCommandContext(std::string helperPath, bool asRoot) {
    helperPath_ = std::move(helperPath);
    asRoot_ = asRoot;
    updateStatus();
}

void MainViewController::turnOnProxy() {
    proxy_->saveConfiguration(store_.configuration());
}

void MainViewController::installFromStep(QPushButton* pressed) {
    stepInstallKeepsFocus_ = pressed && pressed->hasFocus();
    stepKeysExpected_ = pressed;
    // The step's text says what its button installs where: as root the click is the answer to
    // the install, and no question follows.
    startInstall(true);
}

void MainViewController::returnKeysToStep(QWidget* before) {
    if (!stepInstallKeepsFocus_)
        return;
    // The user moved the keys since the steps were last shown: they stay where the user put
    // them. Moves made by the rebuild itself (a row made anew) are not the user's.
    if (emptyState_->isHidden() || before != stepKeysExpected_.data()) {
        stepInstallKeepsFocus_ = false;
        return;
    }
    // The click's answer may pass through the click's progress and the password prompt (no
    // button while the install runs: the keys wait on none) before the last word, at once or
    // much later; the keys are on the step's button whenever it shows, until the answer is
    // final.
    const std::vector<QPushButton*> buttons = emptyState_->buttons(0);
    if (!buttons.empty() && window()->focusWidget() != buttons.front())
        buttons.front()->setFocus(Qt::OtherFocusReason);
    stepKeysExpected_ = window()->focusWidget();
    const ExtensionPhase phase = statusInput().extension;
    if (phase != ExtensionPhase::activating && phase != ExtensionPhase::needsApproval)
        stepInstallKeepsFocus_ = false;
}

void MainViewController::updateEmptyStateSteps() {
    if (emptyState_->isHidden())
        return;
    QWidget* const keysBefore = window()->focusWidget();
    std::vector<EmptyStateView::Step> steps;
    QPointer<MainViewController> self(this);
    auto button =
        [self](const std::optional<StepButton>& b) -> std::optional<EmptyStateView::Action> {
        if (!b)
            return std::nullopt;
        StepCommand command = b->command;
        return EmptyStateView::Action{QString::fromStdString(b->title),
                                      [self, command](QPushButton* pressed) {
                                          if (!self)
                                              return;
                                          switch (command) {
                                          case StepCommand::install:
                                              self->installFromStep(pressed);
                                              break;
                                          case StepCommand::turnOn:
                                              self->turnOnProxy();
                                              break;
                                          case StepCommand::addApp: {
                                              QPointer<QPushButton> from(pressed);
                                              self->sidebar_->refreshCatalogThen([self, from] {
                                                  if (self)
                                                      self->sidebar_->presentAddMenu(from.data());
                                              });
                                              break;
                                          }
                                          }
                                      }};
    };
    const std::vector<GettingStartedStep> model = gettingStartedSteps(statusInput());
    for (const GettingStartedStep& step : model)
        steps.push_back({QString::fromStdString(step.title), QString::fromStdString(step.detail),
                         step.state, button(step.action), button(step.secondaryAction),
                         QString::fromStdString(step.command), QString::fromStdString(step.note),
                         QString::fromStdString(step.noteCommand)});
    // The step's button pressed by keys goes while the click's answer comes: it lets go of them
    // rather than hand them to "Add App…", which a reader would announce (and Space press)
    // meanwhile. They come back with the button.
    const std::vector<QPushButton*> shown = emptyState_->buttons(0);
    if (stepInstallKeepsFocus_ && !steps.empty() && !steps.front().action && !shown.empty() &&
        shown.front()->hasFocus())
        shown.front()->clearFocus();
    auto isStepButton = [this](const QWidget* widget) {
        for (std::size_t i = 0; widget && i < emptyState_->stepViews().size(); ++i)
            for (const QPushButton* button : emptyState_->buttons(i))
                if (button == widget)
                    return true;
        return false;
    };
    const bool keysOnStep = isStepButton(keysBefore);
    const QString titleBefore =
        keysOnStep ? static_cast<QPushButton*>(keysBefore)->text() : QString();
    emptyState_->setSteps(std::move(steps));
    // The button the keys were on went with its step ("Add App…" once a rule is there, however
    // it came): Qt handed them to the next control in the window, which may be the install's.
    // They go to one that starts nothing, and only that one is announced: the sidebar's add
    // button, where Return opens its menu (on the rule list it would reach the window's Return,
    // the install step's).
    auto* keysNow = qobject_cast<QPushButton*>(window()->focusWidget());
    const bool sameButton = keysNow && isStepButton(keysNow) && keysNow->text() == titleBefore;
    if (keysOnStep && !stepInstallKeepsFocus_ && !isStepButton(keysBefore) && !sameButton) {
        // The sidebar shows with the first rule at the next layout: now, so it can take them.
        setNeedsLayout();
        layoutIfNeeded();
        if (sidebar_->addButton()->isVisible())
            sidebar_->addButton()->setFocus(Qt::OtherFocusReason);
        else
            keysToWhatReplacedTheEditor();
    }
    returnKeysToStep(keysBefore);
}

// ---- commands ----------------------------------------------------------------------------------

bool MainViewController::showsRequestDetails() const {
    auto value = store_.defaults()->object(showsRequestDetailsKey);
    if (value)
        if (auto flag = value->boolValue())
            return *flag;
    return true;
}

bool MainViewController::showsDetailsPane() const {
    if (!showsRequestDetails())
        return false;
    auto rule = selectedRule();
    if (!rule)
        return false;
    return rule->simulator ? detailsRequest_.has_value() : detailsConnection_.has_value();
}

void MainViewController::toggleRequestDetails() {
    store_.defaults()->change({{showsRequestDetailsKey, DefaultsValue(!showsRequestDetails())}});
    updateCommands();
    setNeedsLayout();
}

void MainViewController::exportRequestsAsHAR() {
    auto rule = selectedRule();
    if (!rule || !rule->simulator || !onExportHAR)
        return;
    onExportHAR(editor_->connectionList()->requests(), rule->displayName, window());
}

void MainViewController::focusSearch() {
    if (!selectedRule())
        return;
    editor_->connectionList()->searchField()->setFocus(Qt::ShortcutFocusReason);
}

void MainViewController::updateCommands() {
    auto rule = selectedRule();
    MainWindowCommandState state = mainWindowCommandState(
        rule.has_value(), rule && rule->simulator.has_value(),
        !editor_->connectionList()->requests().empty(), showsRequestDetails());
    exportAction_->setEnabled(state.exportEnabled);
    detailsAction_->setText(QString::fromStdString(state.detailsTitle));
    detailsAction_->setEnabled(state.detailsEnabled);
}

// ---- layout ------------------------------------------------------------------------------------

void MainViewController::layoutSubviews() {
    FlippedView::layoutSubviews();
    MainWindowLayoutInput in;
    in.width = width();
    in.height = height();
    in.hasRules = !store_.configuration().rules.empty();
    const QSize pill = statusPill_->sizeHint();
    in.pillWidth = pill.width();
    in.pillHeight = pill.height();
    auto fitted = [](QPushButton* button) -> std::optional<Rect> {
        if (button->isHidden())
            return std::nullopt;
        QSize size = button->sizeHint();
        // Fusion leaves a long title a few pixels of margin; keep 12 on each side.
        const int titled = button->fontMetrics().horizontalAdvance(button->text()) + 24;
        return Rect{0, 0, double(std::max(size.width(), titled)), double(size.height())};
    };
    in.turnOnButton = fitted(turnOnButton_);
    in.installButton = fitted(installButton_);
    in.layoutNotice = !noticeBox_->isHidden() && emptyState_->isHidden();
    // The command to run by hand sits under the notice's text, inside its box.
    const double commandHeight =
        noticeCommand_->isHidden() ? 0 : double(noticeCommand_->rowHeight() + 8);
    in.noticeLabelHeight = [this, commandHeight](double w) {
        return double(noticeLabel_->heightForWidth(int(w))) + commandHeight;
    };
    in.showsDetailsPane = showsDetailsPane();
    const MainWindowLayout layout = layoutMainWindow(in);
    auto place = [](QWidget* view, const Rect& r) { view->setGeometry(toQRectF(r).toRect()); };

    for (QWidget* view : {sidebarBackground_, static_cast<QWidget*>(sidebar_), sidebarSeparator_})
        view->setVisible(!layout.sidebarHidden);
    place(sidebarBackground_, layout.sidebarBackground);
    // The sidebar view holds the list and its bottom bar with the two buttons.
    place(sidebar_, Rect{0, layout.tableScrollView.y, layout.sidebarBackground.width,
                         std::max(0.0, in.height - layout.tableScrollView.y)});
    place(sidebarSeparator_, layout.sidebarSeparator);
    place(statusPill_, layout.statusPill);
    if (layout.turnOnButton)
        place(turnOnButton_, *layout.turnOnButton);
    if (layout.installButton)
        place(installButton_, *layout.installButton);
    place(topSeparator_, layout.topSeparator);
    if (layout.noticeBox) {
        place(noticeBox_, *layout.noticeBox);
        place(noticeIcon_, layout.noticeIcon);
        Rect text = layout.noticeLabel;
        text.height -= commandHeight;
        place(noticeLabel_, text);
        place(noticeCommand_, Rect{text.x, text.maxY() + 8, text.width, commandHeight - 8});
    }
    auto rule = selectedRule();
    detailsPane_->setVisible(in.showsDetailsPane && rule && rule->simulator);
    connectionDetailsPane_->setVisible(in.showsDetailsPane && rule && !rule->simulator);
    detailsSeparator_->setVisible(in.showsDetailsPane);
    if (in.showsDetailsPane) {
        place(detailsPane_, layout.detailsPane);
        place(connectionDetailsPane_, layout.detailsPane);
        place(detailsSeparator_, layout.detailsSeparator);
    }
    place(editorScrollView_, layout.editorScrollView);
    const QSize viewport = editorScrollView_->viewport()->size();
    editor_->resize(viewport.width(), std::max(viewport.height(), editor_->height()));
    // The list follows the viewport's height, also when the editor's own size stays.
    editor_->setNeedsLayout();
    editor_->layoutIfNeeded();
    place(emptyState_, layout.emptyState);
}

bool MainViewController::focusNextPrevChild(bool next) {
    std::vector<QWidget*> topBar{installButton_, turnOnButton_};
    std::sort(topBar.begin(), topBar.end(),
              [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
    const std::vector<QWidget*> blocks{
        topBar[0],   topBar[1],         sidebar_,     noticeBox_,
        emptyState_, editorScrollView_, detailsPane_, connectionDetailsPane_};
    return focusNextInLayout(blocks, next) || FlippedView::focusNextPrevChild(next);
}

void MainViewController::changeEvent(QEvent* event) {
    if (event)
        FlippedView::changeEvent(event);
    if (event && event->type() != QEvent::PaletteChange && event->type() != QEvent::StyleChange)
        return;
    // The sidebar's backdrop: the window colour shaded towards the text colour.
    const Theme& theme = Theme::shared();
    QColor sidebarFill = theme.color(SemanticColor::windowBackground);
    sidebarFill = theme.isDark() ? sidebarFill.lighter(115) : sidebarFill.darker(104);
    sidebarBackground_->setStyleSheet(
        QStringLiteral("background: %1;").arg(sidebarFill.name(QColor::HexArgb)));
    const QString line = QStringLiteral("background: %1;")
                             .arg(theme.color(SemanticColor::separator).name(QColor::HexArgb));
    for (QWidget* separator : {sidebarSeparator_, topSeparator_, detailsSeparator_})
        separator->setStyleSheet(line);
    noticeIcon_->setPixmap(QPixmap::fromImage(
        symbolImage(QStringLiteral("exclamationmark.triangle.fill"), 14, QFont::Normal,
                    theme.color(SemanticColor::systemOrange), devicePixelRatioF())));
}

void MainViewController::keyPressEvent(QKeyEvent* event) {
    // "Turn On" is the window's default button: Return presses it where no control of the window
    // took the key first. A search field's Return stays the field's.
    const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (isReturn && modifiers == Qt::NoModifier && turnOnButton_->isVisible() &&
        turnOnButton_->isEnabled() && !qobject_cast<QLineEdit*>(window()->focusWidget())) {
        turnOnButton_->click();
        return;
    }
    FlippedView::keyPressEvent(event);
}

bool MainViewController::windowIsVisible() const {
    const QWidget* top = window();
    return top && top->isVisible() && !top->isMinimized() && top->windowHandle() &&
           top->windowHandle()->isExposed();
}

// ---- statistics
// ----------------------------------------------------------------------------------

void MainViewController::startTimers() {
    if (statsTimer_)
        return;
    statsTimer_ = new QTimer(this);
    statsTimer_->setObjectName(QStringLiteral("statsTimer"));
    statsTimer_->setInterval(1000);
    connect(statsTimer_, &QTimer::timeout, this, [this] {
        refreshStats();
        refreshActivity();
        updateMonitoringStatus();
    });
    statsTimer_->start();
    coverageTimer_ = new QTimer(this);
    coverageTimer_->setObjectName(QStringLiteral("coverageTimer"));
    coverageTimer_->setInterval(5000);
    connect(coverageTimer_, &QTimer::timeout, this, &MainViewController::checkRelaunchNeeds);
    coverageTimer_->start();
    refreshStats();
    checkRelaunchNeeds();
}

void MainViewController::stopTimers() {
    const bool wereRunning = statsTimer_ != nullptr;
    delete statsTimer_;
    statsTimer_ = nullptr;
    delete coverageTimer_;
    coverageTimer_ = nullptr;
    rates_.clear();
    if (editor_->rule())
        editor_->updateStats(std::nullopt, 0, 0);
    if (wereRunning)
        checkRelaunchNeeds();
}

void MainViewController::refreshStats() {
    if (proxy_->proxyStatus != VPNStatus::connected) {
        // The idle texts of the statistics line, for whichever rule the editor shows now.
        if (editor_->rule())
            editor_->updateStats(std::nullopt, 0, 0);
        return;
    }
    if (!selectedRule())
        return;
    QPointer<MainViewController> self(this);
    proxy_->requestStats([self](std::vector<RuleStats> stats) {
        if (self)
            self->statsArrived(stats);
    });
}

void MainViewController::statsArrived(const std::vector<RuleStats>& stats) {
    auto rates = rates_.arrived(stats, clocks_.uptime());
    auto rule = selectedRule();
    if (!rule)
        return;
    SelectedRuleStats selected = selectedRuleStats(rule->id, stats, rates);
    editor_->updateStats(selected.stats, selected.rates.download, selected.rates.upload);
}

// ---- relaunch coordination ----------------------------------------------------------------------

bool MainViewController::autoRelaunch() const {
    return store_.defaults()->boolValue(autoRelaunchKey).value_or(false);
}

void MainViewController::checkRelaunchNeeds() {
    auto connected = proxy_->connectedSince();
    const auto& rules = store_.configuration().rules;
    const bool anySimulatorRule = std::any_of(rules.begin(), rules.end(), [](const AppRule& r) {
        return r.isEnabled && r.simulator.has_value();
    });
    if (!connected || !anySimulatorRule) {
        applyRelaunchNeeds({});
        return;
    }
    const double since = std::chrono::duration<double>(connected->time_since_epoch()).count();
    std::map<UUID, CoverageStart> coverage;
    for (const auto& [id, change] : store_.coverageChanges()) {
        std::string reason;
        switch (change.reason) {
        case CoverageChange::Reason::added:
            reason = "you added this rule";
            break;
        case CoverageChange::Reason::enabled:
            reason = "you started watching it";
            break;
        case CoverageChange::Reason::retargeted:
            reason = "you changed which app, simulator or hosts this rule applies to";
            break;
        }
        coverage[id] = {change.date + referenceDateOffsetSeconds, reason};
    }
    QPointer<MainViewController> self(this);
    ThrottleConfiguration configuration = proxy_->throttleConfiguration(store_.configuration());
    catalog_->runningApps(
        [self, configuration, coverage, since](std::vector<RunningSimulatorApp> running) {
            if (self)
                self->applyRelaunchNeeds(
                    findAppsNeedingRelaunch(running, configuration, coverage, since));
        });
}

void MainViewController::applyRelaunchNeeds(RelaunchNeeds needs) {
    auto automatic =
        relaunches_.storeNeeds(std::move(needs), autoRelaunch(), isLaunchingWithMonitoring_);
    NotificationCenter::defaultCenter().post(relaunchNeedsDidChange, this);
    if (automatic)
        relaunch(*automatic);
    else
        showRelaunchBanner();
}

void MainViewController::showRelaunchBanner() {
    auto rule = selectedRule();
    editor_->showRelaunchState(relaunches_.state(rule ? std::optional(rule->id) : std::nullopt),
                               autoRelaunch());
}

void MainViewController::relaunch(const RelaunchRequest& request) {
    if (!relaunches_.begin(request))
        return;
    Analytics::capture("Monitoring.relaunched");
    monitoringStartedAt_ = clocks_.now();
    showRelaunchBanner();
    QPointer<MainViewController> self(this);
    catalog_->relaunch(request.apps, [self](SimulatorCatalog::RelaunchOutcome outcome) {
        if (!self)
            return;
        std::vector<std::pair<RunningSimulatorApp, std::string>> failures;
        for (const auto& [app, error] : outcome)
            failures.emplace_back(app, error.description());
        self->relaunchFinished(failures);
    });
}

void MainViewController::relaunchFinished(
    const std::vector<std::pair<RunningSimulatorApp, std::string>>& failures) {
    monitoringStartedAt_ = clocks_.now();
    const std::uint64_t serial = relaunches_.finish(failures);
    showRelaunchBanner();
    if (failures.empty()) {
        QPointer<MainViewController> self(this);
        QTimer::singleShot(4000, this, [self, serial] {
            if (self && self->relaunches_.hideResult(serial))
                self->showRelaunchBanner();
        });
    }
    checkRelaunchNeeds();
}

void MainViewController::autoRelaunchChanged(bool on) {
    store_.defaults()->change({{autoRelaunchKey, DefaultsValue(on)}});
    checkRelaunchNeeds();
}

std::vector<std::string> MainViewController::relaunchCandidateNames() const {
    return relaunches_.candidateNames();
}

void MainViewController::relaunchNeededApps() {
    relaunch(relaunches_.allNeeded());
}

// ---- request monitoring
// --------------------------------------------------------------------------

void MainViewController::requestLogChanged() {
    if (!logChangeTimer_->isActive())
        logChangeTimer_->start();
}

void MainViewController::updateMonitoringStatus() {
    logChangeTimer_->stop(); // this update covers any change still waiting
    auto rule = selectedRule();
    if (!rule || !rule->simulator)
        return;
    const bool starting = relaunches_.isRelaunching() ||
                          clocks_.now() - monitoringStartedAt_ < monitoringWindowSeconds;
    const bool reporting = requestLog_.isReporting(*rule);
    if (reporting != editor_->isMonitoringRequests) {
        editor_->isMonitoringRequests = reporting;
        if (editor_->rule() && !editor_->rule()->isEnabled)
            editor_->updateStats(std::nullopt, 0, 0);
    }
    // The prompt to start monitoring says it all: no text over it.
    const std::string emptyMessage = reporting ? "Monitoring. Use the app to see its requests here."
                                     : starting ? "Starting request monitoring…"
                                                : "";
    const bool needsMonitoring = !reporting && !starting;
    // The covered events are shared with the log, never copied. The list follows the log by its
    // changes: a new report costs what it changed, not a new list of every request; an unchanged
    // log and rule keep the list as it is, so a status tick costs no reload.
    ConnectionListView& list = *editor_->connectionList();
    const std::uint64_t revision = requestLog_.revision();
    std::optional<std::vector<RequestLog::Change>> changes;
    if (listedRevision_ && listedRule_ == rule) {
        if (revision == *listedRevision_)
            changes.emplace();
        else if ((changes = requestLog_.changesSince(*listedRevision_)) &&
                 changes->size() > requestLog_.count() / 4 + 64)
            changes.reset(); // as costly as reading the list anew
    }
    if (changes)
        for (auto& change : *changes)
            if (change.request &&
                !RequestLog::covers(
                    RequestLog::key(change.request->bundleID, change.request->device), *rule))
                change.request.reset();
    if (!changes || !list.changeRequests(*changes, emptyMessage, needsMonitoring)) {
        const auto listing = requestLog_.listing(*rule);
        list.update(std::shared_ptr<const SharedRequests>(listing, &listing->events), emptyMessage,
                    needsMonitoring, listing->positions);
    }
    listedRevision_ = revision;
    listedRule_ = rule;
    updateCommands();
    if (starting)
        scheduleMonitoringRecheck();
}

void MainViewController::scheduleMonitoringRecheck() {
    if (isRecheckingMonitoring_)
        return;
    isRecheckingMonitoring_ = true;
    QPointer<MainViewController> self(this);
    QTimer::singleShot(int(monitoringWindowSeconds * 1000), this, [self] {
        if (!self)
            return;
        self->isRecheckingMonitoring_ = false;
        self->updateMonitoringStatus();
    });
}

void MainViewController::launchWithMonitoring() {
    auto rule = selectedRule();
    if (!rule || !rule->simulator)
        return;
    std::vector<SimulatorDevice> devices;
    for (const SimulatorDevice& device : catalog_->bootedDevices())
        if (!rule->simulator->deviceUDID ||
            QString::fromStdString(device.udid)
                    .compare(QString::fromStdString(*rule->simulator->deviceUDID),
                             Qt::CaseInsensitive) == 0)
            devices.push_back(device);
    if (!rule->matchesAnyApp()) {
        std::vector<SimulatorLaunchTarget> pairs;
        for (const SimulatorDevice& device : devices)
            for (const SimulatorApp& app : device.apps)
                if (app.bundleIdentifier == rule->appIdentifier) {
                    pairs.push_back({rule->appIdentifier, device.udid});
                    break;
                }
        launchMonitored(std::move(pairs), *rule);
        return;
    }
    QPointer<MainViewController> self(this);
    AppRule copy = *rule;
    catalog_->runningApps([self, copy, devices](std::vector<RunningSimulatorApp> running) {
        if (!self)
            return;
        std::vector<SimulatorLaunchTarget> pairs;
        for (const RunningSimulatorApp& app : running)
            if (std::any_of(devices.begin(), devices.end(),
                            [&](const SimulatorDevice& d) { return d.udid == app.deviceUDID; }))
                pairs.push_back({app.app.bundleIdentifier, app.deviceUDID});
        self->launchMonitored(std::move(pairs), copy);
    });
}

void MainViewController::launchMonitored(std::vector<SimulatorLaunchTarget> pairs,
                                         const AppRule& rule) {
    // Without simulator tools no app can be found; the catalog's last listing already knows, so
    // the tool is not asked again here.
    if (pairs.empty() && catalog_->errorMessage()) {
        showAlert(QStringLiteral("Couldn't launch with request monitoring"),
                  QString::fromStdString(*catalog_->errorMessage()));
        return;
    }
    if (pairs.empty()) {
        const SimulatorScope& scope = *rule.simulator;
        std::string place;
        if (!scope.deviceUDID)
            place = rule.matchesAnyApp() ? "the running simulators" : "a running simulator";
        else if (auto device = catalog_->device(*scope.deviceUDID))
            place = device->name;
        else
            place = scope.deviceName.value_or("Unknown Simulator");
        std::string message =
            rule.matchesAnyApp()
                ? "No apps are running on " + place + ". Open an app, then try again."
                : rule.displayName + " isn't installed on " + place + ".";
        showAlert(QStringLiteral("Nothing to monitor"), QString::fromStdString(message));
        return;
    }
    monitoringStartedAt_ = clocks_.now();
    isLaunchingWithMonitoring_ = true;
    if (const AppRule* stored = store_.rule(rule.id); stored && !stored->isEnabled) {
        AppRule enabled = *stored;
        enabled.isEnabled = true;
        store_.update(enabled);
    }
    updateMonitoringStatus();
    QPointer<MainViewController> self(this);
    catalog_->launch(std::move(pairs), [self](std::optional<CatalogError> error) {
        if (self)
            self->monitoredLaunchFinished(error ? std::optional(error->description())
                                                : std::nullopt);
    });
}

void MainViewController::monitoredLaunchFinished(const std::optional<std::string>& error) {
    isLaunchingWithMonitoring_ = false;
    if (!error) {
        monitoringStartedAt_ = clocks_.now();
    } else {
        showAlert(QStringLiteral("Couldn't launch with request monitoring"),
                  QString::fromStdString(*error));
        monitoringStartedAt_ = -1e18; // no starting window: the prompt shows at once
    }
    updateMonitoringStatus();
}

void MainViewController::showAlert(const QString& title, const QString& message) {
    // Not modal in a nested loop: the window keeps taking catalog and timer callbacks.
    // Rule, app and device names and xcrun's error text: shown as their characters.
    QMessageBox* box =
        plainMessageBox(QMessageBox::Warning, title, message, {}, QMessageBox::Ok, this);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

} // namespace tardigon
