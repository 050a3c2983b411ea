#include "MainViewController.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "core/simulator/SimulatorCatalog.h"
#include "core/store/RuleStore.h"
#include "ui/common/Theme.h"

namespace tardigon {

MainViewController::MainViewController(RuleStore& store, std::shared_ptr<ProxyController> proxy,
                                       std::shared_ptr<SimulatorCatalog> catalog, RequestLog&)
    : store_(store), proxy_(std::move(proxy)), catalog_(std::move(catalog)) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Tardigon"), this);
    title->setFont(Theme::systemFont(22, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(QStringLiteral("Rules, traffic and settings will appear here."), this);
    text->setAlignment(Qt::AlignCenter);
    text->setTextFormat(Qt::PlainText);
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addStretch();
}

void MainViewController::refreshActivity() {
    ++activityRequests;
}

void MainViewController::showAddMenu() {
    QPointer<MainViewController> self(this);
    catalog_->refresh([self] {
        if (self)
            ++self->addMenuRequests;
    });
}

void MainViewController::proxyControllerDidChange(ProxyController& controller) {
    bool ready = controller.extensionState.is<ProxyController::ExtensionState::Ready>();
    bool wasReady =
        lastExtensionState_ && lastExtensionState_->is<ProxyController::ExtensionState::Ready>();
    if (ready && !wasReady)
        controller.apply(store_.configuration());
    lastExtensionState_ = controller.extensionState;
    if (controller.proxyStatus == VPNStatus::connected && lastProxyStatus_ != VPNStatus::connected)
        controller.pushConfiguration(store_.configuration());
    lastProxyStatus_ = controller.proxyStatus;
}

} // namespace tardigon
