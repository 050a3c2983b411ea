#include "WindowStandIns.h"

#include <QApplication>

#include "ActivationPolicy.h"
#include "core/analytics/Analytics.h"
#include "platform/Defaults.h"

namespace tardigon {

void MiniMonitorController::showForFrontmostApp() {
    // No frontmost target app can be told yet.
    QApplication::beep();
}

} // namespace tardigon
