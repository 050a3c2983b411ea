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

void MiniMonitorController::showForFrontmostApp() {
    // No frontmost target app can be told yet.
    QApplication::beep();
}

OnboardingWindowController::OnboardingWindowController(std::shared_ptr<ProxyController> proxy)
    : proxy_(std::move(proxy)),
      window_(new StandInWindow(QStringLiteral("Welcome to Tardigon"),
                                QStringLiteral("Slow down and break the network of chosen apps "
                                               "only. Close this window to start."))) {
    window_->resize(560, 420);
    window_->onClose = [this] { finish("skip"); };
}

OnboardingWindowController::~OnboardingWindowController() {
    if (window_) {
        window_->onClose = nullptr;
        window_->deleteLater();
    }
}

void OnboardingWindowController::finish(const std::string& next) {
    if (finished_)
        return;
    finished_ = true;
    Defaults::standard()->set("OnboardingCompleted", true);
    if (next == "skip")
        Analytics::capture("Onboarding.skipped", {{"page", "welcome"}});
    else
        Analytics::capture("Onboarding.finished", {{"next", next}});
    if (window_) {
        window_->onClose = nullptr;
        window_->close();
    }
    // The callbacks may release this controller: take them first.
    auto finishCallback = onFinish;
    auto nextCallback = next == "firstApp" ? onChooseFirstApp
                        : next == "agents" ? onSetUpAgents
                                           : nullptr;
    if (finishCallback)
        finishCallback();
    if (nextCallback)
        nextCallback();
}

AutomationGuideWindowController::AutomationGuideWindowController(AutomationController&)
    : window_(new StandInWindow(QStringLiteral("Automation Guide"),
                                QStringLiteral("How to drive Tardigon from scripts, links, UI "
                                               "tests and coding agents."))) {
    window_->resize(720, 560);
}

void AutomationGuideWindowController::show(bool setUpAgents) {
    Analytics::capture("AutomationGuide.opened",
                       {{"tab", setUpAgents || showsAgents ? "agents" : "overview"}});
    if (setUpAgents)
        showsAgents = true;
    setActivationPolicy(ActivationPolicy::regular);
    bringToFront(window_);
}

} // namespace tardigon
