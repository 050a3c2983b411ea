#include "viewmodels/minimonitor/MiniMonitorModel.h"

#include "model/URLComponents.h"
#include "viewmodels/common/Formatters.h"
#include "viewmodels/common/TextBounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tardigon::minimonitor {

namespace {

template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

bool intersects(const Rect& a, const Rect& b) {
    return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY() && a.width > 0 &&
           a.height > 0 && b.width > 0 && b.height > 0;
}

std::string replaceAll(std::string text, std::string_view what) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what))
        text.erase(at, what.size());
    return text;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The path of `url` and its query: "/" when it cannot be parsed or has no path.
std::string pathAndQuery(const std::string& url) {
    auto components = URLComponents::parse(url);
    if (!components)
        return "/";
    std::string path = components->path.empty() ? "/" : components->path;
    return components->query ? path + "?" + *components->query : path;
}

} // namespace

std::string appKey(const Target& target) {
    return std::visit(Overloaded{
                          [](const SimulatorTarget& t) { return "sim|" + t.bundleID; },
                          [](const MacTarget& t) { return "mac|" + t.ruleID.uuidString(); },
                      },
                      target);
}

std::string launchKey(const Target& target) {
    return std::visit(Overloaded{
                          [](const SimulatorTarget& t) {
                              return "sim|" + t.bundleID + "|" + t.device + "|" + t.launch;
                          },
                          [](const MacTarget& t) {
                              return "mac|" + t.ruleID.uuidString() + "|" + std::to_string(t.pid);
                          },
                      },
                      target);
}

const AppRule* macRule(const std::vector<AppRule>& rules, std::string_view identifier,
                       const std::optional<std::string>& bundlePath,
                       const std::optional<UUID>& currentRuleID) {
    const AppRule* first = nullptr;
    for (const AppRule& rule : rules) {
        if (rule.simulator || rule.matchesAnyApp())
            continue;
        if (!rule.isEnabled && rule.id != currentRuleID)
            continue;
        const std::string& id = rule.appIdentifier;
        bool matches = id == identifier ||
                       (identifier.size() > id.size() + 1 && identifier.starts_with(id) &&
                        identifier[id.size()] == '.') ||
                       (bundlePath && rule.bundlePath && *bundlePath == *rule.bundlePath);
        if (!matches)
            continue;
        if (id == identifier)
            return &rule;
        if (!first)
            first = &rule;
    }
    return first;
}

std::optional<Target> targetFor(const TargetInputs& in) {
    if (!in.front || in.front->identifier.empty() || in.front->identifier == in.ownIdentifier)
        return std::nullopt;
    if (SimulatorScope::hostAppIdentifiers().contains(in.front->identifier)) {
        if (!in.showsForSimulator || !in.foreground || !in.foregroundIsReporting)
            return std::nullopt;
        return Target{*in.foreground};
    }
    if (!in.showsForMacApps || !in.rules)
        return std::nullopt;
    std::optional<UUID> current;
    if (in.current)
        if (const auto* mac = std::get_if<MacTarget>(&*in.current))
            current = mac->ruleID;
    const AppRule* rule = macRule(*in.rules, in.front->identifier, in.front->bundlePath, current);
    if (!rule)
        return std::nullopt;
    return Target{MacTarget{rule->id, in.front->pid}};
}

std::optional<Rect> placement(const Rect& window, const std::vector<Screen>& screens, double w,
                              double h) {
    if (screens.empty())
        return std::nullopt;
    const Screen* screen = &screens.front();
    for (const Screen& candidate : screens)
        if (intersects(candidate.frame, window)) {
            screen = &candidate;
            break;
        }
    const Rect& v = screen->visibleFrame;
    double x, y;
    if (window.maxX() + 12 + w <= v.maxX()) {
        x = window.maxX() + 12;
        y = window.y;
    } else if (window.x - 12 - w >= v.x) {
        x = window.x - 12 - w;
        y = window.y;
    } else {
        x = v.maxX() - w - 16;
        y = v.maxY() - h - 16;
    }
    // Kept inside the visible frame; its right and top edges win over a panel larger than it.
    x = std::min(std::max(x, v.x), v.maxX() - w);
    y = std::max(std::min(y, v.maxY() - h), v.y);
    return Rect{x, y, w, h};
}

CloseOutcome closePanel(std::map<std::string, std::int64_t> counts, std::set<std::string> hidden,
                        const std::string& key) {
    CloseOutcome outcome;
    std::int64_t& count = counts[key];
    // The defaults file is editable: a huge count stays huge instead of wrapping.
    if (count < std::numeric_limits<std::int64_t>::max())
        count = std::max<std::int64_t>(count, 0) + 1;
    if (count >= 2) {
        hidden.insert(key);
        outcome.farewell = true;
    }
    outcome.counts = std::move(counts);
    outcome.hidden = std::move(hidden);
    return outcome;
}

std::optional<std::pair<std::string, std::string>> splitKey(std::string_view key) {
    auto bar = key.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 >= key.size())
        return std::nullopt;
    return std::pair{std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

bool isFailed(const RequestEvent& event) {
    return event.error.has_value() || (event.status && *event.status >= 400);
}

std::string requestSummary(const std::vector<RequestEvent>& events) {
    return requestSummary(events.size(), static_cast<std::size_t>(std::count_if(
                                             events.begin(), events.end(), isFailed)));
}

std::string requestSummary(std::size_t requests, std::size_t failed) {
    if (requests == 0)
        return "Click a request to inspect it";
    std::string text = std::to_string(requests) + " request";
    if (requests != 1)
        text += "s";
    if (failed != 0)
        text += " · " + std::to_string(failed) + " failed";
    return text + " · click to inspect";
}

std::string rowIdentity(const RequestEvent& event) {
    return event.id + (event.state == RequestEvent::State::finished ? "finished" : "started");
}

std::string rowIdentity(const ConnectionInfo& connection) {
    return connection.id.uuidString() + connection.outcome.value_or("") +
           std::to_string(connection.bytesDownloaded) +
           std::to_string(connection.details.dns ? connection.details.dns->answers.size() : 0);
}

CellText requestCell(const RequestEvent& e) {
    CellText cell;
    cell.method = upper(e.method);
    bool finished = e.state == RequestEvent::State::finished;
    // The row elides the path in the middle: it gets its start and end, never megabytes.
    cell.path = boundedLine(pathAndQuery(e.url), lineTextLimit, ElidePosition::middle);
    cell.pathTone = finished ? Tone::label : Tone::secondary;
    cell.tooltip = boundedLine(e.url);
    if (e.injected && *e.injected == RequestEvent::mockedLabel && e.status) {
        cell.status = std::to_string(*e.status) + " mocked";
        cell.statusTone = Tone::purple;
    } else if (e.injected) {
        cell.status = *e.injected;
        cell.statusTone = Tone::orange;
    } else if (!finished) {
        cell.status = "Pending";
    } else if (!e.errorCode && !e.status) {
        cell.status = "Done";
    } else if (!e.errorCode) {
        cell.status = RequestEvent::statusText(*e.status);
        cell.statusTone = *e.status >= 200 && *e.status < 300   ? Tone::green
                          : *e.status >= 300 && *e.status < 400 ? Tone::secondary
                                                                : Tone::red;
    } else {
        static const std::map<std::int64_t, std::string> texts = {
            {-1009, "Offline"},       {-1001, "Timed out"},       {-999, "Cancelled"},
            {-1004, "Can't connect"}, {-1005, "Connection lost"}, {-1003, "Host not found"},
        };
        auto it = texts.find(*e.errorCode);
        cell.status = it != texts.end() ? it->second : "Error " + std::to_string(*e.errorCode);
        cell.statusTone = *e.errorCode == -999 ? Tone::secondary : Tone::red;
    }
    if (!e.duration || !std::isfinite(*e.duration)) {
        cell.time = "…";
    } else if (*e.duration >= 1) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f s", std::min(*e.duration, 1e12));
        cell.time = text;
    } else {
        cell.time =
            std::to_string(static_cast<std::int64_t>(std::max(0.0, *e.duration) * 1000)) + " ms";
    }
    return cell;
}

CellText connectionCell(const ConnectionInfo& k) {
    CellText cell;
    cell.method = std::string(k.kind());
    const auto& dns = k.details.dns;
    cell.path = dns ? dns->name : k.host;
    cell.tooltip = k.port.empty() ? k.host : k.host + ":" + k.port;
    cell.pathTone = k.outcome ? Tone::secondary : Tone::label;
    if (k.failed) {
        cell.status = replaceAll(k.outcome.value_or("Failed"), " (failure mode)");
        cell.statusTone = Tone::orange;
    } else if (!k.outcome) {
        cell.status = "Open";
        cell.statusTone = Tone::green;
    } else {
        cell.status = *k.outcome;
    }
    if (dns)
        cell.time = dns->error ? *dns->error : dns->answers.empty() ? "" : dns->answers.front();
    else if (k.bytesDownloaded == 0)
        cell.time = "—";
    else
        cell.time = "↓ " + byteCountText(static_cast<std::int64_t>(
                               std::min<std::uint64_t>(k.bytesDownloaded, INT64_MAX)));
    return cell;
}

std::vector<ConnectionInfo> listedConnections(const std::vector<ConnectionInfo>& connections) {
    std::vector<ConnectionInfo> listed;
    for (const auto& connection : connections) {
        if (listed.size() == maximumRows)
            break;
        if (connection.isOpen() || connection.duration < 600)
            listed.push_back(connection);
    }
    return listed;
}

double rate(std::uint64_t before, std::uint64_t after, double seconds) {
    if (!(seconds > 0) || after < before)
        return 0;
    double value = static_cast<double>(after - before) / seconds;
    return std::isnan(value) ? 0 : std::min(value, 1e15);
}

std::string statsLine(const RuleStats& s, const std::optional<StatsSnapshot>& previous,
                      double now) {
    double down = 0, up = 0;
    if (previous && now > previous->time) {
        down = rate(previous->stats.bytesDownloaded, s.bytesDownloaded, now - previous->time);
        up = rate(previous->stats.bytesUploaded, s.bytesUploaded, now - previous->time);
    }
    return "↓ " + rateText(down) + "  ↑ " + rateText(up) + "  ·  " + std::to_string(s.activeFlows) +
           " open · click for details";
}

NetworkMenu networkMenu(const AppRule& rule, const std::vector<NetworkPreset>& saved) {
    NetworkMenu menu;
    menu.items.push_back({"Off", NetworkChoice{Off{}}});
    menu.items.push_back({"", std::nullopt, true});
    std::vector<const NetworkPreset*> presets;
    for (const auto& preset : NetworkConditions::presets())
        presets.push_back(&preset);
    for (const auto& preset : saved)
        presets.push_back(&preset);
    for (const NetworkPreset* preset : presets)
        menu.items.push_back({preset->name, NetworkChoice{preset->conditions}});
    menu.items.push_back({"", std::nullopt, true});
    menu.items.push_back({"Airplane Mode", NetworkChoice{AirplaneMode{}}});

    if (!rule.isEnabled) {
        menu.selected = 0;
        return menu;
    }
    if (rule.failure && *rule.failure == FailureMode{FailureMode::RefuseConnections{100}}) {
        menu.selected = menu.items.size() - 1;
        return menu;
    }
    NetworkConditions conditions = rule.profile.conditions(0);
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (presets[i]->conditions == conditions) {
            menu.selected = 2 + i;
            return menu;
        }
    menu.items.insert(menu.items.begin() + 2, MenuItem{"Custom", std::nullopt});
    menu.selected = 2;
    return menu;
}

AppRule choosing(AppRule rule, const NetworkChoice& choice) {
    const FailureMode airplane{FailureMode::RefuseConnections{100}};
    std::visit(Overloaded{
                   [&](const Off&) { rule.isEnabled = false; },
                   [&](const AirplaneMode&) {
                       rule.isEnabled = true;
                       rule.failure = airplane;
                   },
                   [&](const NetworkConditions& conditions) {
                       rule.isEnabled = true;
                       rule.profile = ThrottleProfile{ConstantShape{conditions}};
                       if (rule.failure && *rule.failure == airplane)
                           rule.failure.reset();
                   },
               },
               choice);
    return rule;
}

} // namespace tardigon::minimonitor
