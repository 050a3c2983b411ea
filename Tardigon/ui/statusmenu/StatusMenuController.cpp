#include "ui/statusmenu/StatusMenuController.h"

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

#include <algorithm>
#include <exception>
#include <map>

#include <unistd.h>

#include "core/analytics/Analytics.h"
#include "core/automation/AutomationController.h"
#include "core/automation/AutomationServer.h"
#include "core/proxy/ProxyController.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "ui/common/MenuRebuild.h"
#include "ui/common/SafeText.h"
#include "ui/common/SimulatorAppIcons.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "viewmodels/guide/GuideContent.h"

namespace tardigon {

namespace {

constexpr const char* glyphPath = ":/icons/menubar-glyph.svg";
constexpr const char* showsMiniMonitorKey = "ShowsMiniMonitor";
constexpr const char* showsMiniMonitorForMacAppsKey = "ShowsMiniMonitorForMacApps";

QString menuText(const std::string& text) {
    return QString::fromStdString(text);
}

// The glyph drawn in `colour` into a square of `side` pixels.
QImage glyphImage(int side, const QColor& colour) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer{QString::fromLatin1(glyphPath)};
    if (!renderer.isValid())
        return {};
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, side, side));
        // Every opaque pixel of the glyph takes the colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
        painter.fillRect(image.rect(), colour);
    }
    return image;
}

} // namespace

StatusMenuController::StatusMenuController(RuleStore& store, std::shared_ptr<ProxyController> proxy,
                                           std::shared_ptr<SimulatorCatalog> catalog,
                                           PresetStore& presets, AutomationController& automation,
                                           MainWindow mainWindow, std::function<void()> showWindow)
    : showWindow(std::move(showWindow)), store_(store), proxy_(std::move(proxy)),
      catalog_(std::move(catalog)), presets_(presets), automation_(automation),
      mainWindow_(std::move(mainWindow)), defaults_(store.defaults()),
      icons_(std::make_unique<SimulatorAppIcons>(catalog_)),
      self_(std::make_shared<StatusMenuController*>(this)) {
    onQuit = [] { QCoreApplication::exit(0); };
    trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // The tray slot's extent once the host has placed the icon; none before.
    auto slotExtent = [this](int (QRect::*extent)() const) -> std::optional<int> {
        const int value = tray_ ? (tray_->geometry().*extent)() : 0;
        return value > 0 ? std::optional<int>(value) : std::nullopt;
    };
    trayThickness = [slotExtent] { return slotExtent(&QRect::height); };
    traySlotWidth = [slotExtent] { return slotExtent(&QRect::width); };

    menu_ = new QMenu;
    menu_->setAccessibleName(QStringLiteral("Tardigon"));
    menu_->setToolTipsVisible(true);
    // Tray hosts do not reliably say when the menu opens: it is also rebuilt on every change.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        catalog_->refresh();
        rebuildIfChanged();
    });
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(menu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A primary click opens the menu too, as the status item does.
        if (r == QSystemTrayIcon::Trigger && menu_ && !menu_->isVisible())
            menu_->popup(tray_->geometry().isValid() ? tray_->geometry().bottomLeft()
                                                     : QCursor::pos());
    });

    std::weak_ptr<StatusMenuController*> weak = self_;
    auto changed = [weak](const Notification&) {
        if (auto self = weak.lock()) {
            (*self)->updateIcon();
            (*self)->rebuildIfChanged();
        }
    };
    auto& center = NotificationCenter::defaultCenter();
    for (std::string_view name :
         {RuleStore::didChangeNotification, ProxyController::didChangeNotification,
          AutomationController::didChangeNotification, PresetStore::didChangeNotification})
        observers_.push_back(center.addObserver(std::string(name), nullptr, changed));
    connect(&Theme::shared(), &Theme::appearanceChanged, this, [this] {
        updateIcon();
        hasShown_ = false; // symbols are tinted for the mode they were drawn in
        rebuildIfChanged();
    });
    updateIcon();
    rebuildIfChanged();
    if (trayAvailable()) {
        tray_->show();
        watchTraySlot();
        updateIcon(); // for the slot the tray gave
    }
}

StatusMenuController::~StatusMenuController() {
    for (const auto& token : observers_)
        NotificationCenter::defaultCenter().removeObserver(token);
    self_.reset();
    // The password prompt is left to the user; the application waits for its answer.
    if (installer_.joinable())
        installer_.join();
    delete menu_.data();
}

// ---- the icon -----------------------------------------------------------------------------

ProxySnapshot StatusMenuController::proxySnapshot() const {
    using E = ProxySnapshot::Extension;
    ProxySnapshot snapshot;
    const auto& state = proxy_->extensionState;
    if (state.is<ProxyController::ExtensionState::Activating>())
        snapshot.extension = E::activating;
    else if (state.is<ProxyController::ExtensionState::NeedsApproval>())
        snapshot.extension = E::needsApproval;
    else if (state.is<ProxyController::ExtensionState::Ready>())
        snapshot.extension = E::ready;
    else if (state.is<ProxyController::ExtensionState::Failed>())
        snapshot.extension = E::failed;
    snapshot.status = static_cast<ProxySnapshot::Status>(proxy_->proxyStatus);
    snapshot.isIdle = proxy_->isIdle();
    snapshot.asksToInstall = proxy_->asksToInstall;
    return snapshot;
}

std::string StatusMenuController::statusText() const {
    const auto& rules = store_.configuration().rules;
    return tardigon::statusText(proxySnapshot(), watchingCount(rules), throttledCount(rules));
}

QImage StatusMenuController::activeIcon(double thickness, qreal scale,
                                        std::optional<double> slotWidth) {
    const ActiveIconSize size = activeIconSize(thickness, slotWidth);
    QImage image(QSize(qRound(size.width * scale), qRound(size.height * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(0, 0, size.width, size.height), size.height * 0.5,
                           size.height * 0.5);
    painter.fillPath(capsule, QColor::fromRgbF(float(activeColor[0]), float(activeColor[1]),
                                               float(activeColor[2])));
    const QImage glyph = glyphImage(qRound(size.glyph * scale), Qt::white);
    painter.drawImage(QRectF((size.width - size.glyph) * 0.5, (size.height - size.glyph) * 0.5,
                             size.glyph, size.glyph),
                      glyph);
    return image;
}

QImage StatusMenuController::plainIcon(int side, qreal scale) {
    // Trays have no template images, and the panel may be light or dark whatever the windows'
    // palette: a dark glyph inside a light outline reads on both.
    const int pixels = qRound(side * scale);
    const int outline = std::max(1, qRound(scale));
    const QImage light = glyphImage(pixels - 2 * outline, Qt::white);
    const QImage dark = glyphImage(pixels - 2 * outline, QColor(0x1d, 0x1d, 0x1f));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        for (int dx = -outline; dx <= outline; ++dx)
            for (int dy = -outline; dy <= outline; ++dy)
                painter.drawImage(outline + dx, outline + dy, light);
        painter.drawImage(outline, outline, dark);
    }
    image.setDevicePixelRatio(scale);
    return image;
}

void StatusMenuController::updateIcon() {
    const ProxySnapshot proxy = proxySnapshot();
    const bool active = isProxyActive(proxy);
    const auto watching = watchingCount(store_.configuration().rules);
    QIcon icon;
    if (active && watching > 0) {
        const double thickness = trayThickness ? trayThickness().value_or(22) : 22;
        std::optional<double> slot;
        if (auto width = traySlotWidth ? traySlotWidth() : std::nullopt)
            slot = *width;
        icon.addPixmap(QPixmap::fromImage(activeIcon(thickness, 2, slot)));
        dimmed_ = false;
    } else {
        QPixmap plain = QPixmap::fromImage(plainIcon(18, 2));
        dimmed_ = !active;
        // Dimmed is the disabled look of the same glyph.
        icon.addPixmap(dimmed_ ? QIcon(plain).pixmap(QSize(18, 18), 2, QIcon::Disabled) : plain);
    }
    shownIcon_ = icon;
    toolTip_ = QStringLiteral("Tardigon: ") + menuText(statusText());
    if (tray_) {
        tray_->setIcon(icon);
        tray_->setToolTip(toolTip_); // plain: the status line holds no outside text
    }
}

void StatusMenuController::watchTraySlot() {
    if (watchingTraySlot_ || !tray_ || !tray_->isVisible())
        return;
    // Qt's XEmbed tray icon is a window of its own, which the tray sizes to its slot, and which
    // Qt makes again when a tray comes or goes: its resizes are caught application-wide.
    watchingTraySlot_ = true;
    qApp->installEventFilter(this);
}

bool StatusMenuController::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Resize || event->type() == QEvent::Show) &&
        watched->inherits("QSystemTrayIconSys"))
        QMetaObject::invokeMethod(
            this, [this] { updateIcon(); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

// ---- the menu -----------------------------------------------------------------------------

bool StatusMenuController::automationEnabled() const {
    return defaults_->boolValue(AutomationController::enabledKey).value_or(false);
}

std::vector<StatusMenuItem> StatusMenuController::currentItems() const {
    StatusMenuInput input;
    input.statusText = statusText();
    input.rules = store_.configuration().rules;
    input.savedPresets = presets_.saved;
    const auto catalog = catalog_;
    input.deviceName = [catalog](const std::string& udid) -> std::optional<std::string> {
        if (auto device = catalog->device(udid))
            return device->name;
        return std::nullopt;
    };
    if (mainWindow_.relaunchCandidateNames)
        input.relaunchCandidateNames = mainWindow_.relaunchCandidateNames();
    input.showsMiniMonitor = defaults_->boolValue(showsMiniMonitorKey).value_or(true);
    input.showsMiniMonitorForMacApps =
        defaults_->boolValue(showsMiniMonitorForMacAppsKey).value_or(true);
    if (miniMonitorAppToShowFor)
        input.miniMonitorAppToShowFor = miniMonitorAppToShowFor();
    if (miniMonitorHiddenApps)
        input.miniMonitorHiddenApps = miniMonitorHiddenApps();
    input.automationEnabled = automationEnabled();
    input.automationServerError = automation_.serverError();
    auto portInUse = [](const std::optional<PortHolder>& holder) -> std::optional<PortInUse> {
        if (!holder)
            return std::nullopt;
        return PortInUse{holder->port, holder->uid, holder->user, holder->program};
    };
    input.automationPortInUse = portInUse(automation_.serverPortHolder());
    input.probePortInUse = portInUse(automation_.probePortHolder());
    input.uid = ::getuid();
    input.automationPort = AutomationServer::defaultPort;
    input.opensAtLogin = loginItem.isEnabled && loginItem.isEnabled();
    return statusMenuItems(input);
}

bool StatusMenuController::rebuildIfChanged() {
    std::vector<StatusMenuItem> items = currentItems();
    if (hasShown_ && items == shownItems_)
        return false;
    hasShown_ = true;
    shownItems_ = std::move(items);
    ++rebuilds_;
    // The old items go once control is back in the event loop: the change may come from one of
    // them, and a screen reader may still ask about an item of the menu that has just closed.
    // An open menu keeps the keys on the same items.
    if (menu_) {
        const QList<QActionGroup*> groups =
            menu_->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly);
        rebuildMenu(menu_, [this] { fill(menu_, shownItems_); });
        for (QActionGroup* group : groups)
            group->deleteLater();
    }
    if (fallbackMenu_) {
        const MenuPlace place = MenuPlace::of(fallbackMenu_);
        removeMenuActionsLater(fallbackMenu_,
                               QList<QAction*>(fallbackActions_.begin(), fallbackActions_.end()));
        fallbackActions_.clear();
        auto addSeparator = [this] {
            auto* separator = new QAction(fallbackMenu_);
            separator->setSeparator(true);
            fallbackMenu_->insertAction(fallbackBefore_, separator);
            fallbackActions_.push_back(separator);
        };
        addSeparator();
        // Check for Updates and Quit are the application menu's own already.
        std::vector<StatusMenuItem> items;
        for (const StatusMenuItem& item : shownItems_)
            if (item.action != StatusAction::checkForUpdates && item.action != StatusAction::quit)
                items.push_back(item);
        while (!items.empty() && items.back().isSeparator)
            items.pop_back();
        QMenu scratch;
        fill(&scratch, items);
        const QList<QAction*> moved = scratch.actions();
        for (QAction* action : moved) {
            scratch.removeAction(action);
            action->setParent(fallbackMenu_);
            if (QMenu* sub = action->menu())
                sub->setParent(fallbackMenu_, sub->windowFlags());
            fallbackMenu_->insertAction(fallbackBefore_, action);
            fallbackActions_.push_back(action);
        }
        addSeparator();
        place.restore(fallbackMenu_);
    }
    return true;
}

void StatusMenuController::attachFallbackMenu(QMenu* appMenu, QAction* before) {
    fallbackMenu_ = appMenu;
    fallbackBefore_ = before;
    hasShown_ = false;
    rebuildIfChanged();
}

void StatusMenuController::fill(QMenu* menu, const std::vector<StatusMenuItem>& items) {
    const QColor tint = Theme::shared().color(SemanticColor::label, 0.85);
    std::weak_ptr<StatusMenuController*> weak = self_;
    // Exclusive choices are radio items: an action joins its group, checked or not, before the
    // menu holds it (the menu reads what it is from then on). Two items that both match the state
    // (a saved preset equal to a built-in one) both stay checked, as they join checked.
    std::map<int, QActionGroup*> groups;
    for (const StatusMenuItem& item : items) {
        if (item.isSeparator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = nullptr;
        if (item.choiceGroup != 0 && item.submenu.empty()) {
            QActionGroup*& group = groups[item.choiceGroup];
            if (!group)
                group = new QActionGroup(menu);
            action = new QAction(safeTitle(menuText(item.title)), menu);
            action->setCheckable(true);
            action->setChecked(item.checked);
            group->addAction(action);
            menu->addAction(action);
        } else if (!item.submenu.empty()) {
            auto* sub = new QMenu(menu);
            sub->setTitle(safeTitle(menuText(item.title)));
            sub->setToolTipsVisible(true);
            fill(sub, item.submenu);
            action = menu->addMenu(sub);
            // A rule's title names its conditions, which change under an open submenu.
            if (item.ruleID)
                setMenuItemIdentity(action, QString::fromStdString(item.ruleID->uuidString()));
        } else {
            action = menu->addAction(safeTitle(menuText(item.title)));
        }
        action->setEnabled(item.enabled);
        if (!item.toolTip.empty())
            action->setToolTip(safeToolTip(menuText(item.toolTip)));
        if (item.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (item.image == StatusMenuItem::Image::symbol) {
            action->setIcon(symbolIcon(menuText(item.symbol), 14, QFont::Normal, tint));
        } else if (item.image == StatusMenuItem::Image::rule && item.ruleID) {
            if (const AppRule* rule = store_.rule(*item.ruleID))
                action->setIcon(rule->simulator ? icons_->iconForRule(*rule)
                                                : appIcon(menuText(rule->appIdentifier)));
        }
        if (item.quitShortcut)
            action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        if (item.action != StatusAction::none) {
            connect(action, &QAction::triggered, this, [weak, item] {
                // Later: the action may rebuild the menu that sent it.
                QMetaObject::invokeMethod(
                    qApp,
                    [weak, item] {
                        if (auto self = weak.lock())
                            (*self)->perform(item);
                    },
                    Qt::QueuedConnection);
            });
        }
    }
}

// ---- the actions --------------------------------------------------------------------------

void StatusMenuController::changeRule(const UUID& id, const std::function<void(AppRule&)>& change) {
    const AppRule* current = store_.rule(id);
    if (!current)
        return;
    AppRule rule = *current;
    change(rule);
    store_.update(rule);
}

void StatusMenuController::perform(const StatusMenuItem& item) {
    auto call = [](const std::function<void()>& f) {
        if (f)
            f();
    };
    switch (item.action) {
    case StatusAction::none:
        break;
    case StatusAction::toggleRule:
        if (item.ruleID)
            changeRule(*item.ruleID, [](AppRule& r) { r.isEnabled = !r.isEnabled; });
        break;
    case StatusAction::choosePreset:
        if (item.ruleID && item.conditions) {
            const NetworkConditions conditions = *item.conditions;
            changeRule(*item.ruleID,
                       [&](AppRule& r) { r.profile = ThrottleProfile{ConstantShape{conditions}}; });
        }
        break;
    case StatusAction::chooseFailure:
        if (item.ruleID)
            changeRule(*item.ruleID, [&](AppRule& r) { r.failure = item.failure; });
        break;
    case StatusAction::editRule:
        call(showWindow);
        if (item.ruleID && mainWindow_.selectRule)
            mainWindow_.selectRule(*item.ruleID);
        break;
    case StatusAction::stopAll: {
        Analytics::capture("Rules.stoppedAll");
        const std::vector<AppRule> rules = store_.configuration().rules;
        for (AppRule rule : rules) {
            if (!rule.isEnabled)
                continue;
            rule.isEnabled = false;
            store_.update(rule);
        }
        break;
    }
    case StatusAction::relaunchApps:
        call(mainWindow_.relaunchNeededApps);
        break;
    case StatusAction::openWindow:
        call(showWindow);
        break;
    case StatusAction::addApp:
        call(showWindow);
        call(mainWindow_.showAddMenu);
        break;
    case StatusAction::openInspector:
        call(onOpenInspector);
        break;
    case StatusAction::toggleMiniMonitorForSimulator:
        defaults_->change(
            {{std::string(showsMiniMonitorKey),
              DefaultsValue(!defaults_->boolValue(showsMiniMonitorKey).value_or(true))}});
        call(onMiniMonitorChange);
        rebuildIfChanged();
        break;
    case StatusAction::toggleMiniMonitorForMac:
        defaults_->change(
            {{std::string(showsMiniMonitorForMacAppsKey),
              DefaultsValue(!defaults_->boolValue(showsMiniMonitorForMacAppsKey).value_or(true))}});
        call(onMiniMonitorChange);
        rebuildIfChanged();
        break;
    case StatusAction::showMiniMonitor:
        call(onShowMiniMonitor);
        break;
    case StatusAction::showMiniMonitorAgain:
        if (onShowMiniMonitorAgain)
            onShowMiniMonitorAgain(item.appKey);
        break;
    case StatusAction::openAutomationGuide:
        call(onOpenAutomationGuide);
        break;
    case StatusAction::setUpAgents:
        call(onSetUpAgents);
        break;
    case StatusAction::toggleAutomation:
        defaults_->change(
            {{std::string(AutomationController::enabledKey), DefaultsValue(!automationEnabled())}});
        automation_.updateServer();
        rebuildIfChanged();
        break;
    case StatusAction::installTool:
        installTool();
        break;
    case StatusAction::copySnippet:
        QGuiApplication::clipboard()->setText(menuText(AutomationController::testHelperSnippet()));
        break;
    case StatusAction::toggleOpenAtLogin:
        toggleOpenAtLogin();
        break;
    case StatusAction::checkForUpdates:
        call(onCheckForUpdates);
        break;
    case StatusAction::quit:
        call(onQuit);
        break;
    }
}

void StatusMenuController::installTool() {
    Analytics::capture("CommandLineTool.installed", {{"from", "menu"}});
    if (installing_)
        return; // one password prompt at a time
    installing_ = true;
    if (installer_.joinable())
        installer_.join();
    std::weak_ptr<StatusMenuController*> weak = self_;
    AutomationController* automation = &automation_;
    // The prompt waits for the user: the installation runs off the main thread and its outcome
    // comes back to it.
    installer_ = std::thread([weak, automation] {
        std::optional<std::string> path;
        std::optional<std::string> error;
        try {
            path = automation->installCommandLineTool();
        } catch (const std::exception& e) {
            error = e.what();
        }
        QMetaObject::invokeMethod(
            qApp,
            [weak, path, error] {
                if (auto self = weak.lock())
                    (*self)->installFinished(path, error);
            },
            Qt::QueuedConnection);
    });
}

void StatusMenuController::installFinished(std::optional<std::string> path,
                                           std::optional<std::string> error) {
    installing_ = false;
    if (error) {
        const guide::ToolInstallFailure failure = guide::toolInstallFailure(
            *error, Bundle::main().resourcePath() / "tardigon",
            automation_.commandLineToolInstaller().helper().value_or(""), ::geteuid() == 0);
        QMessageBox* box = plainMessageBox(QMessageBox::Warning, QStringLiteral("Tardigon"),
                                           QStringLiteral("Couldn't install the tardigon command"),
                                           menuText(failure.text));
        if (!failure.command.empty())
            addCommandField(box, QString::fromStdString(failure.command));
        box->open();
        return;
    }
    if (!path || path->empty())
        return; // cancelled at the password prompt
    const bool offerAutomation = !automationEnabled();
    QMessageBox* box = plainMessageBox(
        QMessageBox::Information, QStringLiteral("Tardigon"),
        QStringLiteral("Installed the tardigon command"),
        QStringLiteral("Run “tardigon --help” in a terminal to get started. It needs Allow "
                       "Automation turned on."),
        QMessageBox::NoButton);
    if (offerAutomation) {
        QPushButton* turnOn =
            box->addButton(QStringLiteral("Turn On Automation"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
        box->setDefaultButton(turnOn);
        std::weak_ptr<StatusMenuController*> weak = self_;
        connect(box, &QMessageBox::buttonClicked, this, [weak, turnOn](QAbstractButton* clicked) {
            auto self = weak.lock();
            if (!self || clicked != turnOn)
                return;
            (*self)->defaults_->change(
                {{std::string(AutomationController::enabledKey), DefaultsValue(true)}});
            (*self)->automation_.updateServer();
            (*self)->rebuildIfChanged();
        });
    } else {
        box->setStandardButtons(QMessageBox::Ok);
    }
    box->open();
}

void StatusMenuController::toggleOpenAtLogin() {
    if (!loginItem.isEnabled || !loginItem.set)
        return;
    try {
        loginItem.set(!loginItem.isEnabled());
    } catch (const std::exception& e) {
        plainMessageBox(QMessageBox::Warning, QStringLiteral("Tardigon"),
                        QStringLiteral("Couldn't change Open at Login"), menuText(e.what()))
            ->open();
    }
    rebuildIfChanged();
}

} // namespace tardigon
