#include "core/automation/AutomationController.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/http/RequestLog.h"
#include "core/store/DesktopIdentifier.h"
#include "core/store/PresetStore.h"
#include "core/store/RuleStore.h"
#include "model/Base64.h"
#include "model/Unicode.h"
#include "platform/Logger.h"
#include "platform/NotificationCenter.h"
#include "requests/SearchQuery.h"
#include "requests/SearchText.h"

namespace tardigon {

namespace {

using Failure = AutomationRequest::Failure;

const Logger& automationLog() {
    static const Logger log("com.orvendal.Tardigon", "automation");
    return log;
}

std::optional<std::string> parameter(const AutomationController::Parameters& parameters,
                                     const std::string& name) {
    auto found = parameters.find(name);
    if (found == parameters.end())
        return std::nullopt;
    return found->second;
}

bool installedOn(const SimulatorDevice& device, const std::string& app) {
    return std::any_of(device.apps.begin(), device.apps.end(), [&](const SimulatorApp& item) {
        return item.bundleIdentifier == app || equalsIgnoringCase(item.name, app);
    });
}

std::string upper(std::string_view text) {
    return uppercased(text);
}

Json numberOrUnlimited(const std::optional<double>& kbps) {
    if (kbps)
        return *kbps;
    return "unlimited";
}

// Seconds since 1970 as an internet date and time in UTC, whole seconds. Out-of-range or
// non-finite dates are clamped to years 1 to 9999 so the formatter never sees them.
std::string iso8601(double seconds) {
    constexpr double first = -62135596800.0; // 0001-01-01T00:00:00Z
    constexpr double last = 253402300799.0;  // 9999-12-31T23:59:59Z
    if (!std::isfinite(seconds))
        seconds = 0;
    seconds = std::clamp(std::floor(seconds), first, last);
    auto whole = static_cast<time_t>(seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

} // namespace

AutomationController::AutomationController(RuleStore& store,
                                           std::shared_ptr<SimulatorCatalog> catalog,
                                           RequestLog& requestLog, PresetStore& presets,
                                           Services services)
    : store_(store), catalog_(std::move(catalog)), requestLog_(requestLog), presets_(presets),
      services_(std::move(services)), self_(std::make_shared<AutomationController*>(this)) {
    if (!services_.defaults)
        services_.defaults = Defaults::standard();
    updateServer();
}

AutomationController::~AutomationController() {
    self_.reset();
    server_.reset();
}

void AutomationController::updateServer() {
    server_.reset(); // stops listening
    serverError_.reset();
    serverPortHolder_.reset();
    if (services_.defaults->boolValue(enabledKey).value_or(false)) {
        std::weak_ptr<AutomationController*> weak = self_;
        auto server = std::make_unique<AutomationServer>(
            services_.port,
            [weak](Action action, const Parameters& parameters, AutomationReplyCallback reply) {
                // A controller that is gone drops the reply, which answers the client at once.
                if (auto self = weak.lock())
                    (*self)->handle(action, parameters, std::move(reply));
            },
            services_.mainQueue, services_.limits);
        try {
            server->start();
            server_ = std::move(server);
        } catch (const Error& error) {
            serverError_ =
                "Couldn't listen on port " + std::to_string(services_.port) + ": " + error.what();
            auto* start = dynamic_cast<const LocalHTTPServer::StartError*>(&error);
            if (start && start->platformError().isPOSIX(EADDRINUSE))
                serverPortHolder_ = portHolder(services_.port);
            automationLog().error(*serverError_);
        }
    }
    NotificationCenter::defaultCenter().post(std::string(didChangeNotification), this);
}

void AutomationController::handle(Action action, const Parameters& parameters,
                                  AutomationReplyCallback reply) {
    auto run = [weak = std::weak_ptr<AutomationController*>(self_), action, parameters,
                reply]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        try {
            (*self)->perform(action, parameters, reply);
        } catch (const Failure& failure) {
            reply(failure);
        } catch (const std::exception& error) {
            reply(Failure(error.what()));
        }
    };
    bool needsFreshCatalog =
        parameters.contains("simulator") || action == Action::relaunch || action == Action::targets;
    if (needsFreshCatalog)
        catalog_->refresh(std::move(run));
    else
        run();
}

void AutomationController::reply(Json object, bool checkReadiness,
                                 const AutomationReplyCallback& reply) const {
    if (checkReadiness) {
        Readiness state = readiness();
        if (state.state == Readiness::State::notReady) {
            reply(Failure("The rule was saved, but nothing is throttled yet: " + state.message,
                          "extension_not_ready", state.reason, 503));
            return;
        }
    }
    reply(std::move(object));
}

std::vector<NetworkPreset> AutomationController::allPresets() const {
    std::vector<NetworkPreset> all = NetworkConditions::presets();
    all.insert(all.end(), presets_.saved.begin(), presets_.saved.end());
    return all;
}

// ---- targets ------------------------------------------------------------------------------------

AutomationController::Target
AutomationController::resolveTarget(Action, const Parameters& parameters) const {
    auto appValue = parameter(parameters, "app");
    if (!appValue)
        throw Failure("Say which app with “app”: a bundle identifier like com.me.MyApp, an app "
                      "name, or * for every simulator app.");
    const std::string& app = *appValue;
    std::optional<SimulatorScope> scope;
    if (auto simulator = parameter(parameters, "simulator"))
        scope = resolveSimulator(*simulator, app);

    if (app == "*" || lowercased(app) == "all") {
        if (!scope)
            throw Failure("“app=*” only works with “simulator”, since a rule for this "
                          "computer needs a specific program.");
        return {std::string(AppRule::anyApp), "All Apps", scope};
    }

    for (const auto& rule : store_.configuration().rules)
        if (equalsIgnoringCase(rule.displayName, app) &&
            rule.simulator.has_value() == scope.has_value())
            return {rule.appIdentifier, rule.displayName, scope};

    if (!scope) {
        for (const auto& running : services_.runningApplications()) {
            bool hit = (running.bundleIdentifier && *running.bundleIdentifier == app) ||
                       (running.localizedName && equalsIgnoringCase(*running.localizedName, app));
            if (hit && running.bundleIdentifier)
                return {*running.bundleIdentifier,
                        running.localizedName.value_or(*running.bundleIdentifier), std::nullopt};
        }
        // Only desktop-ID characters may become part of a file name.
        std::optional<InstalledApplication> installed;
        if (isSafeDesktopIdentifier(app))
            installed = services_.applicationWithId(app);
        if (!installed)
            installed = services_.applicationNamed(app);
        if (installed)
            return {installed->bundleIdentifier, installed->displayName, std::nullopt};
    } else {
        std::optional<std::string> udid = scope->deviceUDID;
        bool known = udid && catalog_->device(*udid).has_value();
        for (const auto& device : catalog_->devices()) {
            if (known && !equalsIgnoringCase(device.udid, *udid))
                continue;
            for (const auto& item : device.apps)
                if (item.bundleIdentifier == app || equalsIgnoringCase(item.name, app))
                    return {item.bundleIdentifier, item.name, scope};
        }
    }

    // An identifier nothing knows is taken as given, but only when it could be a desktop or
    // bundle ID: a path or other text never becomes a rule's identifier.
    if (app.find('.') != std::string::npos && isSafeDesktopIdentifier(app))
        return {app, app.substr(app.rfind('.') + 1), scope};
    // A command-line program is named by its executable's file name, which has no dot: a name
    // that a program on PATH or a running process bears is taken as that identifier.
    if (app.find('.') == std::string::npos && services_.namesProgram(app))
        return {app, app, scope};
    throw Failure("Couldn't find an app named “" + app + "”. Use its bundle identifier instead.");
}

SimulatorScope AutomationController::resolveSimulator(const std::string& value,
                                                      const std::string& app) const {
    std::string lower = lowercased(value);
    if (lower == "any")
        return SimulatorScope();
    if (lower == "booted") {
        auto booted = catalog_->bootedDevices();
        if (booted.size() >= 2) {
            std::vector<SimulatorDevice> narrowed;
            for (const auto& device : booted)
                if (installedOn(device, app))
                    narrowed.push_back(device);
            if (narrowed.size() == 1)
                booted = narrowed;
        }
        if (booted.empty())
            throw Failure("No simulator is running.");
        if (booted.size() == 1)
            return SimulatorScope(upper(booted[0].udid), booted[0].name);
        std::string list;
        for (const auto& device : booted) {
            if (!list.empty())
                list += ", ";
            list += device.name + " (" + device.udid + ")";
        }
        throw Failure("Several simulators are running, so “booted” is ambiguous. Pass a UDID "
                      "instead: " +
                      list +
                      ". In a UI test, ProcessInfo.processInfo.environment[\"SIMULATOR_UDID\"] "
                      "has it.");
    }
    const auto& devices = catalog_->devices();
    for (const auto& device : devices)
        if (equalsIgnoringCase(device.udid, value))
            return SimulatorScope(upper(device.udid), device.name);
    for (const auto& device : devices)
        if (device.isBooted && equalsIgnoringCase(device.name, value))
            return SimulatorScope(upper(device.udid), device.name);
    for (const auto& device : devices)
        if (equalsIgnoringCase(device.name, value))
            return SimulatorScope(upper(device.udid), device.name);
    if (UUID::fromString(value))
        return SimulatorScope(upper(value));
    throw Failure("Couldn't find a simulator called “" + value +
                  "”. Use booted, any, a UDID or a device name.");
}

AppRule AutomationController::existingRule(Action action, const Parameters& parameters) const {
    Target target = resolveTarget(action, parameters);
    if (const AppRule* rule = store_.rule(target.identifier, target.simulator))
        return *rule;
    std::string text = "There's no rule for " + target.name;
    if (target.simulator)
        text += " on " + simulatorLabel(*target.simulator);
    throw Failure(text + ". Create one with “set”.");
}

std::string AutomationController::simulatorLabel(const SimulatorScope& scope) const {
    if (!scope.deviceUDID)
        return "Any Simulator";
    for (const auto& device : catalog_->devices())
        if (equalsIgnoringCase(device.udid, *scope.deviceUDID))
            return device.name;
    if (scope.deviceName)
        return *scope.deviceName;
    return "Unknown Simulator";
}

// ---- rule JSON and rule commands ----------------------------------------------------------------

Json AutomationController::json(const AppRule& rule) const {
    NetworkConditions conditions = rule.profile.conditions(0);
    std::string preset = "Custom";
    for (const auto& item : allPresets())
        if (item.conditions == conditions) {
            preset = item.name;
            break;
        }
    Json out = {{"id", rule.id.uuidString()},
                {"app", rule.appIdentifier},
                {"name", rule.displayName},
                {"enabled", rule.isEnabled},
                {"preset", preset},
                {"conditions",
                 {{"down", numberOrUnlimited(conditions.downloadKbps)},
                  {"up", numberOrUnlimited(conditions.uploadKbps)},
                  {"latency", conditions.latencyMs},
                  {"jitter", conditions.jitterMs},
                  {"loss", conditions.lossPercent}}}};
    if (rule.simulator)
        out["simulator"] = {{"udid", rule.simulator->deviceUDID.value_or("any")},
                            {"name", simulatorLabel(*rule.simulator)}};
    if (rule.failure)
        out["failure"] = rule.failure->title();
    if (rule.hosts && !rule.hosts->patterns.empty())
        out["hosts"] = {{"mode", rule.hosts->mode == HostFilter::Mode::only ? "only" : "except"},
                        {"patterns", rule.hosts->patterns}};
    if (rule.endpointFailures && !rule.endpointFailures->empty()) {
        Json endpoints = Json::array();
        for (const auto& entry : *rule.endpointFailures)
            endpoints.push_back({{"pattern", entry.pattern}, {"effect", entry.title()}});
        out["endpoints"] = endpoints;
    }
    return out;
}

namespace {

AppRule newRule(const AutomationController::Target& target, ThrottleProfile profile) {
    AppRule rule;
    rule.id = UUID::random();
    rule.appIdentifier = target.identifier;
    rule.displayName = target.name;
    rule.simulator = target.simulator;
    rule.isEnabled = true;
    rule.profile = std::move(profile);
    return rule;
}

ThrottleProfile constantProfile(const NetworkConditions& conditions) {
    return ThrottleProfile{ConstantShape{conditions}};
}

bool isMock(const EndpointFailure& entry) {
    return entry.kind == EndpointFailure::Kind::mock;
}

} // namespace

void AutomationController::perform(Action action, const Parameters& parameters,
                                   AutomationReplyCallback reply) {
    AutomationRequest request(action, parameters);
    // The answer is made right after the change, so that it shows the rule as stored, and sent
    // once the change is on disk: a change that could not be saved answers an error instead.
    auto body = std::make_shared<Json>();
    auto whenSaved = [weak = std::weak_ptr<AutomationController*>(self_), body,
                      reply](bool checkReadiness) -> RuleStore::Saved {
        return [weak, body, reply, checkReadiness](const std::optional<std::string>& error) {
            if (error)
                reply(Failure(*error, "save_failed", std::nullopt, 500));
            else if (auto self = weak.lock())
                (*self)->reply(*body, checkReadiness, reply);
        };
    };
    auto save = [this](const AppRule& rule, RuleStore::Saved saved) {
        if (store_.rule(rule.id))
            store_.update(rule, std::move(saved));
        else
            store_.add(rule, std::move(saved));
    };
    auto stored = [this](const AppRule& rule) {
        const AppRule* found = store_.rule(rule.id);
        return found ? *found : rule;
    };

    switch (action) {
    case Action::set: {
        Target target = resolveTarget(action, parameters);
        const AppRule* existing = store_.rule(target.identifier, target.simulator);
        AppRule rule = existing ? *existing : newRule(target, ThrottleProfile::defaultProfile());
        if (auto conditions = request.conditions(rule.profile.conditions(0), allPresets()))
            rule.profile = constantProfile(*conditions);
        if (auto failure = request.failureMode())
            rule.failure = *failure;
        if (auto hosts = request.hostFilter())
            rule.hosts = *hosts;
        rule.isEnabled = request.enables();
        save(rule, whenSaved(rule.isEnabled));
        *body = {{"rule", json(stored(rule))}};
        return;
    }
    case Action::start:
    case Action::stop: {
        AppRule rule = existingRule(action, parameters);
        rule.isEnabled = action == Action::start;
        store_.update(rule, whenSaved(action == Action::start));
        *body = {{"rule", json(stored(rule))}};
        return;
    }
    case Action::remove: {
        AppRule rule = existingRule(action, parameters);
        store_.remove(rule.id, whenSaved(false));
        *body = {{"removed", json(rule)}};
        return;
    }
    case Action::status: {
        Json rules = Json::array();
        for (const auto& rule : store_.configuration().rules)
            rules.push_back(json(rule));
        Readiness state = readiness();
        std::string proxy = state.state == Readiness::State::running    ? "running"
                            : state.state == Readiness::State::starting ? "starting"
                                                                        : state.reason;
        reply(Json{{"rules", rules}, {"proxy", proxy}});
        return;
    }
    case Action::relaunch: {
        AppRule rule = existingRule(action, parameters);
        if (!rule.simulator)
            throw Failure("Relaunching only works for simulator rules.");
        catalog_->runningApps([weak = std::weak_ptr<AutomationController*>(self_), rule,
                               reply](std::vector<RunningSimulatorApp> apps) mutable {
            if (auto self = weak.lock())
                (*self)->relaunch(rule, apps, std::move(reply));
        });
        return;
    }
    case Action::reset: {
        AppRule rule = existingRule(action, parameters);
        rule.profile = constantProfile(NetworkConditions::unrestricted());
        rule.failure.reset();
        rule.hosts.reset();
        rule.endpointFailures.reset();
        store_.update(rule, whenSaved(false));
        *body = {{"rule", json(stored(rule))}};
        return;
    }
    case Action::targets:
        reply(targetsJSON());
        return;
    case Action::requests:
        reply(requestsJSON(parameters));
        return;
    case Action::stopAll: {
        std::vector<AppRule> rules = store_.configuration().rules;
        std::erase_if(rules, [](const AppRule& rule) { return !rule.isEnabled; });
        // Every save writes all rules, in order: the last one on disk holds them all.
        for (std::size_t i = 0; i < rules.size(); ++i) {
            rules[i].isEnabled = false;
            store_.update(rules[i], i + 1 == rules.size() ? whenSaved(false) : nullptr);
        }
        Json out = Json::array();
        for (const auto& rule : store_.configuration().rules)
            out.push_back(json(rule));
        *body = {{"rules", out}};
        if (rules.empty())
            reply(*body);
        return;
    }
    case Action::failEndpoint:
    case Action::mockEndpoint: {
        EndpointFailure entry = request.endpointFailure();
        Target target = resolveTarget(action, parameters);
        if (!target.simulator)
            throw Failure("Endpoint failures and mocks work in iOS Simulator apps; say which with "
                          "“simulator” (booted, any, a name or a UDID).");
        const AppRule* existing = store_.rule(target.identifier, target.simulator);
        AppRule rule = existing
                           ? *existing
                           : newRule(target, constantProfile(NetworkConditions::unrestricted()));
        std::vector<EndpointFailure> list;
        for (const auto& item : rule.endpointFailures.value_or(std::vector<EndpointFailure>{}))
            if (!(equalsIgnoringCase(item.pattern, entry.pattern) && isMock(item) == isMock(entry)))
                list.push_back(item);
        list.push_back(entry);
        // Refused whole rather than stored: the app's probe would drop its configuration.
        std::string tooLarge = isMock(entry) ? mockSizeProblem(entry) : std::string();
        if (tooLarge.empty())
            tooLarge = endpointListProblem(list);
        if (!tooLarge.empty())
            throw Failure(tooLarge);
        rule.endpointFailures = list;
        rule.isEnabled = true;
        save(rule, whenSaved(true));
        Json out = {{"rule", json(stored(rule))}};
        if (!requestLog_.isReporting(stored(rule)))
            out["note"] = "The app isn't reporting requests yet. Endpoint rules apply to apps "
                          "launched with request monitoring: relaunch it with “relaunch”.";
        *body = std::move(out);
        return;
    }
    case Action::clearEndpoints: {
        AppRule rule = existingRule(action, parameters);
        if (auto pattern = parameter(parameters, "pattern")) {
            std::vector<EndpointFailure> list;
            for (const auto& item : rule.endpointFailures.value_or(std::vector<EndpointFailure>{}))
                if (!equalsIgnoringCase(item.pattern, *pattern))
                    list.push_back(item);
            rule.endpointFailures = list.empty() ? std::nullopt : std::optional(list);
        } else {
            rule.endpointFailures.reset();
        }
        store_.update(rule, whenSaved(false));
        *body = {{"rule", json(stored(rule))}};
        return;
    }
    }
}

// ---- status, targets, requests, relaunch --------------------------------------------------------

Json AutomationController::targetsJSON() const {
    Json simulators = Json::array();
    for (const auto& device : catalog_->bootedDevices()) {
        Json apps = Json::array();
        for (const auto& app : device.apps)
            apps.push_back({{"bundleID", app.bundleIdentifier}, {"name", app.name}});
        simulators.push_back({{"udid", device.udid},
                              {"name", device.name},
                              {"runtime", device.runtime},
                              {"apps", apps}});
    }
    Json macApps = Json::array();
    for (const auto& app : services_.runningApplications()) {
        if (!app.isRegular || !app.bundleIdentifier)
            continue;
        if (services_.ownBundleIdentifier &&
            *app.bundleIdentifier == *services_.ownBundleIdentifier)
            continue;
        macApps.push_back(
            {{"bundleID", *app.bundleIdentifier}, {"name", app.localizedName.value_or("")}});
    }
    Json rules = Json::array();
    for (const auto& rule : store_.configuration().rules)
        rules.push_back(json(rule));
    Json presets = Json::array();
    for (const auto& preset : allPresets())
        presets.push_back(preset.name);
    return {
        {"simulators", simulators}, {"macApps", macApps}, {"rules", rules}, {"presets", presets}};
}

std::optional<std::int64_t> AutomationController::wholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range || end != text.data() + text.size())
        value = std::numeric_limits<std::int64_t>::max(); // saturates; limits clamp it anyway
    return negative ? -value : value;
}

std::optional<std::string>
AutomationController::bodyText(const std::optional<std::string>& base64) {
    if (!base64)
        return std::nullopt;
    auto bytes = base64Decode(*base64);
    if (!bytes || bytes->empty())
        return std::nullopt;
    std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (isValidUTF8(raw)) {
        std::string_view prefix = prefixCharacters(raw, 4000);
        if (prefix.size() < raw.size())
            return std::string(prefix) + "… (truncated)";
        return std::string(raw);
    }
    // Appended rather than "(" + …: GCC 12 at -O3 warns falsely (-Wrestrict) about that form.
    std::string text = "(";
    text += std::to_string(bytes->size());
    text += " bytes of binary data)";
    return text;
}

Json AutomationController::json(const RequestEvent& event, bool includeBodies) {
    Json out = {{"id", event.id},
                {"method", upper(event.method)},
                {"url", event.url},
                {"startedAt", iso8601(event.startedAt)},
                {"finished", event.isFinished()}};
    if (event.status)
        out["status"] = *event.status;
    if (event.error)
        out["error"] = *event.error;
    if (event.injected)
        out["injected"] = *event.injected;
    if (event.duration) {
        // Left out when the product has no exact 64-bit integer form.
        double ms = std::trunc(*event.duration * 1000.0);
        if (std::isfinite(ms) && ms >= -9223372036854775808.0 && ms < 9223372036854775808.0)
            out["durationMs"] = static_cast<std::int64_t>(ms);
    }
    if (event.bytesReceived)
        out["bytesReceived"] = *event.bytesReceived;
    if (includeBodies) {
        if (auto text = bodyText(event.requestBody))
            out["requestBody"] = *text;
        if (auto text = bodyText(event.responseBody))
            out["responseBody"] = *text;
    }
    return out;
}

Json AutomationController::requestsJSON(const Parameters& parameters) const {
    Target target = resolveTarget(Action::requests, parameters);
    if (!target.simulator)
        throw Failure("Requests are recorded for iOS Simulator apps launched with request "
                      "monitoring; say which simulator with “simulator”.");
    AppRule probe = newRule(target, ThrottleProfile::defaultProfile());

    std::int64_t limit = 50;
    if (auto text = parameter(parameters, "limit"))
        if (auto number = wholeNumber(*text))
            limit = *number;
    limit = std::max<std::int64_t>(limit, 1);
    std::string bodies = lowercased(parameter(parameters, "include-bodies").value_or(""));
    bool includeBodies = bodies == "1" || bodies == "true" || bodies == "yes";

    std::vector<RequestEvent> events = requestLog_.events(probe);
    if (auto filter = parameter(parameters, "filter")) {
        SearchQuery query(*filter);
        std::vector<RequestEvent> kept;
        for (auto& event : events) {
            // Each event is matched once: nothing to cache. Events of two apps or devices may
            // share an id, so none may stand for another.
            auto text = [&] { return search_text::ofRequest(event, std::nullopt); };
            if (query.matches(event, std::nullopt, text))
                kept.push_back(std::move(event));
        }
        events = std::move(kept);
    }
    auto n = std::min<std::int64_t>({limit, static_cast<std::int64_t>(events.size()), 500});
    Json requests = Json::array();
    for (std::int64_t i = 0; i < n; ++i)
        requests.push_back(json(events[static_cast<std::size_t>(i)], includeBodies));
    bool monitoring = requestLog_.isReporting(probe);
    Json out = {{"app", target.name},
                {"monitoring", monitoring},
                {"count", events.size()},
                {"requests", requests}};
    if (!monitoring && events.empty())
        out["note"] = "No requests yet. Relaunch the app with request monitoring (“relaunch”), "
                      "then use it.";
    return out;
}

void AutomationController::relaunch(const AppRule& rule,
                                    const std::vector<RunningSimulatorApp>& apps,
                                    AutomationReplyCallback reply) {
    std::vector<RunningSimulatorApp> selection;
    for (const auto& app : apps) {
        const auto& udid = rule.simulator->deviceUDID;
        bool onDevice = !udid || equalsIgnoringCase(app.deviceUDID, *udid);
        const std::string& id = app.app.bundleIdentifier;
        bool covered = rule.appIdentifier == AppRule::anyApp || id == rule.appIdentifier ||
                       id.starts_with(rule.appIdentifier + ".");
        if (onDevice && covered)
            selection.push_back(app);
    }
    catalog_->relaunch(selection, [weak = std::weak_ptr<AutomationController*>(self_), selection,
                                   reply](SimulatorCatalog::RelaunchOutcome failures) {
        if (!weak.lock())
            return;
        // The outcome keeps selection order, so the failure reported is always the first.
        if (!failures.empty()) {
            const auto& [app, error] = failures.front();
            reply(Failure("Couldn't relaunch " + app.app.name + ": " + error.description()));
            return;
        }
        Json relaunched = Json::array();
        for (const auto& app : selection)
            relaunched.push_back(app.app.name + " on " + app.deviceName);
        reply(Json{{"relaunched", relaunched}});
    });
}

const std::string& AutomationController::testHelperSnippet() {
    // Seventeen lines joined by single line feeds, nothing after the last one.
    static const std::string snippet = [] {
        const std::string port = std::to_string(AutomationServer::defaultPort);
        const std::string lines[] = {
            "/// Sets network conditions with Tardigon, for example",
            "/// `setNetwork(\"app=com.example.shop&preset=3G\")` or "
            "`setNetwork(\"app=com.example.shop&failure=timeout\")`.",
            "/// Needs Allow Automation turned on. Call it before `app.launch()` so every "
            "connection is covered.",
            "func setNetwork(_ query: String, file: StaticString = #filePath, line: UInt = #line) "
            "{",
            "    let simulator = ProcessInfo.processInfo.environment[\"SIMULATOR_UDID\"] ?? "
            "\"booted\"",
            "    var request = URLRequest(url: URL(string: \"http://127.0.0.1:" + port +
                "/set?simulator=\\(simulator)&\" + query)!)",
            "    request.setValue(\"xctest\", forHTTPHeaderField: \"X-Tardigon\")",
            "    let done = XCTestExpectation(description: \"Tardigon\")",
            "    URLSession.shared.dataTask(with: request) { data, response, error in",
            "        if (response as? HTTPURLResponse)?.statusCode != 200 {",
            "            let body = data.map { String(decoding: $0, as: UTF8.self) } ?? "
            "error?.localizedDescription ?? \"\"",
            "            XCTFail(\"Tardigon: \\(body)\", file: file, line: line)",
            "        }",
            "        done.fulfill()",
            "    }.resume()",
            "    XCTWaiter().wait(for: [done], timeout: 10)",
            "}",
        };
        std::string text = lines[0];
        for (std::size_t i = 1; i < std::size(lines); ++i)
            text += "\n" + lines[i];
        return text;
    }();
    return snippet;
}

} // namespace tardigon
