#pragma once

// The mini monitor: a small panel that stays on top beside the app the user is testing, shows its
// network and latest requests or connections, refreshes once a second while it shows, and
// remembers when the user closes it (for that launch, and for good after a second close).

#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/ConnectionActivity.h"
#include "model/RuleStats.h"
#include "model/UUID.h"
#include "platform/NotificationCenter.h"
#include "ui/minimonitor/MiniMonitorView.h"
#include "viewmodels/minimonitor/MiniMonitorModel.h"

namespace tardigon {

class RequestLog;
class RuleStore;
class SimulatorCatalog;
class ProxyController;
class DesktopWindows;
struct AppRule;

class MiniMonitorController {
public:
    using Target = minimonitor::Target;
    // Seconds on a steady clock, for the rates.
    using Clock = std::function<double()>;

    static constexpr std::string_view showsKey = "ShowsMiniMonitor";
    static constexpr std::string_view showsForMacAppsKey = "ShowsMiniMonitorForMacApps";
    static constexpr std::string_view hiddenAppsKey = "MiniMonitorHiddenApps";
    static constexpr std::string_view closeCountsKey = "MiniMonitorCloseCounts";

    MiniMonitorController(RequestLog& log, RuleStore& store,
                          std::shared_ptr<SimulatorCatalog> catalog,
                          std::shared_ptr<ProxyController> proxy,
                          std::shared_ptr<DesktopWindows> desktop = nullptr, Clock clock = nullptr);
    ~MiniMonitorController();
    MiniMonitorController(const MiniMonitorController&) = delete;
    MiniMonitorController& operator=(const MiniMonitorController&) = delete;

    std::function<void(std::string)> onOpenRequest;
    std::function<void(UUID, UUID)> onOpenConnection;

    void update();
    void showForFrontmostApp();
    void showAgain(const std::string& key);
    std::vector<std::pair<std::string, std::string>> hiddenApps() const;
    std::optional<std::string> appToShowFor() const;

    bool showsMiniMonitor() const;
    bool showsMiniMonitorForMacApps() const;

    // ---- read by tests and screenshots ----
    MiniMonitorView* view() const { return view_; }
    const std::optional<Target>& target() const { return target_; }
    bool isVisible() const;
    bool isPlacedByUser() const { return isPlacedByUser_; }
    // Whether the once-a-second refresh runs: only while the panel shows.
    bool isRefreshing() const { return refreshTimer_.isActive(); }
    // The panel's close button.
    void close();

private:
    std::optional<Target> targetForFrontmost() const;
    void hide();
    void place();
    void refresh(const Target& target, bool changed);
    void refreshSimulator(const minimonitor::SimulatorTarget& target);
    void refreshMac(const minimonitor::MacTarget& target, bool changed);
    void showConnections(const std::vector<RuleStats>& stats,
                         const std::optional<ConnectionActivity>& activity, const Target& target,
                         const AppRule& rule);
    void chooseNetwork(const minimonitor::NetworkChoice& choice);
    const AppRule* simulatorRule(const minimonitor::SimulatorTarget& foreground) const;
    std::optional<std::string> displayName(const std::string& key) const;
    std::set<std::string> readHidden() const;
    std::map<std::string, std::int64_t> closeCounts() const;
    void saveHidden(const std::set<std::string>& keys);
    void saveCounts(const std::map<std::string, std::int64_t>& counts);

    RequestLog& log_;
    RuleStore& store_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::shared_ptr<ProxyController> proxy_;
    std::shared_ptr<DesktopWindows> desktop_;
    Clock clock_;
    QPointer<MiniMonitorView> view_;
    std::optional<Target> target_;
    bool isPlacedByUser_ = false;
    std::set<std::string> dismissedLaunches_;
    bool isShowingFarewell_ = false;
    QTimer refreshTimer_;
    std::optional<minimonitor::StatsSnapshot> previousStats_;
    // One pair of provider messages at a time, so that a stalled daemon does not pile them up.
    bool messagesInFlight_ = false;
    std::vector<NotificationObserverToken> observers_;
    std::shared_ptr<MiniMonitorController*> self_;
};

} // namespace tardigon
