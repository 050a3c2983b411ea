#include "core/automation/AutomationHost.h"

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace tardigon {

AutomationHost::AutomationHost(Options options) {
    auto defaults = options.defaults ? options.defaults : Defaults::standard();
    auto main = [](std::function<void()> work) { MainQueue::async(std::move(work)); };
    store_ = std::make_unique<RuleStore>(defaults);
    presets_ = std::make_unique<PresetStore>(defaults);

    auto catalogServices = options.catalogServices;
    if (!catalogServices.mainQueue)
        catalogServices.mainQueue = main;
    if (!catalogServices.postDidChange)
        catalogServices.postDidChange = [](const SimulatorCatalog& catalog) {
            NotificationCenter::defaultCenter().post("SimulatorCatalogDidChange", &catalog);
        };
    catalog_ = SimulatorCatalog::create(std::move(catalogServices));

    requestLog_ = std::make_unique<RequestLog>([](std::string_view name, const RequestLog& log) {
        NotificationCenter::defaultCenter().post(std::string(name), &log);
    });
    RuleStore* store = store_.get();
    probeServer_ = std::make_unique<ProbeServer>(
        [store] { return store->configuration(); }, *requestLog_, main,
        ProbeServer::Options{options.probePort, options.limits});
    probeServer_->start();

    auto controllerServices = options.controllerServices;
    controllerServices.defaults = defaults;
    if (!controllerServices.mainQueue)
        controllerServices.mainQueue = main;
    controllerServices.port = options.automationPort;
    controllerServices.limits = options.limits;
    controller_ = std::make_unique<AutomationController>(*store_, catalog_, *requestLog_, *presets_,
                                                         std::move(controllerServices));
}

AutomationHost::~AutomationHost() {
    controller_.reset();
    probeServer_.reset();
}

} // namespace tardigon
