#include "ui/minimonitor/MiniMonitorController.h"

#include "core/analytics/Analytics.h"
#include "core/http/RequestLog.h"
#include "core/proxy/ProxyController.h"
#include "core/simulator/SimulatorCatalog.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "platform/Defaults.h"
#include "platform/MainQueue.h"
#include "shaping/MonotonicClock.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/SimulatorAppIcons.h"
#include "ui/common/Symbols.h"
#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "ui/minimonitor/DesktopWindows.h"
#include "ui/minimonitor/MiniMonitorView.h"

#include <QApplication>
#include <QCollator>
#include <QLabel>
#include <QScrollArea>

#include <algorithm>

namespace tardigon {

namespace mm = minimonitor;

namespace {

QString monitorText(const std::string& text) {
    return QString::fromStdString(text);
}

std::optional<SimulatorApp> installedApp(const SimulatorCatalog* catalog,
                                         const mm::SimulatorTarget& foreground) {
    if (!catalog)
        return std::nullopt;
    auto device = catalog->device(foreground.device);
    if (!device)
        return std::nullopt;
    for (const auto& app : device->apps)
        if (app.bundleIdentifier == foreground.bundleID)
            return app;
    return std::nullopt;
}

} // namespace

MiniMonitorController::MiniMonitorController(RequestLog& log, RuleStore& store,
                                             std::shared_ptr<SimulatorCatalog> catalog,
                                             std::shared_ptr<ProxyController> proxy,
                                             std::shared_ptr<DesktopWindows> desktop, Clock clock)
    : log_(log), store_(store), catalog_(std::move(catalog)), proxy_(std::move(proxy)),
      desktop_(desktop ? std::move(desktop) : DesktopWindows::make()),
      clock_(clock ? std::move(clock) : [] { return MonotonicClock::now(); }),
      self_(std::make_shared<MiniMonitorController*>(this)) {
    view_ = new MiniMonitorView;
    view_->setWindowTitle(QStringLiteral("Tardigon"));
    // A panel that floats above the app it watches and never takes the focus from it.
    view_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus);
    view_->setAttribute(Qt::WA_ShowWithoutActivating);
    view_->setAttribute(Qt::WA_TranslucentBackground);
    view_->resize(int(mm::panelWidth), int(mm::panelHeight));
    std::weak_ptr<MiniMonitorController*> weak = self_;
    view_->onChooseNetwork = [weak](const mm::NetworkChoice& choice) {
        if (auto self = weak.lock())
            (*self)->chooseNetwork(choice);
    };
    view_->onOpenRow = [weak](const MiniMonitorView::Row& row) {
        auto self = weak.lock();
        if (!self)
            return;
        if (const auto* request = std::get_if<RequestEvent>(&row)) {
            if ((*self)->onOpenRequest)
                (*self)->onOpenRequest(request->id);
        } else if (const auto* connection = std::get_if<ConnectionInfo>(&row)) {
            if ((*self)->onOpenConnection)
                (*self)->onOpenConnection(connection->ruleID, connection->id);
        }
    };
    view_->onClose = [weak] {
        if (auto self = weak.lock())
            (*self)->close();
    };
    // Only the panel's own drag counts as the user's placement: the window system reports our
    // own moves late.
    view_->onDragged = [weak] {
        if (auto self = weak.lock())
            (*self)->isPlacedByUser_ = true;
    };

    refreshTimer_.setInterval(1000);
    QObject::connect(&refreshTimer_, &QTimer::timeout, [weak] {
        if (auto self = weak.lock())
            (*self)->update();
    });
    QObject::connect(desktop_.get(), &DesktopWindows::activeAppChanged, view_, [weak] {
        if (auto self = weak.lock())
            (*self)->update();
    });
    auto observe = [&](std::string_view name, const void* object) {
        observers_.push_back(NotificationCenter::defaultCenter().addObserver(
            std::string(name), object, [weak](const Notification&) {
                if (auto self = weak.lock())
                    (*self)->update();
            }));
    };
    observe(RequestLog::didChangeNotification, &log_);
    observe(RequestLog::foregroundDidChangeNotification, &log_);
    observe(RuleStore::didChangeNotification, nullptr);
}

MiniMonitorController::~MiniMonitorController() {
    for (auto token : observers_)
        NotificationCenter::defaultCenter().removeObserver(token);
    refreshTimer_.stop();
    delete view_.data();
}

bool MiniMonitorController::isVisible() const {
    return view_ && view_->isVisible();
}

bool MiniMonitorController::showsMiniMonitor() const {
    return store_.defaults()->boolValue(showsKey).value_or(true);
}

bool MiniMonitorController::showsMiniMonitorForMacApps() const {
    return store_.defaults()->boolValue(showsForMacAppsKey).value_or(true);
}

std::set<std::string> MiniMonitorController::readHidden() const {
    std::set<std::string> keys;
    if (auto array = store_.defaults()->array(hiddenAppsKey))
        for (const auto& value : *array)
            if (const std::string* text = value.stringValue())
                keys.insert(*text);
    return keys;
}

std::map<std::string, std::int64_t> MiniMonitorController::closeCounts() const {
    std::map<std::string, std::int64_t> counts;
    auto dictionary = store_.defaults()->dictionary(closeCountsKey);
    if (!dictionary)
        return counts;
    for (const auto& [key, value] : *dictionary) {
        if (value.kind() != DefaultsValue::Kind::integer)
            return {}; // one unreadable value makes the whole dictionary unreadable
        counts[key] = *value.integerValue();
    }
    return counts;
}

void MiniMonitorController::saveHidden(const std::set<std::string>& keys) {
    DefaultsValue::Array array;
    for (const auto& key : keys) // a set: sorted, no duplicates
        array.emplace_back(key);
    store_.defaults()->change({{std::string(hiddenAppsKey), std::move(array)}});
}

void MiniMonitorController::saveCounts(const std::map<std::string, std::int64_t>& counts) {
    DefaultsValue::Dictionary dictionary;
    for (const auto& [key, count] : counts)
        dictionary.emplace(key, DefaultsValue(count));
    store_.defaults()->change({{std::string(closeCountsKey), std::move(dictionary)}});
}

std::optional<MiniMonitorController::Target> MiniMonitorController::targetForFrontmost() const {
    mm::TargetInputs in;
    if (auto front = desktop_->frontmostApp())
        in.front = front->app;
    in.showsForSimulator = showsMiniMonitor();
    in.showsForMacApps = showsMiniMonitorForMacApps();
    if (const auto& foreground = log_.foregroundApp()) {
        in.foreground =
            mm::SimulatorTarget{foreground->bundleID, foreground->device, foreground->launch};
        in.foregroundIsReporting = log_.isReporting(foreground->bundleID, foreground->device);
    }
    in.rules = &store_.configuration().rules;
    in.current = target_;
    return mm::targetFor(in);
}

void MiniMonitorController::update() {
    if (isShowingFarewell_)
        return;
    auto next = targetForFrontmost();
    if (!next || dismissedLaunches_.contains(mm::launchKey(*next)) ||
        readHidden().contains(mm::appKey(*next))) {
        hide();
        return;
    }
    bool changed = next != target_;
    if (changed) {
        previousStats_.reset();
        messagesInFlight_ = false; // replies for the old target are dropped when they come
    }
    target_ = next;
    if (!refreshTimer_.isActive())
        refreshTimer_.start();
    refresh(*next, changed);
    if (!changed && isVisible())
        return;
    if (!isPlacedByUser_)
        place();
    view_->show();
    view_->raise();
}

void MiniMonitorController::hide() {
    if (view_)
        view_->hide();
    refreshTimer_.stop();
    target_.reset();
}

void MiniMonitorController::place() {
    auto front = desktop_->frontmostApp();
    if (!front)
        return;
    auto window = desktop_->windowFrame(front->app.pid);
    if (!window)
        return;
    auto frame = mm::placement(*window, desktop_->screens(), view_->width(), view_->height());
    if (frame)
        view_->move(int(frame->x), int(frame->y));
}

void MiniMonitorController::close() {
    if (!target_) {
        hide();
        return;
    }
    dismissedLaunches_.insert(mm::launchKey(*target_));
    mm::CloseOutcome outcome = mm::closePanel(closeCounts(), readHidden(), mm::appKey(*target_));
    saveCounts(outcome.counts);
    if (!outcome.farewell) {
        hide();
        return;
    }
    saveHidden(outcome.hidden);
    isShowingFarewell_ = true;
    view_->showMessage(std::string(mm::farewellText));
    std::weak_ptr<MiniMonitorController*> weak = self_;
    MainQueue::asyncAfter(mm::farewellSeconds, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        (*self)->isShowingFarewell_ = false;
        (*self)->view_->showMessage(std::nullopt);
        (*self)->hide();
    });
}

void MiniMonitorController::showForFrontmostApp() {
    auto target = targetForFrontmost();
    if (!target) {
        QApplication::beep();
        return;
    }
    dismissedLaunches_.erase(mm::launchKey(*target));
    auto hidden = readHidden();
    hidden.erase(mm::appKey(*target));
    saveHidden(hidden);
    auto counts = closeCounts();
    counts.erase(mm::appKey(*target));
    saveCounts(counts);
    update();
}

void MiniMonitorController::showAgain(const std::string& key) {
    auto hidden = readHidden();
    hidden.erase(key);
    saveHidden(hidden);
    auto counts = closeCounts();
    counts.erase(key);
    saveCounts(counts);
    std::erase_if(dismissedLaunches_,
                  [&](const std::string& launch) { return launch.starts_with(key + "|"); });
    update();
}

std::optional<std::string> MiniMonitorController::displayName(const std::string& key) const {
    auto parts = mm::splitKey(key);
    if (!parts)
        return std::nullopt;
    if (parts->first == "mac") {
        auto id = UUID::fromString(parts->second);
        const AppRule* rule = id ? store_.rule(*id) : nullptr;
        return rule ? std::optional(rule->displayName) : std::nullopt;
    }
    if (catalog_)
        for (const auto& device : catalog_->devices())
            for (const auto& app : device.apps)
                if (app.bundleIdentifier == parts->second)
                    return app.name;
    return parts->second;
}

std::vector<std::pair<std::string, std::string>> MiniMonitorController::hiddenApps() const {
    auto front = targetForFrontmost();
    std::optional<std::string> frontKey = front ? std::optional(mm::appKey(*front)) : std::nullopt;
    std::vector<std::pair<std::string, std::string>> apps;
    for (const auto& key : readHidden()) {
        if (key == frontKey)
            continue;
        if (auto name = displayName(key))
            apps.emplace_back(key, *name);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(apps.begin(), apps.end(), [&](const auto& a, const auto& b) {
        return collator.compare(monitorText(a.second), monitorText(b.second)) < 0;
    });
    return apps;
}

std::optional<std::string> MiniMonitorController::appToShowFor() const {
    if (isVisible())
        return std::nullopt;
    auto target = targetForFrontmost();
    if (!target)
        return std::nullopt;
    if (const auto* sim = std::get_if<mm::SimulatorTarget>(&*target)) {
        auto app = installedApp(catalog_.get(), *sim);
        return app ? app->name : sim->bundleID;
    }
    const AppRule* rule = store_.rule(std::get<mm::MacTarget>(*target).ruleID);
    return rule ? std::optional(rule->displayName) : std::nullopt;
}

// ---- refresh
// -------------------------------------------------------------------------------------

void MiniMonitorController::refresh(const Target& target, bool changed) {
    if (changed)
        Analytics::capture(
            "MiniMonitor.shown",
            {{"target",
              std::holds_alternative<mm::SimulatorTarget>(target) ? "simulator" : "mac"}});
    view_->savedPresets = PresetStore::shared().saved;
    if (const auto* sim = std::get_if<mm::SimulatorTarget>(&target))
        refreshSimulator(*sim);
    else
        refreshMac(std::get<mm::MacTarget>(target), changed);
}

const AppRule* MiniMonitorController::simulatorRule(const mm::SimulatorTarget& foreground) const {
    ThrottleConfiguration configuration;
    for (const AppRule& rule : store_.configuration().rules) {
        if (!rule.simulator)
            continue;
        AppRule copy = rule;
        copy.isEnabled = true;
        copy.hosts.reset();
        configuration.rules.push_back(std::move(copy));
    }
    FlowSource source;
    source.signingIdentifier = foreground.bundleID;
    source.simulator = SimulatorProcess{foreground.device, std::nullopt};
    const AppRule* picked = configuration.rule(source);
    return picked ? store_.rule(picked->id) : nullptr;
}

void MiniMonitorController::refreshSimulator(const mm::SimulatorTarget& foreground) {
    AppRule key;
    key.appIdentifier = foreground.bundleID;
    key.simulator = SimulatorScope{foreground.device, std::nullopt};
    // The log's key is exact; a rule also covers identifiers below its own. Only the rows shown
    // are copied: this runs on every change of the log, which may hold tens of thousands.
    std::vector<MiniMonitorView::Row> rows;
    std::size_t requests = 0, failed = 0;
    // Held here: the log makes a new list for a key beside others, which a range-for over
    // `*log_.sharedEvents(key)` would free before its first turn.
    const auto events = log_.sharedEvents(key);
    for (const auto& event : *events) {
        if (event->bundleID != foreground.bundleID)
            continue;
        ++requests;
        failed += mm::isFailed(*event) ? 1 : 0;
        if (rows.size() < mm::maximumRows)
            rows.emplace_back(*event);
    }
    auto app = installedApp(catalog_.get(), foreground);
    view_->nameLabel->setText(monitorText(app ? app->name : foreground.bundleID));
    view_->setIcon(
        monitorText("sim|" + foreground.bundleID + (app ? "|" + app->bundleURL : "")), [&] {
            if (auto image = app ? SimulatorAppIcons::bundleIcon(app->bundleURL) : std::nullopt)
                return SimulatorAppIcons::renderedIcon(*image);
            // The panel is dark in both modes: the fallback symbol is drawn light, also for an
            // installed app whose bundle has no icon.
            return QIcon(QPixmap::fromImage(
                symbolImage(QStringLiteral("app.dashed"), 26, QFont::Normal,
                            semanticColor(SemanticColor::secondaryLabel, true, QPalette()))));
        });
    auto device = catalog_ ? catalog_->device(foreground.device) : std::nullopt;
    view_->deviceLabel->setText(monitorText(device ? device->name : "Simulator"));
    view_->showNetwork(simulatorRule(foreground));
    bool empty = rows.empty();
    view_->setRows(std::move(rows));
    view_->emptyLabel->setText(QStringLiteral("No requests yet"));
    view_->emptyLabel->setVisible(empty && !isShowingFarewell_);
    view_->summaryLabel->setText(monitorText(mm::requestSummary(requests, failed)));
    view_->layoutContent();
}

void MiniMonitorController::refreshMac(const mm::MacTarget& target, bool changed) {
    const AppRule* found = store_.rule(target.ruleID);
    if (!found)
        return;
    AppRule rule = *found;
    auto drawHead = [this, &rule] {
        view_->nameLabel->setText(monitorText(rule.displayName));
        view_->setIcon(monitorText("mac|" + rule.appIdentifier),
                       [&] { return appIcon(monitorText(rule.appIdentifier)); });
        view_->deviceLabel->setText(QStringLiteral("This computer"));
        view_->showNetwork(store_.rule(rule.id));
    };
    auto showEmpty = [this](const char* text) {
        view_->setRows({});
        view_->emptyLabel->setText(QString::fromUtf8(text));
        view_->emptyLabel->setVisible(true);
        view_->summaryLabel->setText(QString());
        view_->layoutContent();
    };
    bool connected = proxy_ && proxy_->proxyStatus == VPNStatus::connected;
    if (!rule.isEnabled || !connected) {
        drawHead();
        showEmpty(rule.isEnabled ? "Waiting for the proxy…"
                                 : "Not watching. Choose a network to start.");
        return;
    }
    if (changed) {
        drawHead();
        showEmpty("Loading…");
    }
    if (messagesInFlight_)
        return; // the last pair has not come back yet
    messagesInFlight_ = true;
    std::weak_ptr<MiniMonitorController*> weak = self_;
    Target sent = target;
    proxy_->requestActivity(rule.id, [weak, sent,
                                      rule](std::optional<ConnectionActivity> activity) {
        auto self = weak.lock();
        if (!self || (*self)->target_ != sent) {
            return;
        }
        (*self)->proxy_->requestStats([weak, sent, rule, activity](std::vector<RuleStats> stats) {
            auto self = weak.lock();
            if (!self)
                return;
            if ((*self)->target_ == sent)
                (*self)->messagesInFlight_ = false;
            (*self)->showConnections(stats, activity, sent, rule);
        });
    });
}

void MiniMonitorController::showConnections(const std::vector<RuleStats>& stats,
                                            const std::optional<ConnectionActivity>& activity,
                                            const Target& target, const AppRule& rule) {
    if (target_ != target)
        return; // a reply for an app no longer shown
    std::string summary;
    for (const auto& s : stats)
        if (s.ruleID == rule.id) {
            double now = clock_();
            summary = mm::statsLine(s, previousStats_, now);
            previousStats_ = mm::StatsSnapshot{now, s};
            break;
        }
    std::vector<MiniMonitorView::Row> rows;
    if (activity)
        for (auto& connection : mm::listedConnections(activity->connections))
            rows.emplace_back(std::move(connection));
    bool empty = rows.empty();
    view_->nameLabel->setText(monitorText(rule.displayName));
    view_->setIcon(monitorText("mac|" + rule.appIdentifier),
                   [&] { return appIcon(monitorText(rule.appIdentifier)); });
    view_->deviceLabel->setText(QStringLiteral("This computer"));
    view_->showNetwork(store_.rule(rule.id));
    view_->setRows(std::move(rows));
    view_->emptyLabel->setText(QStringLiteral("No connections yet. Use the app to see them here."));
    view_->emptyLabel->setVisible(empty);
    view_->summaryLabel->setText(monitorText(summary));
    view_->layoutContent();
}

void MiniMonitorController::chooseNetwork(const mm::NetworkChoice& choice) {
    if (!target_)
        return;
    const AppRule* rule = nullptr;
    if (const auto* sim = std::get_if<mm::SimulatorTarget>(&*target_))
        rule = simulatorRule(*sim);
    else
        rule = store_.rule(std::get<mm::MacTarget>(*target_).ruleID);
    if (!rule)
        return;
    store_.update(mm::choosing(*rule, choice));
}

} // namespace tardigon
