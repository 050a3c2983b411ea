#pragma once

// The windows of the traffic views, the menu bar item, onboarding and the automation guide are
// not built yet; these stand in for them with the interfaces the delegate uses. The status menu
// is real (ui/statusmenu).

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "StandInWindow.h"
#include "model/UUID.h"
#include "ui/statusmenu/StatusMenuController.h"

namespace tardigon {

class RuleStore;
class SimulatorCatalog;
class RequestLog;
class ProxyController;
class PresetStore;
class AutomationController;
class MainViewController;

class RequestInspectorWindowController {
public:
    RequestInspectorWindowController(RequestLog&, RuleStore&, std::shared_ptr<SimulatorCatalog>);
    void show(std::optional<std::string> selecting);
    QWidget* window() const { return window_; }
    std::optional<std::string> selection;

private:
    QPointer<StandInWindow> window_;
};

class MiniMonitorController {
public:
    MiniMonitorController(RequestLog&, RuleStore&, std::shared_ptr<SimulatorCatalog>,
                          std::shared_ptr<ProxyController>) {}
    std::function<void(std::string)> onOpenRequest;
    std::function<void(UUID, UUID)> onOpenConnection;
    void update() {}
    void showForFrontmostApp();
    void showAgain(const std::string&) { update(); }
    std::vector<std::pair<std::string, std::string>> hiddenApps() const { return {}; }
    std::optional<std::string> appToShowFor() const { return std::nullopt; }
};

class OnboardingWindowController {
public:
    explicit OnboardingWindowController(std::shared_ptr<ProxyController> proxy);
    ~OnboardingWindowController();
    std::function<void()> onFinish, onChooseFirstApp, onSetUpAgents;
    QWidget* window() const { return window_; }
    // Ends onboarding as its buttons do: "firstApp", "agents" or "skip".
    void finish(const std::string& next);

private:
    std::shared_ptr<ProxyController> proxy_;
    QPointer<StandInWindow> window_;
    bool finished_ = false;
};

class AutomationGuideWindowController {
public:
    explicit AutomationGuideWindowController(AutomationController&);
    void show(bool setUpAgents);
    QWidget* window() const { return window_; }
    bool showsAgents = false;

private:
    QPointer<StandInWindow> window_;
};

} // namespace tardigon
