#pragma once

// The request inspector and the menu bar item are not built yet; these stand in for
// them with the interfaces the delegate uses.

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "StandInWindow.h"
#include "model/UUID.h"
#include "ui/guide/AutomationGuideWindowController.h"
#include "ui/minimonitor/MiniMonitorController.h"
#include "ui/onboarding/OnboardingWindowController.h"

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

class StatusMenuController {
public:
    StatusMenuController(RuleStore&, std::shared_ptr<ProxyController>,
                         std::shared_ptr<SimulatorCatalog>, PresetStore&, AutomationController&,
                         MainViewController&, std::function<void()> showWindow)
        : showWindow(std::move(showWindow)) {}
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
    void updateIcon() {}
};

} // namespace tardigon
