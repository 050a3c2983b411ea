#pragma once

// The status item: a tray icon that shows whether throttling is live, its tooltip, and the
// status menu (rules with their presets and failures, the windows, the mini monitor and
// automation switches). Where the desktop has no tray, the same items go into a menu the
// application hands over (its main window's "Tardigon" menu). Main thread only.

#include <QAction>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "model/UUID.h"
#include "platform/NotificationCenter.h"
#include "viewmodels/statusmenu/StatusMenuModel.h"

class QSystemTrayIcon;

namespace tardigon {

class RuleStore;
class SimulatorCatalog;
class SimulatorAppIcons;
class PresetStore;
class AutomationController;
class ProxyController;
class Defaults;

class StatusMenuController : public QObject {
    Q_OBJECT
public:
    // What the menu asks of the main window.
    struct MainWindow {
        std::function<void(const UUID&)> selectRule;
        std::function<void()> showAddMenu;
        std::function<std::vector<std::string>()> relaunchCandidateNames;
        std::function<void()> relaunchNeededApps;
    };
    // "Open at Login": whether it is on, and switching it (throws with a text for people).
    struct LoginItemAccess {
        std::function<bool()> isEnabled;
        std::function<void(bool enable)> set;
    };

    StatusMenuController(RuleStore& store, std::shared_ptr<ProxyController> proxy,
                         std::shared_ptr<SimulatorCatalog> catalog, PresetStore& presets,
                         AutomationController& automation, MainWindow mainWindow,
                         std::function<void()> showWindow);
    // Takes the main window's controller itself; the relaunch queries are used once it has them.
    template <class Main>
    StatusMenuController(RuleStore& store, std::shared_ptr<ProxyController> proxy,
                         std::shared_ptr<SimulatorCatalog> catalog, PresetStore& presets,
                         AutomationController& automation, Main& main,
                         std::function<void()> showWindow)
        : StatusMenuController(store, std::move(proxy), std::move(catalog), presets, automation,
                               mainWindowOf(main), std::move(showWindow)) {}
    ~StatusMenuController() override;

    std::function<void()> showWindow;
    std::function<void()> onOpenInspector, onOpenAutomationGuide, onSetUpAgents, onCheckForUpdates,
        onShowMiniMonitor, onMiniMonitorChange;
    std::function<void(std::string)> onShowMiniMonitorAgain;
    std::function<std::vector<std::pair<std::string, std::string>>()> miniMonitorHiddenApps = [] {
        return std::vector<std::pair<std::string, std::string>>{};
    };
    std::function<std::optional<std::string>()> miniMonitorAppToShowFor = [] {
        return std::optional<std::string>{};
    };
    LoginItemAccess loginItem;
    std::function<void()> onQuit;
    // Whether the desktop shows tray icons; asked again on every close of the main window.
    std::function<bool()> trayAvailable;
    // The tray's height, for the size of the active icon; none: 22.
    std::function<std::optional<int>()> trayThickness;
    // The width of the tray's slot for the icon; none: as wide as the icon needs. XEmbed trays
    // give square slots.
    std::function<std::optional<int>()> traySlotWidth;

    // Recomputes the tray's icon, dimming and tooltip.
    void updateIcon();
    std::string statusText() const;
    ProxySnapshot proxySnapshot() const;

    // The menu's items as of now.
    std::vector<StatusMenuItem> currentItems() const;
    // Rebuilds the menu when its items differ from the shown ones; true when it rebuilt.
    bool rebuildIfChanged();
    int rebuildCount() const { return rebuilds_; }

    // The tray's menu (also the source of the fallback's items).
    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    // Puts the status items into `appMenu` before `before` (where the desktop has no tray),
    // kept in step with every rebuild.
    void attachFallbackMenu(QMenu* appMenu, QAction* before);

    // The drawn icons: the active capsule at a tray thickness, and the plain glyph.
    static QImage activeIcon(double thickness, qreal scale = 1,
                             std::optional<double> slotWidth = std::nullopt);
    static QImage plainIcon(int side, qreal scale = 1);
    const QIcon& shownIcon() const { return shownIcon_; }
    bool shownDimmed() const { return dimmed_; }
    const QString& toolTip() const { return toolTip_; }

    // The action of one item (the menu's items call it; tests too).
    void perform(const StatusMenuItem& item);
    // Set while an installation runs.
    bool isInstalling() const { return installing_; }

private:
    template <class Main> static MainWindow mainWindowOf(Main& main) {
        QPointer<Main> weak(&main);
        MainWindow window;
        window.selectRule = [weak](const UUID& id) {
            if (weak)
                weak->selectRule(id);
        };
        window.showAddMenu = [weak] {
            if (weak)
                weak->showAddMenu();
        };
        if constexpr (requires { main.relaunchCandidateNames(); }) {
            window.relaunchCandidateNames = [weak] {
                return weak ? weak->relaunchCandidateNames() : std::vector<std::string>{};
            };
        }
        if constexpr (requires { main.relaunchNeededApps(); }) {
            window.relaunchNeededApps = [weak] {
                if (weak)
                    weak->relaunchNeededApps();
            };
        }
        return window;
    }

    void fill(QMenu* menu, const std::vector<StatusMenuItem>& items);
    void changeRule(const UUID& id, const std::function<void(AppRule&)>& change);
    void installTool();
    void installFinished(std::optional<std::string> path, std::optional<std::string> error);
    void toggleOpenAtLogin();
    bool automationEnabled() const;
    // Draws the icon again whenever the tray gives its slot another size.
    void watchTraySlot();
    bool eventFilter(QObject* watched, QEvent* event) override;

    RuleStore& store_;
    std::shared_ptr<ProxyController> proxy_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    PresetStore& presets_;
    AutomationController& automation_;
    MainWindow mainWindow_;
    std::shared_ptr<Defaults> defaults_;
    std::unique_ptr<SimulatorAppIcons> icons_;
    QSystemTrayIcon* tray_ = nullptr;
    bool watchingTraySlot_ = false;
    QPointer<QMenu> menu_;
    QPointer<QMenu> fallbackMenu_;
    QPointer<QAction> fallbackBefore_;
    std::vector<QAction*> fallbackActions_;
    std::vector<StatusMenuItem> shownItems_;
    bool hasShown_ = false;
    int rebuilds_ = 0;
    QIcon shownIcon_;
    bool dimmed_ = false;
    QString toolTip_;
    bool installing_ = false;
    std::thread installer_;
    std::vector<NotificationObserverToken> observers_;
    std::shared_ptr<StatusMenuController*> self_;
};

} // namespace tardigon
