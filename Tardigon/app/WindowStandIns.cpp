#include "WindowStandIns.h"

#include <QApplication>

#include "ActivationPolicy.h"
#include "core/analytics/Analytics.h"
#include "platform/Defaults.h"

namespace tardigon {

RequestInspectorWindowController::RequestInspectorWindowController(
    RequestLog&, RuleStore&, std::shared_ptr<SimulatorCatalog>)
    : window_(new StandInWindow(QStringLiteral("Request Inspector"),
                                QStringLiteral("Recorded requests will appear here."))) {
    window_->resize(900, 600);
}

void RequestInspectorWindowController::show(std::optional<std::string> selecting) {
    if (!window_->isVisible())
        Analytics::capture("RequestInspector.opened");
    if (selecting)
        selection = std::move(selecting);
    bringToFront(window_);
}

} // namespace tardigon
