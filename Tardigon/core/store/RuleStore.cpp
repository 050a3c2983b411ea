#include "core/store/RuleStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "core/analytics/Analytics.h"
#include "core/store/DesktopIdentifier.h"
#include "core/store/StoreLog.h"
#include "platform/Logger.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

namespace tardigon {

namespace {

// Seconds from the Unix epoch to 1 January 2001, 00:00:00 UTC.
constexpr double referenceDateOffset = 978307200;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string_view target(const AppRule& rule) {
    return rule.simulator ? "simulator" : "mac";
}

std::string failureLabel(const std::optional<FailureMode>& failure) {
    if (!failure)
        return "none";
    if (failure->isAirplane())
        return "airplane";
    if (failure->as<FailureMode::RefuseConnections>())
        return "refuse";
    if (failure->as<FailureMode::DropConnections>())
        return "drop";
    if (failure->as<FailureMode::Outages>())
        return "outages";
    return "timeout";
}

bool sameScope(const std::optional<SimulatorScope>& a, const std::optional<SimulatorScope>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || a->deviceUDID == b->deviceUDID;
}

} // namespace

std::string_view rawValue(CoverageChange::Reason reason) {
    switch (reason) {
    case CoverageChange::Reason::added:
        return "added";
    case CoverageChange::Reason::enabled:
        return "enabled";
    case CoverageChange::Reason::retargeted:
        return "retargeted";
    }
    return "added";
}

std::optional<CoverageChange::Reason> coverageChangeReason(std::string_view text) {
    for (auto reason : {CoverageChange::Reason::added, CoverageChange::Reason::enabled,
                        CoverageChange::Reason::retargeted})
        if (rawValue(reason) == text)
            return reason;
    return std::nullopt;
}

Json encodeCoverageChanges(const std::map<UUID, CoverageChange>& changes) {
    Json array = Json::array();
    for (const auto& [id, change] : changes) {
        array.push_back(id.uuidString());
        Json value = Json::object();
        value["date"] = encodeNumber(change.date);
        value["reason"] = std::string(rawValue(change.reason));
        array.push_back(std::move(value));
    }
    return array;
}

std::map<UUID, CoverageChange> decodeCoverageChanges(const Json& json) {
    if (!json.is_array())
        throwTypeMismatch("array", json);
    if (json.size() % 2 != 0)
        throwDataCorrupted("Expected an even number of elements: key, value, key, value.");
    std::map<UUID, CoverageChange> changes;
    for (std::size_t i = 0; i < json.size(); i += 2) {
        UUID id = decodeUUID(json[i]);
        ObjectReader reader(json[i + 1]);
        CoverageChange change;
        change.date = reader.required<double>("date");
        auto text = reader.required<std::string>("reason");
        auto reason = coverageChangeReason(text);
        if (!reason)
            throwDataCorrupted("Cannot initialize Reason from invalid String value " + text);
        change.reason = *reason;
        changes[id] = change;
    }
    return changes;
}

double RuleStore::now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count() - referenceDateOffset;
}

RuleStore::RuleStore(std::shared_ptr<Defaults> defaults, Clock clock)
    : defaults_(std::move(defaults)), clock_(std::move(clock)) {
    if (defaults_ == Defaults::standard()) {
        // Once per process, whatever the outcome: a second store on the standard domain does
        // not copy again.
        static std::atomic<bool> migrated{false};
        if (!migrated.exchange(true))
            migratePreviousPreferences();
    }

    load();
}

void RuleStore::load() {
    configuration_ = {};
    coverageChanges_.clear();
    if (auto data = defaults_->data(configurationKey)) {
        try {
            configuration_ = decodeText<ThrottleConfiguration>(
                std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        } catch (const std::exception&) {
            // The stored bytes stay until the next save replaces them.
            configuration_ = {};
        }
    }
    if (auto data = defaults_->data(coverageChangesKey)) {
        try {
            coverageChanges_ = decodeCoverageChanges(parseJSON(
                std::string_view(reinterpret_cast<const char*>(data->data()), data->size())));
        } catch (const std::exception&) {
            coverageChanges_.clear();
        }
    }

    for (auto& rule : configuration_.rules)
        rule.bundlePath = bundlePath(rule);
    // A rule for a simulator host app was meant for every app in the simulator.
    for (auto& rule : configuration_.rules) {
        if (rule.simulator || !SimulatorScope::hostAppIdentifiers().contains(rule.appIdentifier))
            continue;
        rule.appIdentifier = std::string(AppRule::anyApp);
        rule.displayName = "All Apps";
        rule.simulator = SimulatorScope();
        rule.bundlePath = std::nullopt;
    }
}

void RuleStore::reload() {
    ThrottleConfiguration configuration = configuration_;
    std::map<UUID, CoverageChange> coverage = coverageChanges_;
    load();
    if (configuration_ == configuration && coverageChanges_ == coverage)
        return;
    if (onChange)
        onChange();
    NotificationCenter::defaultCenter().post(std::string(didChangeNotification), this);
}

const AppRule* RuleStore::rule(const UUID& id) const {
    for (const auto& rule : configuration_.rules)
        if (rule.id == id)
            return &rule;
    return nullptr;
}

const AppRule* RuleStore::rule(std::string_view appIdentifier,
                               const std::optional<SimulatorScope>& simulator) const {
    for (const auto& rule : configuration_.rules)
        if (rule.appIdentifier == appIdentifier && sameScope(rule.simulator, simulator))
            return &rule;
    return nullptr;
}

void RuleStore::add(AppRule rule, Saved saved) {
    rule.bundlePath = bundlePath(rule);
    coverageChanges_[rule.id] = CoverageChange{clock_(), CoverageChange::Reason::added};
    Analytics::capture("Rule.added", {{"target", std::string(target(rule))},
                                      {"app", Analytics::targetLabel(rule)}});
    configuration_.rules.push_back(std::move(rule));
    save(std::move(saved));
}

void RuleStore::update(const AppRule& rule, Saved saved) {
    auto stored = std::find_if(configuration_.rules.begin(), configuration_.rules.end(),
                               [&](const AppRule& r) { return r.id == rule.id; });
    if (stored == configuration_.rules.end() || *stored == rule) {
        if (saved)
            MainQueue::async([saved = std::move(saved)] { saved(std::nullopt); });
        return;
    }
    const AppRule old = *stored;

    std::optional<CoverageChange::Reason> reason;
    if (rule.isEnabled && !old.isEnabled)
        reason = CoverageChange::Reason::enabled;
    else if (rule.appIdentifier != old.appIdentifier || rule.simulator != old.simulator ||
             rule.hosts != old.hosts)
        reason = CoverageChange::Reason::retargeted;
    if (reason)
        coverageChanges_[rule.id] = CoverageChange{clock_(), *reason};

    *stored = rule;
    save(std::move(saved));

    if (rule.profile.shape != old.profile.shape || rule.failure != old.failure)
        Analytics::capture("Network.changed", {{"preset", Analytics::presetLabel(rule.profile)},
                                               {"failure", failureLabel(rule.failure)},
                                               {"target", std::string(target(rule))}});
    auto count = [](const AppRule& r) {
        return r.endpointFailures ? r.endpointFailures->size() : std::size_t{0};
    };
    if (count(rule) > count(old))
        Analytics::capture("Endpoint.added",
                           {{"kind", std::string(rawValue(rule.endpointFailures->back().kind))}});
    if (rule.isEnabled != old.isEnabled)
        Analytics::capture(rule.isEnabled ? "Rule.watchingStarted" : "Rule.watchingStopped",
                           {{"target", std::string(target(rule))}});
}

void RuleStore::remove(const UUID& id, Saved saved) {
    Analytics::capture("Rule.removed");
    std::erase_if(configuration_.rules, [&](const AppRule& r) { return r.id == id; });
    coverageChanges_.erase(id);
    save(std::move(saved));
}

void RuleStore::save(Saved saved) {
    // Both keys go out in one write of the domain, so rules and coverage never disagree on disk.
    Defaults::Changes values;
    std::optional<std::string> problem;
    try {
        values.emplace_back(std::string(configurationKey), bytesOf(encodeText(configuration_)));
    } catch (const std::exception& e) {
        problem = std::string("The rules could not be saved: ") + e.what();
    }
    try {
        values.emplace_back(std::string(coverageChangesKey),
                            bytesOf(encodeJSONText(encodeCoverageChanges(coverageChanges_))));
    } catch (const std::exception& e) {
        if (!problem)
            problem = std::string("The rule changes could not be saved: ") + e.what();
    }
    if (problem)
        storeLog().error(*problem);
    saveError_ = problem;
    // Runs on the main queue with why the write failed, or none.
    auto written = [weak = std::weak_ptr<RuleStore*>(self_), saved = std::move(saved),
                    encoding = problem](std::optional<std::string> failure) {
        auto self = weak.lock();
        if (failure) {
            storeLog().error(*failure);
            if (self) {
                (*self)->saveError_ = failure;
                // The user defaults took the change back: show what the file holds.
                (*self)->reload();
            }
        }
        if (saved)
            saved(failure ? failure : encoding);
    };
    if (values.empty()) {
        MainQueue::async([written] { written(std::nullopt); });
    } else if (!defaults_->change(std::move(values), [written](const auto& error) {
                   std::optional<std::string> failure;
                   if (error)
                       failure = "The rules could not be saved: " + *error;
                   MainQueue::async([written, failure] { written(failure); });
               })) {
        std::optional<std::string> failure =
            "The rules could not be saved to " + defaults_->filePath().string() + ".";
        MainQueue::async([written, failure] { written(failure); });
    }

    if (onChange)
        onChange();
    NotificationCenter::defaultCenter().post(std::string(didChangeNotification), this);
}

std::optional<std::string> RuleStore::bundlePath(const AppRule& rule) {
    if (rule.simulator || rule.matchesAnyApp())
        return std::nullopt;
    auto path = desktopFilePath(rule.appIdentifier);
    if (!path)
        return std::nullopt;
    return path->string();
}

void RuleStore::migratePreviousPreferences() {
    auto standard = Defaults::standard();
    if (standard->boolValue(migratedKey).value_or(false))
        return;
    Defaults::Changes changes;
    changes.emplace_back(std::string(migratedKey), true);
    standard->change(std::move(changes));

    // Read only: the old domain is neither changed nor moved, even when it cannot be read.
    Defaults previous(std::string(previousDomain), standard->filePath().parent_path(),
                      Defaults::Access::readOnly);
    Defaults::Changes copied;
    for (const auto& key : previous.keys()) {
        if (standard->contains(key))
            continue;
        if (auto value = previous.object(key))
            copied.emplace_back(key, std::move(*value));
    }
    if (!copied.empty())
        standard->change(std::move(copied));
}

} // namespace tardigon
