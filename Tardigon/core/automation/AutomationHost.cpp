#include "core/automation/AutomationHost.h"

#include "platform/Bundle.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace tardigon {

namespace {

void onMainQueue(std::function<void()> work) {
    MainQueue::async(std::move(work));
}

} // namespace

AutomationHost::AutomationHost(Options options)
    : options_(std::move(options)),
      defaults_(options_.defaults ? options_.defaults : Defaults::standard()) {
    store_ = std::make_unique<RuleStore>(defaults_);
    if (defaults_ == Defaults::standard()) {
        presets_ = &PresetStore::shared();
    } else {
        ownPresets_ = std::make_unique<PresetStore>(defaults_);
        presets_ = ownPresets_.get();
    }

    auto catalogServices = std::move(options_.catalogServices);
    if (!catalogServices.mainQueue)
        catalogServices.mainQueue = onMainQueue;
    if (!catalogServices.postDidChange)
        catalogServices.postDidChange = [](const SimulatorCatalog& catalog) {
            NotificationCenter::defaultCenter().post("SimulatorCatalogDidChange", &catalog);
        };
    if (!catalogServices.probeLibraryPath)
        catalogServices.probeLibraryPath = []() -> std::optional<std::string> {
            if (auto path = Bundle::main().pathForResource("ZRNetworkProbe", "so"))
                return path->string();
            return std::nullopt;
        };
    catalog_ = SimulatorCatalog::create(std::move(catalogServices));

    requestLog_ = std::make_unique<RequestLog>([](std::string_view name, const RequestLog& log) {
        NotificationCenter::defaultCenter().post(std::string(name), &log);
    });
}

AutomationHost::~AutomationHost() {
    // The servers first: their handlers reach into the stores and the log.
    controller_.reset();
    probeServer_.reset();
}

ProbeServer& AutomationHost::probeServer() {
    if (!probeServer_) {
        RuleStore* store = store_.get();
        probeServer_ = std::make_unique<ProbeServer>(
            [store] { return store->configuration(); }, *requestLog_, onMainQueue,
            ProbeServer::Options{options_.probePort, options_.limits});
    }
    return *probeServer_;
}

AutomationController& AutomationHost::controller() {
    if (!controller_) {
        auto services = options_.controllerServices;
        services.defaults = defaults_;
        if (!services.mainQueue)
            services.mainQueue = onMainQueue;
        services.port = options_.automationPort;
        services.limits = options_.limits;
        services.probePortHolder = [this] {
            return probeServer_ ? probeServer_->portHolder() : std::optional<PortHolder>();
        };
        controller_ = std::make_unique<AutomationController>(*store_, catalog_, *requestLog_,
                                                             *presets_, std::move(services));
    }
    return *controller_;
}

} // namespace tardigon
