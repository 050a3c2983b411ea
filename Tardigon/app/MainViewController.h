#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/proxy/ProxyController.h"
#include "model/UUID.h"
#include "ui/connections/ConnectionListView.h"

namespace tardigon {

class RuleStore;
class SimulatorCatalog;
class RequestLog;

struct RuleEditorView {
    ConnectionListView connectionList;
};

// The main window's content (stand-in until the main window lands): keeps the extension in
// step with the rules as the real one does, and shows a placeholder.
class MainViewController : public QWidget, public ProxyControllerDelegate {
public:
    MainViewController(RuleStore& store, std::shared_ptr<ProxyController> proxy,
                       std::shared_ptr<SimulatorCatalog> catalog, RequestLog& requestLog);

    std::function<void(std::optional<std::string>)> onOpenInspector;
    void selectRule(const UUID& id) { selectedRule = id; }
    RuleEditorView editor;
    void refreshActivity();
    void showAddMenu();
    void proxyControllerDidChange(ProxyController& controller) override;

    std::optional<UUID> selectedRule;
    int activityRequests = 0;
    int addMenuRequests = 0;

private:
    RuleStore& store_;
    std::shared_ptr<ProxyController> proxy_;
    std::shared_ptr<SimulatorCatalog> catalog_;
    std::optional<ProxyController::ExtensionState> lastExtensionState_;
    VPNStatus lastProxyStatus_ = VPNStatus::invalid;
};

} // namespace tardigon
