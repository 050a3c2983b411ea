#pragma once

// The mini monitor is not built yet; this stands in for it with the interface the delegate uses.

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
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/requests/RequestInspectorWindowController.h"
#include "ui/statusmenu/StatusMenuController.h"

namespace tardigon {

class RuleStore;
class SimulatorCatalog;
class RequestLog;
class ProxyController;
class PresetStore;
class AutomationController;
class MainViewController;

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

} // namespace tardigon
