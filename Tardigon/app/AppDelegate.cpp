#include "AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "ActivationPolicy.h"
#include "LoginItem.h"
#include "SingleInstance.h"
#include "core/analytics/Analytics.h"
#include "core/automation/AutomationHost.h"
#include "core/http/ProbeServer.h"
#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/ExtensionActivator.h"
#include "platform/MainQueue.h"
#include "ui/common/SafeText.h"
#include "ui/common/WindowActivation.h"
#include "viewmodels/onboarding/OnboardingModel.h"

namespace tardigon {

namespace {

constexpr const char* frameKey = "NSWindow Frame MainWindow";
// What a title bar takes beside its title: the window's icon, its buttons and their margins.
constexpr int titleBarButtonsRoom = 160;

// The main view controller as the proxy controller's delegate, for as long as the widget lives.
class MainViewForwarder : public ProxyControllerDelegate {
public:
    explicit MainViewForwarder(MainViewController* view) : view_(view) {}
    void proxyControllerDidChange(ProxyController& controller) override {
        if (view_)
            view_->proxyControllerDidChange(controller);
    }

private:
    QPointer<MainViewController> view_;
};

// The controller is its activation requests' delegate and submits them to the shared activator.
std::shared_ptr<ProxyController> makeProxyController() {
    return ProxyController::make(ProxyController::Options{});
}

// The focused window's own action of that name: on the focus widget or one of its parents, or,
// when nothing has the focus, anywhere in the active window.
// The action of that name of the focused widget or one of its ancestors; else the one a shown
// widget of the active window has (the body's find commands, while the focus is in the list).
// The application's own menu items, which windows carry for their keys, are not theirs.
QAction* windowAction(const QString& name, const QObject* menuOwner) {
    auto owned = [&](QWidget* widget) -> QAction* {
        for (QAction* own : widget->actions())
            if (own->objectName() == name && own->parent() != menuOwner)
                return own;
        return nullptr;
    };
    QWidget* focus = QApplication::focusWidget();
    for (QWidget* widget = focus; widget; widget = widget->parentWidget())
        if (QAction* own = owned(widget))
            return own;
    QWidget* window = focus ? focus->window() : QApplication::activeWindow();
    if (!window)
        return nullptr;
    for (QWidget* widget : window->findChildren<QWidget*>())
        if (widget->isVisible())
            if (QAction* own = owned(widget))
                return own;
    return nullptr;
}

std::unique_ptr<AutomationHost> makeHost(const AppDelegate::Options& options,
                                         std::shared_ptr<Defaults> defaults) {
    AutomationHost::Options host;
    host.defaults = std::move(defaults);
    host.probePort = options.probePort;
    host.automationPort = options.automationPort;
    return std::make_unique<AutomationHost>(std::move(host));
}

QString messageText(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

AppDelegate::AppDelegate(Options options)
    : defaults_(options.defaults ? options.defaults : Defaults::standard()),
      host_(makeHost(options, defaults_)),
      proxy_(options.proxy ? options.proxy : makeProxyController()),
      catalog_(host_->sharedCatalog()), self_(std::make_shared<AppDelegate*>(this)) {}

AppDelegate::~AppDelegate() {
    // The windows go below; their focus changes no longer reach the menu.
    disconnect(qApp, nullptr, this, nullptr);
    for (const QMetaObject::Connection& watch : commandWatches_)
        disconnect(watch);
    NotificationCenter::defaultCenter().removeObserver(catalogObserver_);
    if (proxyObserver_)
        NotificationCenter::defaultCenter().removeObserver(proxyObserver_);
    if (installQuestion_) {
        installQuestion_->disconnect(this);
        delete installQuestion_.data();
    }
    store().onChange = nullptr;
    defaults_->watch(nullptr);
    // Quitting waits for the preferences still queued for the disk.
    defaults_->flush();
    self_.reset();
    proxyDelegate_.reset();
    onboarding_.reset();
    statusMenu_.reset();
    if (QMainWindow* window = window_.data()) {
        window->removeEventFilter(this);
        window_.clear();
        mainViewController_.clear();
        delete window;
    }
}

RuleStore& AppDelegate::store() {
    return host_->store();
}

PresetStore& AppDelegate::presets() {
    return host_->presets();
}

RequestLog& AppDelegate::requestLog() {
    return host_->requestLog();
}

// ---- members created on first use

AutomationController& AppDelegate::automation() {
    return host_->controller();
}

ProbeServer& AppDelegate::probeServer() {
    return host_->probeServer();
}

RequestInspectorWindowController& AppDelegate::requestInspector() {
    if (!requestInspector_) {
        requestInspector_ =
            std::make_unique<RequestInspectorWindowController>(requestLog(), store(), catalog_);
        // The window has no menu bar: it carries the menu's items so that their keys work in it
        // also while the main window is closed.
        requestInspector_->window()->addActions(
            QList<QAction*>(commands_.begin(), commands_.end()));
        carryQuit(requestInspector_->window());
    }
    return *requestInspector_;
}

AutomationGuideWindowController& AppDelegate::automationGuide() {
    if (!automationGuide_) {
        automationGuide_ = std::make_unique<AutomationGuideWindowController>(automation());
        automationGuide_->onActivate = [] { setActivationPolicy(ActivationPolicy::regular); };
        carryQuit(automationGuide_->window());
    }
    return *automationGuide_;
}

MiniMonitorController& AppDelegate::miniMonitor() {
    if (!miniMonitor_)
        miniMonitor_ =
            std::make_unique<MiniMonitorController>(requestLog(), store(), catalog_, proxy_);
    return *miniMonitor_;
}

// ---- launch sequence

void AppDelegate::finishLaunching(bool atLogin) {
    std::weak_ptr<AppDelegate*> weak = self_;

    QMenuBar* menuBar = makeMainMenu();
    // No self-update on Linux: nothing to start for the updater.
    Analytics::start();
    Analytics::capture("App.launched", {{"atLogin", atLogin ? "yes" : "no"}});
    probeServer().start();

    catalogObserver_ = NotificationCenter::defaultCenter().addObserver(
        "SimulatorCatalogDidChange", catalog_.get(),
        [weak](const Notification&) {
            if (auto self = weak.lock())
                (*self)->catalogDidChange();
        },
        MainQueue::notificationQueue());
    catalog_->refresh();

    automation().readiness = [this, proxy = proxy_] { return automationReadiness(); };

    store().onChange = [weak] {
        if (auto self = weak.lock())
            (*self)->rulesDidChange();
    };
    // Edits made outside (a script, a person, another instance) reach the stores.
    defaults_->watch([weak] {
        MainQueue::async([weak] {
            if (auto self = weak.lock()) {
                (*self)->store().reload();
                (*self)->presets().reload();
            }
        });
    });

    // The main window.
    auto* window = new QMainWindow;
    window->setWindowTitle(QStringLiteral("Tardigon"));
    window->setMinimumSize(760, 560);
    window->setMenuBar(menuBar);
    auto* controller = new MainViewController(store(), proxy_, catalog_, requestLog(), presets());
    controller->onOpenInspector = [weak](std::optional<std::string> id) {
        if (auto self = weak.lock())
            (*self)->openInspector(std::move(id));
    };
    window->setCentralWidget(controller);
    window->installEventFilter(this);
    // 1240 by 720 is the content's size: the menu bar, which Linux puts in the window, comes on
    // top.
    window->resize(1240, 720 + menuBar->sizeHint().height());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    if (auto saved = defaults_->data(frameKey))
        window->restoreGeometry(QByteArray(reinterpret_cast<const char*>(saved->data()),
                                           static_cast<qsizetype>(saved->size())));
    window_ = window;
    mainViewController_ = controller;
    proxyDelegate_ = std::make_shared<MainViewForwarder>(controller);
    proxy_->delegate = proxyDelegate_;

    statusMenu_ = std::make_unique<StatusMenuController>(store(), proxy_, catalog_, presets(),
                                                         automation(), *controller, [weak] {
                                                             if (auto self = weak.lock())
                                                                 (*self)->showMainWindow();
                                                         });
    StatusMenuController& menu = *statusMenu_;
    menu.loginItem.isEnabled = [] {
        return LoginItem::mainApp().status() == LoginItem::Status::enabled;
    };
    menu.loginItem.set = [](bool enable) {
        LoginItem item = LoginItem::mainApp();
        enable ? item.registerItem() : item.unregisterItem();
    };
    // Without a tray the status menu's items live in the window's own "Tardigon" menu.
    if (!menu.trayAvailable())
        menu.attachFallbackMenu(menuBar->actions().constFirst()->menu(),
                                action(QStringLiteral("checkForUpdates")));
    menu.onOpenInspector = [weak] {
        if (auto self = weak.lock())
            (*self)->openInspector(std::nullopt);
    };
    menu.onCheckForUpdates = [weak] {
        if (auto self = weak.lock())
            (*self)->checkForUpdates();
    };
    MiniMonitorController& monitor = miniMonitor();
    monitor.onOpenRequest = [weak](std::string id) {
        if (auto self = weak.lock())
            (*self)->openInspector(std::move(id));
    };
    QPointer<MainViewController> mainView(controller);
    monitor.onOpenConnection = [weak, mainView](UUID rule, UUID connection) {
        if (auto self = weak.lock()) {
            setActivationPolicy(ActivationPolicy::regular);
            bringToFront((*self)->window_);
        }
        if (mainView) {
            mainView->selectRule(rule);
            mainView->editor()->connectionList()->selectConnection(connection);
            mainView->refreshActivity();
        }
    };
    menu.onSetUpAgents = [weak] {
        if (auto self = weak.lock())
            (*self)->automationGuide().show(true);
    };
    menu.onOpenAutomationGuide = [weak] {
        if (auto self = weak.lock())
            (*self)->automationGuide().show(false);
    };
    menu.onShowMiniMonitor = [weak] {
        if (auto self = weak.lock())
            (*self)->miniMonitor().showForFrontmostApp();
    };
    menu.onShowMiniMonitorAgain = [weak](std::string key) {
        if (auto self = weak.lock())
            (*self)->miniMonitor().showAgain(key);
    };
    menu.miniMonitorHiddenApps = [weak] {
        if (auto self = weak.lock())
            return (*self)->miniMonitor().hiddenApps();
        return std::vector<std::pair<std::string, std::string>>{};
    };
    menu.miniMonitorAppToShowFor = [weak]() -> std::optional<std::string> {
        if (auto self = weak.lock())
            return (*self)->miniMonitor().appToShowFor();
        return std::nullopt;
    };
    menu.onMiniMonitorChange = [weak] {
        if (auto self = weak.lock())
            (*self)->miniMonitor().update();
    };
    monitor.update();

    bool firstRun = !atLogin && !defaults_->boolValue("OnboardingCompleted").value_or(false) &&
                    store().configuration().rules.empty();
    std::weak_ptr<AppDelegate*> weakSelf = self_;
    proxyObserver_ = NotificationCenter::defaultCenter().addObserver(
        std::string(ProxyController::didChangeNotification), proxy_.get(),
        [weakSelf](const Notification&) {
            if (auto self = weakSelf.lock())
                (*self)->askToInstallIfWaiting();
        });
    // A daemon of another user found at launch stays that user's: nothing asks to take it.
    if (!firstRun)
        proxy_->activateExtensionAtLaunch();
    // Until the extension is ready, a daemon that starts answering is found without a click.
    proxy_->watchForExtension();
    proxy_->loadManager([](const std::shared_ptr<ProxyManager>&) {});

    if (atLogin) {
        setActivationPolicy(ActivationPolicy::accessory);
        if (!menu.trayAvailable())
            window->showMinimized(); // the only way back in without a tray
    } else if (firstRun) {
        showOnboarding(*controller);
    } else {
        showMainWindow();
    }
}

void AppDelegate::askToInstallIfWaiting() {
    const bool waits =
        proxy_->extensionState.is<ProxyController::ExtensionState::NeedsApproval>() &&
        proxy_->asksToInstall;
    if (!waits) {
        // Answered another way: the question goes without answering.
        // It is no longer the question asked, also before its deferred deletion.
        if (QMessageBox* box = installQuestion_) {
            installQuestion_ = nullptr;
            box->disconnect(this);
            box->close();
        }
        return;
    }
    // Asked once the wait ends: another change of the controller meanwhile does not end it.
    if (installQuestion_ || installQuestionWait_)
        return;
    QWidget* parent = window_ && window_->isVisible() ? window_.data() : nullptr;
    // A main window just shown is activated by the window manager a moment later: a question
    // shown before that loses the activation to it and takes it back, and a reader hears the
    // question twice. The first question waits until the main window itself is active (another
    // window's activation does not end the wait), for a bound that a busy machine's window
    // manager keeps: a window manager that never activates it only delays the question.
    if (parent && !parent->isActiveWindow() && !installQuestionWaited_) {
        installQuestionWaited_ = true;
        QPointer<AppDelegate> self(this);
        QPointer<QWidget> main(parent);
        auto* wait = new QObject(this);
        installQuestionWait_ = wait;
        auto ask = [self, wait] {
            if (wait->property("asked").toBool())
                return;
            wait->setProperty("asked", true);
            wait->deleteLater();
            if (self) {
                self->installQuestionWait_ = nullptr;
                self->askToInstallIfWaiting();
            }
        };
        connect(qApp, &QGuiApplication::focusWindowChanged, wait, [main, ask] {
            if (!main || main->isActiveWindow())
                ask();
        });
        QTimer::singleShot(3000, wait, ask);
        return;
    }
    const onboarding::InstallQuestion question =
        onboarding::rootInstallQuestion(proxy_->systemdRuns);
    QMessageBox* box =
        plainMessageBox(QMessageBox::Question, QString::fromStdString(question.title),
                        QString::fromStdString(question.text),
                        QString::fromStdString(question.places + "\n\n" + question.removal),
                        QMessageBox::NoButton, parent);
    QPushButton* install =
        box->addButton(QString::fromStdString(question.installTitle), QMessageBox::AcceptRole);
    QPushButton* notNow =
        box->addButton(QString::fromStdString(question.declineTitle), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    box->setEscapeButton(notNow);
    // One path a line: the label is made wide enough that none of them wraps.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        int widest = 0;
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
        label->setMinimumWidth(widest + 8);
    }
    // The remove command is there to read: the keys stay on the answer, and a reader hears the
    // command only once the user moves to it.
    addCommandField(box, QString::fromStdString(question.removeCommand), CommandFocus::answer);
    // Modal, the question shadows the main window's menu bar and with it Ctrl+Q.
    carryQuit(box);
    installQuestion_ = box;
    // Any way of closing it but Install (Not Now, Escape, the title bar's close) installs
    // nothing.
    connect(box, &QMessageBox::finished, this, [this, box, install] {
        // It closes by itself: the change the answer makes must not close it again.
        installQuestion_ = nullptr;
        if (box->clickedButton() == install)
            proxy_->approveInstall();
        else
            proxy_->declineInstall();
    });
    box->open();
    // The question's own answer has the keys, not the command under it.
    install->setFocus(Qt::OtherFocusReason);
}

void AppDelegate::rulesDidChange() {
    proxy_->apply(store().configuration());
}

void AppDelegate::catalogDidChange() {
    auto map = catalog_->bundleIdentifiersBySigningIdentifier();
    if (map == proxy_->simulatorBundleIdentifiers)
        return;
    proxy_->simulatorBundleIdentifiers = std::move(map);
    proxy_->apply(store().configuration());
}

AutomationController::Readiness AppDelegate::automationReadiness() const {
    using State = ProxyController::ExtensionState;
    using Readiness = AutomationController::Readiness;
    const ProxyController& proxy = *proxy_;
    if (proxy.extensionState.is<State::Unknown>() || proxy.extensionState.is<State::Activating>())
        return Readiness::starting();
    if (proxy.extensionState.is<State::NeedsApproval>())
        return Readiness::notReady(
            "needs_user_approval",
            proxy.asksToInstall
                ? "answer Tardigon's question whether to install the extension (Install)."
                : "allow the extension when Tardigon asks for your password.");
    if (auto* failed = std::get_if<State::Failed>(&proxy.extensionState.value))
        return Readiness::notReady("extension_failed", failed->message);
    VPNStatus status = proxy.proxyStatus;
    bool running = status == VPNStatus::connected || status == VPNStatus::connecting ||
                   status == VPNStatus::reasserting;
    if (!proxy.isNeeded && !running)
        return Readiness::running();
    switch (status) {
    case VPNStatus::connected:
        return Readiness::running();
    case VPNStatus::invalid:
    case VPNStatus::connecting:
    case VPNStatus::reasserting:
        return Readiness::starting();
    case VPNStatus::disconnected:
        if (proxy.isStarting)
            return Readiness::starting();
        break;
    case VPNStatus::disconnecting:
        break;
    }
    return Readiness::notReady("proxy_off", "the proxy is off. Turn it on in Tardigon.");
}

// ---- menus

QAction* AppDelegate::addAction(QMenu* menu, const QString& title, const char* name,
                                const QKeySequence& shortcut) {
    auto* action = new QAction(title, this);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(shortcut);
    // Every window of the application uses these, not only the one whose menu bar shows them.
    action->setShortcutContext(Qt::ApplicationShortcut);
    menu->addAction(action);
    return action;
}

void AppDelegate::carryQuit(QWidget* window) {
    // An application shortcut works only while a widget that carries its action shows: the
    // main window's menu bar is hidden with it, so a window without a menu bar carries Quit
    // itself (the tray shows Ctrl+Q beside Quit whichever window has the keys).
    if (QAction* quit = action(QStringLiteral("quit")); quit && window)
        window->addAction(quit);
}

QAction* AppDelegate::action(const QString& name) const {
    return findChild<QAction*>(name, Qt::FindDirectChildrenOnly);
}

QMenuBar* AppDelegate::makeMainMenu() {
    // The application menu becomes "Tardigon": Linux menu bars have no unnamed first menu.
    auto* bar = new QMenuBar;
    QMenu* app = bar->addMenu(QStringLiteral("&Tardigon"));
    QAction* about = addAction(app, QStringLiteral("About Tardigon"), "about", {});
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] {
        QMessageBox* box = plainMessageBox(
            QMessageBox::NoIcon, QStringLiteral("About Tardigon"),
            QStringLiteral("Tardigon %1").arg(QString::fromStdString(Bundle::main().version())), {},
            QMessageBox::Ok, window_);
        QIcon icon = box->windowIcon();
        box->setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
        box->open();
    });
    connect(addAction(app, QStringLiteral("Check for Updates…"), "checkForUpdates", {}),
            &QAction::triggered, this, &AppDelegate::checkForUpdates);
    app->addSeparator();
    QAction* quit =
        addAction(app, QStringLiteral("Quit Tardigon"), "quit", QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // Quitting runs none of the windows' close handling (onboarding would count as skipped).
    connect(
        quit, &QAction::triggered, qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);

    // Actions answered by the window that has the focus: sent on as the window's own action of
    // the same name, when it has one.
    auto forward = [this](QMenu* menu, const QString& title, const char* name,
                          const QKeySequence& shortcut) {
        QAction* action = addAction(menu, title, name, shortcut);
        QString target = QString::fromLatin1(name);
        commands_.push_back(action);
        connect(action, &QAction::triggered, this, [this, target] {
            QWidget* focus = QApplication::focusWidget();
            QWidget* window = focus ? focus->window() : QApplication::activeWindow();
            if (QAction* own = windowAction(target, this)) {
                own->trigger();
                return;
            }
            if (window && target == QLatin1String("performMiniaturize"))
                window->showMinimized();
            else if (window && target == QLatin1String("performClose"))
                window->close();
            else if (focus && focus->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(
                                  (target + "()").toLatin1())) >= 0)
                QMetaObject::invokeMethod(focus, target.toLatin1().constData());
            // A focused control without the action (a button) has nothing to do.
        });
        return action;
    };

    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    forward(file, QStringLiteral("Export Requests as HAR…"), "exportRequestsAsHAR",
            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));

    QMenu* edit = bar->addMenu(QStringLiteral("&Edit"));
    forward(edit, QStringLiteral("Undo"), "undo", QKeySequence(Qt::CTRL | Qt::Key_Z));
    forward(edit, QStringLiteral("Redo"), "redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    edit->addSeparator();
    forward(edit, QStringLiteral("Cut"), "cut", QKeySequence(Qt::CTRL | Qt::Key_X));
    forward(edit, QStringLiteral("Copy"), "copy", QKeySequence(Qt::CTRL | Qt::Key_C));
    forward(edit, QStringLiteral("Paste"), "paste", QKeySequence(Qt::CTRL | Qt::Key_V));
    forward(edit, QStringLiteral("Select All"), "selectAll", QKeySequence(Qt::CTRL | Qt::Key_A));
    edit->addSeparator();
    forward(edit, QStringLiteral("Search Requests…"), "focusSearch",
            QKeySequence(Qt::CTRL | Qt::Key_F));
    forward(edit, QStringLiteral("Find in Body…"), "showFindBar",
            QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F));
    forward(edit, QStringLiteral("Find Next"), "findNext", QKeySequence(Qt::CTRL | Qt::Key_G));

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    forward(view, QStringLiteral("Hide Details"), "toggleRequestDetails",
            QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_0));
    // Items the focused window answers show its action's title and state at all times, so that
    // their keys work exactly when the item shows enabled.
    connect(qApp, &QApplication::focusChanged, this, &AppDelegate::scheduleCommandUpdate);
    for (QMenu* menu : {file, edit, view})
        connect(menu, &QMenu::aboutToShow, this, &AppDelegate::updateCommands);

    QMenu* windowMenu = bar->addMenu(QStringLiteral("&Window"));
    connect(addAction(windowMenu, QStringLiteral("Request Inspector…"), "openRequestInspector",
                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I)),
            &QAction::triggered, this, &AppDelegate::openRequestInspector);
    connect(addAction(windowMenu, QStringLiteral("Automation Guide"), "openAutomationGuide", {}),
            &QAction::triggered, this, &AppDelegate::openAutomationGuide);
    windowMenu->addSeparator();
    forward(windowMenu, QStringLiteral("Minimize"), "performMiniaturize",
            QKeySequence(Qt::CTRL | Qt::Key_M));
    forward(windowMenu, QStringLiteral("Close"), "performClose",
            QKeySequence(Qt::CTRL | Qt::Key_W));

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    QAction* guide = new QAction(QStringLiteral("Automation Guide"), this);
    guide->setObjectName(QStringLiteral("helpAutomationGuide"));
    help->addAction(guide);
    connect(guide, &QAction::triggered, this, &AppDelegate::openAutomationGuide);
    updateCommands();
    return bar;
}

void AppDelegate::updateCommands() {
    for (const QMetaObject::Connection& watch : commandWatches_)
        disconnect(watch);
    commandWatches_.clear();
    for (QAction* item : commands_) {
        QAction* own = windowAction(item->objectName(), this);
        if (!own) {
            item->setEnabled(true);
            continue;
        }
        item->setText(own->text());
        item->setEnabled(own->isEnabled());
        // The window changes its command's state (selection, search, proxy state): follow it.
        commandWatches_.push_back(
            connect(own, &QAction::changed, this, &AppDelegate::scheduleCommandUpdate));
    }
}

void AppDelegate::scheduleCommandUpdate() {
    // Later, once: the focus also moves while a window is being taken apart, and one change of
    // the window's state often changes several of its commands.
    if (commandUpdatePending_)
        return;
    commandUpdatePending_ = true;
    QTimer::singleShot(0, this, [this] {
        commandUpdatePending_ = false;
        updateCommands();
    });
}

// ---- windows

void AppDelegate::showMainWindow() {
    setActivationPolicy(ActivationPolicy::regular);
    if (window_)
        bringToFront(window_);
}

void AppDelegate::handleReopen() {
    showMainWindow();
}

void AppDelegate::acceptLaunches(SingleInstance& instance) {
    connect(&instance, &SingleInstance::activationRequested, this, &AppDelegate::handleReopen);
    // Queued: the launch that sent the links is answered before their alerts block.
    connect(&instance, &SingleInstance::urlsReceived, this, &AppDelegate::runURLCommands,
            Qt::QueuedConnection);
}

void AppDelegate::openInspector(std::optional<std::string> selecting) {
    setActivationPolicy(ActivationPolicy::regular);
    requestInspector().show(std::move(selecting));
}

void AppDelegate::showConnection(const UUID& ruleID, const UUID& connectionID) {
    showMainWindow();
    if (mainViewController_) {
        mainViewController_->selectRule(ruleID);
        mainViewController_->editor()->connectionList()->selectConnection(connectionID);
        mainViewController_->refreshActivity();
    }
}

void AppDelegate::showOnboarding(MainViewController& mainViewController) {
    std::weak_ptr<AppDelegate*> weak = self_;
    auto onboarding = std::make_unique<OnboardingWindowController>(proxy_);
    onboarding->onFinish = [weak] {
        if (auto self = weak.lock())
            (*self)->onboardingFinished();
    };
    QPointer<MainViewController> mainView(&mainViewController);
    onboarding->onChooseFirstApp = [mainView] {
        MainQueue::async([mainView] {
            if (mainView)
                mainView->showAddMenu();
        });
    };
    onboarding->onSetUpAgents = [weak] {
        MainQueue::async([weak] {
            if (auto self = weak.lock())
                (*self)->automationGuide().show(true);
        });
    };
    onboarding_ = std::move(onboarding);
    carryQuit(onboarding_->window());
    setActivationPolicy(ActivationPolicy::regular);
    bringToFront(onboarding_->window());
}

void AppDelegate::onboardingFinished() {
    // Someone who went through onboarding by keys goes on by keys: the main window shows where
    // its focus lands at once, where Qt would wait for a key to move it there.
    bool byKeys = false;
    // Released on the next turn: this runs inside the onboarding controller's own call.
    if (auto* finished = onboarding_.release()) {
        byKeys =
            finished->window() && finished->window()->testAttribute(Qt::WA_KeyboardFocusChange);
        MainQueue::async([finished] { delete finished; });
    }
    showMainWindow();
    if (byKeys && window_)
        window_->setAttribute(Qt::WA_KeyboardFocusChange);
}

void AppDelegate::checkForUpdates() {
    QMessageBox box(window_ && window_->isVisible() ? window_.data() : nullptr);
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Check for Updates"));
    setPlainMessage(
        &box, QStringLiteral("Tardigon %1").arg(QString::fromStdString(Bundle::main().version())),
        QStringLiteral("Updates of Tardigon come from your package manager."));
    // The window manager draws the title in the box's title bar beside its buttons: a box only as
    // wide as its two short lines cuts it short ("Chec…dates").
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int titleWidth =
        QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + titleBarButtonsRoom;
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    box.exec();
}

void AppDelegate::openAutomationGuide() {
    automationGuide().show(false);
}

void AppDelegate::openRequestInspector() {
    openInspector(std::nullopt);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) {
        std::string frame = window_->saveGeometry().toStdString();
        defaults_->change({{std::string(frameKey), Bytes(frame.begin(), frame.end())}});
        // Without a tray the window is the only way back in, and quitting would stop the local
        // servers: closing minimizes it. Asked anew each time, as a tray may come and go.
        if (statusMenu_ && statusMenu_->trayAvailable && !statusMenu_->trayAvailable()) {
            event->ignore();
            window_->showMinimized();
            return true;
        }
        setActivationPolicy(ActivationPolicy::accessory);
    }
    return QObject::eventFilter(watched, event);
}

// ---- links

void AppDelegate::runURLCommands(const QStringList& urls) {
    for (const QString& url : urls)
        pendingURLs_.push_back(url);
    // Links that arrive while an alert of an earlier one is open wait their turn.
    if (runningURLs_)
        return;
    runningURLs_ = true;
    while (!pendingURLs_.empty()) {
        QString url = pendingURLs_.front();
        pendingURLs_.pop_front();
        std::optional<AutomationRequest> request;
        try {
            request.emplace(url.toStdString());
        } catch (const std::exception& error) {
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Tardigon"), QString());
            setPlainMessage(&box, QStringLiteral("Couldn't run ") + url, messageText(error.what()));
            box.exec();
            continue;
        }
        AutomationController& controller = automation();
        if (!defaults_->boolValue("AutomationEnabled").value_or(false)) {
            showMainWindow();
            QMessageBox box(window_);
            box.setIcon(QMessageBox::Question);
            box.setWindowTitle(QStringLiteral("Tardigon"));
            setPlainMessage(
                &box, QStringLiteral("Turn on automation?"),
                QStringLiteral("A link asked Tardigon to run “") +
                    QString::fromUtf8(AutomationRequest::rawValue(request->action)) +
                    QStringLiteral("”. Links, the tardigon command and UI tests can only change "
                                   "throttling while Allow Automation is on."));
            QPushButton* turnOn =
                box.addButton(QStringLiteral("Turn On and Run"), QMessageBox::AcceptRole);
            box.addButton(QMessageBox::Cancel);
            box.setDefaultButton(turnOn);
            box.exec();
            if (box.clickedButton() != static_cast<QAbstractButton*>(turnOn))
                continue;
            defaults_->change({{"AutomationEnabled", true}});
            controller.updateServer();
        }
        std::string action(AutomationRequest::rawValue(request->action));
        Analytics::capture("Automation.command", {{"action", action}, {"client", "link"}});
        std::weak_ptr<AppDelegate*> weak = self_;
        controller.handle(request->action, request->parameters,
                          [weak, command = request->action](AutomationReply outcome) {
                              if (auto self = weak.lock())
                                  (*self)->commandFinished(outcome, command);
                          });
    }
    runningURLs_ = false;
}

void AppDelegate::commandFinished(const AutomationReply& outcome,
                                  AutomationRequest::Action command) {
    auto* failure = std::get_if<AutomationRequest::Failure>(&outcome);
    if (!failure)
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tardigon"), QString());
    setPlainMessage(&box,
                    QStringLiteral("Couldn't run ") +
                        QString::fromUtf8(AutomationRequest::rawValue(command)),
                    messageText(failure->description()));
    box.exec();
}

} // namespace tardigon
