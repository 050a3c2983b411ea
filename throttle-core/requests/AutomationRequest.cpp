#include "requests/AutomationRequest.h"

#include <algorithm>
#include <cmath>
#include <uriparser/Uri.h>

#include "model/Coding.h"
#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

using Failure = AutomationRequest::Failure;

constexpr std::array<std::string_view, 13> rawValues = {
    "set",     "start",    "stop",     "remove",        "status",        "relaunch",       "reset",
    "targets", "requests", "stop-all", "fail-endpoint", "mock-endpoint", "clear-endpoints"};

std::string inQuotes(std::string_view text) {
    return "\u201C" + std::string(text) + "\u201D";
}

std::string actionList() {
    std::string list;
    for (auto raw : rawValues) {
        if (!list.empty())
            list += ", ";
        list += raw;
    }
    return list;
}

std::string rangeString(const UriTextRangeA& range) {
    if (!range.first || !range.afterLast)
        return {};
    return std::string(range.first, range.afterLast);
}

// A query item's name or value: "+" is a space, then percent escapes; undecodable text stays.
std::string queryText(std::string_view raw) {
    std::string spaced(raw);
    for (char& c : spaced)
        if (c == '+')
            c = ' ';
    if (auto decoded = percentDecoded(spaced))
        return *decoded;
    return spaced;
}

std::string parameterName(std::string_view name) {
    std::string normalised = lowercased(name);
    for (char& c : normalised)
        if (c == '_')
            c = '-';
    return normalised;
}

// Text that strtod reads whole, without the leading white space it would skip.
std::optional<double> parseNumber(std::string_view text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    return parseCDouble(text);
}

std::string fromZeroText(std::string_view name) {
    return inQuotes(name) + " must be a number from 0.";
}

// A body number as text that the number reader gives back as the same value.
std::string numberText(const Json& value) {
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.dump();
    return formatShortest(value.get<double>());
}

std::string bodyElementText(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number())
        return numberText(value);
    if (value.is_null())
        return {};
    return encodeJSONText(value);
}

} // namespace

const std::array<AutomationRequest::Action, 13>& AutomationRequest::allActions() {
    static constexpr std::array<Action, 13> all = {
        Action::set,           Action::start,    Action::stop,         Action::remove,
        Action::status,        Action::relaunch, Action::reset,        Action::targets,
        Action::requests,      Action::stopAll,  Action::failEndpoint, Action::mockEndpoint,
        Action::clearEndpoints};
    return all;
}

std::string_view AutomationRequest::rawValue(Action action) {
    return rawValues[static_cast<std::size_t>(action)];
}

std::optional<AutomationRequest::Action>
AutomationRequest::actionFromRawValue(std::string_view text) {
    for (std::size_t i = 0; i < rawValues.size(); ++i)
        if (rawValues[i] == text)
            return allActions()[i];
    return std::nullopt;
}

AutomationRequest::Failure::Failure(const std::string& description, std::optional<std::string> code,
                                    std::optional<std::string> reason, int httpStatus)
    : Error(description), code_(std::move(code)), reason_(std::move(reason)),
      httpStatus_(httpStatus) {}

bool operator==(const AutomationRequest::Failure& a, const AutomationRequest::Failure& b) {
    return a.description() == b.description() && a.code_ == b.code_ && a.reason_ == b.reason_ &&
           a.httpStatus_ == b.httpStatus_;
}

AutomationRequest::AutomationRequest(Action action, std::map<std::string, std::string> parameters)
    : action(action), parameters(std::move(parameters)) {}

AutomationRequest::AutomationRequest(std::string_view url) {
    std::string text(url);
    UriUriA uri;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPosition) !=
        URI_SUCCESS)
        throw Failure("Couldn't read the URL.");
    struct Release {
        UriUriA* uri;
        ~Release() { uriFreeUriMembersA(uri); }
    } release{&uri};

    std::string scheme = lowercased(rangeString(uri.scheme));
    std::string host = rangeString(uri.hostText);
    std::string path;
    for (auto* segment = uri.pathHead; segment; segment = segment->next) {
        if (segment != uri.pathHead)
            path += '/';
        path += rangeString(segment->text);
    }
    // Links name the command in the host position (tardigon://set) or, written without the
    // slashes, in the path (tardigon:set); HTTP requests in the path.
    std::string command = (scheme == "http" || scheme == "https" || host.empty()) ? path : host;
    command = percentDecoded(command).value_or(command);
    auto first = command.find_first_not_of('/');
    command = first == std::string::npos
                  ? std::string()
                  : command.substr(first, command.find_last_not_of('/') - first + 1);
    command = lowercased(command);

    auto found = actionFromRawValue(command);
    if (!found) {
        if (command.empty())
            throw Failure("Missing a command. Use one of: " + actionList() + ".");
        throw Failure("Unknown command " + inQuotes(command) + ". Use one of: " + actionList() +
                      ".");
    }
    action = *found;

    std::string query = rangeString(uri.query);
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        std::string_view item(query.data() + start, end - start);
        if (!item.empty()) {
            auto equals = item.find('=');
            std::string name = parameterName(queryText(item.substr(0, equals)));
            std::string value = equals == std::string_view::npos
                                    ? std::string()
                                    : queryText(item.substr(equals + 1));
            parameters.insert_or_assign(std::move(name), std::move(value));
        }
        start = end + 1;
    }
}

AutomationRequest::AutomationRequest(std::string_view url, std::optional<std::string_view> body)
    : AutomationRequest(url) {
    if (body && !body->empty())
        mergeBody(*body);
}

void AutomationRequest::mergeBody(std::string_view body) {
    Json object;
    try {
        object = parseJSON(body);
    } catch (const DecodingError&) {
        throw Failure("The request body must be a JSON object of parameters.");
    }
    if (!object.is_object())
        throw Failure("The request body must be a JSON object of parameters.");
    for (const auto& [name, value] : object.items()) {
        std::string text;
        if (value.is_null())
            continue;
        if (value.is_object())
            throw Failure(inQuotes(name) + " must be text, a number, true or false.");
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (value.is_boolean()) {
            text = value.get<bool>() ? "true" : "false";
        } else if (value.is_number()) {
            text = numberText(value);
        } else {
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i > 0)
                    text += ',';
                text += bodyElementText(value[i]);
            }
        }
        parameters.insert_or_assign(parameterName(name), std::move(text));
    }
}

std::optional<std::string> AutomationRequest::operator[](std::string_view name) const {
    auto found = parameters.find(std::string(name));
    if (found == parameters.end())
        return std::nullopt;
    std::string trimmed(trimming(found->second, isSpaceOrTab));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

bool AutomationRequest::enables() const {
    auto text = (*this)["enabled"];
    if (!text)
        return true;
    std::string lower = lowercased(*text);
    return !(lower == "0" || lower == "false" || lower == "no" || lower == "off");
}

namespace {
bool namesAirplane(const std::optional<std::string>& preset) {
    if (!preset)
        return false;
    std::string lower = lowercased(*preset);
    return lower == "airplane" || lower == "airplane mode" || lower == "airplane-mode" ||
           lower == "offline";
}
} // namespace

std::optional<NetworkConditions>
AutomationRequest::conditions(const NetworkConditions& base,
                              const std::vector<NetworkPreset>& presets) const {
    bool changed = false;
    NetworkConditions working = base;

    auto preset = (*this)["preset"];
    if (preset && !namesAirplane(preset)) {
        std::string_view wanted = *preset;
        if (equalsIgnoringCase(wanted, "unlimited") || equalsIgnoringCase(wanted, "Full Speed"))
            wanted = "No Throttling";
        auto found = std::find_if(presets.begin(), presets.end(), [&](const NetworkPreset& p) {
            return equalsIgnoringCase(p.name, wanted);
        });
        if (found == presets.end()) {
            std::string names;
            for (const auto& p : presets)
                names += (names.empty() ? "" : ", ") + p.name;
            throw Failure("Unknown preset " + inQuotes(*preset) + ". Use one of: " + names + ".");
        }
        working = found->conditions;
        changed = true;
    }

    if (auto down = bandwidth("down", changed))
        working.downloadKbps = *down;
    if (auto up = bandwidth("up", changed))
        working.uploadKbps = *up;
    if (auto latency = finiteFromZero("latency", changed))
        working.latencyMs = *latency;
    if (auto jitter = finiteFromZero("jitter", changed))
        working.jitterMs = *jitter;
    if (auto loss = number("loss", 100, changed))
        working.lossPercent = *loss;

    if (!changed)
        return std::nullopt;
    return working;
}

std::optional<std::optional<FailureMode>> AutomationRequest::failureMode() const {
    using Result = std::optional<std::optional<FailureMode>>;
    if (parameters.empty())
        return std::nullopt;
    auto failure = (*this)["failure"];
    if (!failure) {
        if (namesAirplane((*this)["preset"]))
            return Result(FailureMode::airplane());
        return std::nullopt;
    }
    std::string kind = lowercased(*failure);
    if (kind == "none" || kind == "off")
        return Result(std::optional<FailureMode>());
    if (kind == "airplane" || kind == "airplane-mode" || kind == "offline")
        return Result(FailureMode::airplane());
    if (kind == "refuse") {
        double percent = 100;
        if (auto text = (*this)["percent"]) {
            auto value = parseNumber(*text);
            if (!value || !(*value > 0 && *value <= 100))
                throw Failure(inQuotes("percent") + " must be from 1 to 100.");
            percent = *value;
        }
        return Result(FailureMode::RefuseConnections{percent});
    }
    if (kind == "timeout" || kind == "no-response")
        return Result(FailureMode::NoResponse{});
    if (kind == "drop")
        return Result(FailureMode::DropConnections{seconds("after", 10)});
    if (kind == "outages" || kind == "outage") {
        double online = seconds("online", 20);
        double offline = seconds("offline", 5);
        return Result(FailureMode::Outages{online, offline});
    }
    throw Failure("Unknown failure " + inQuotes(kind) +
                  ". Use none, refuse, timeout, drop or outages.");
}

std::optional<std::optional<HostFilter>> AutomationRequest::hostFilter() const {
    using Result = std::optional<std::optional<HostFilter>>;
    auto modeText = (*this)["hosts-mode"];
    auto hosts = (*this)["hosts"];
    if (!modeText && !hosts)
        return std::nullopt;
    std::string mode = modeText ? lowercased(*modeText) : std::string();
    if (mode == "all")
        return Result(std::optional<HostFilter>());

    std::vector<std::string> patterns;
    std::string_view list = hosts ? std::string_view(*hosts) : std::string_view();
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        auto piece = trimming(list.substr(0, comma), isSpaceOrTab);
        if (!piece.empty())
            patterns.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }

    HostFilter filter;
    filter.patterns = std::move(patterns);
    if (mode.empty() || mode == "only")
        filter.mode = HostFilter::Mode::only;
    else if (mode == "except")
        filter.mode = HostFilter::Mode::except;
    else
        throw Failure(inQuotes("hosts-mode") + " must be only, except or all.");
    return Result(std::move(filter));
}

double AutomationRequest::httpStatus(std::string_view name, double defaultValue) const {
    auto text = (*this)[name];
    if (!text)
        return defaultValue;
    auto value = parseNumber(*text);
    if (!value || !(*value >= 0))
        throw Failure(fromZeroText(name));
    auto whole = checkedInt64(*value);
    if (!whole || *whole < 100 || *whole > 599)
        throw Failure(inQuotes(name) + " must be an HTTP status from 100 to 599.");
    return *value;
}

EndpointFailure AutomationRequest::endpointFailure() const {
    using Kind = EndpointFailure::Kind;
    auto pattern = (*this)["pattern"];
    if (!pattern)
        throw Failure("Say which requests with " + inQuotes("pattern") +
                      ", like api.example.com/v1/feed. Use * for any text.");

    if (action == Action::mockEndpoint) {
        double status = httpStatus("status", 200);
        std::string contentType = (*this)["content-type"].value_or("application/json");
        auto body = parameters.find("body");
        double delay = nonNegative("delay").value_or(0);
        MockResponse mock{*checkedInt64(status),
                          {{"Content-Type", std::move(contentType)}},
                          body == parameters.end() ? std::string() : body->second};
        return EndpointFailure{UUID::random(), *pattern, Kind::mock, delay, std::move(mock)};
    }

    auto kindText = (*this)["kind"];
    if (!kindText)
        throw Failure("Say how it fails with " + inQuotes("kind") +
                      ": offline, timeout, status or delay.");
    std::string kind = lowercased(*kindText);
    auto make = [&](Kind k, double value) {
        return EndpointFailure{UUID::random(), *pattern, k, value, std::nullopt};
    };
    if (kind == "offline" || kind == "no-internet")
        return make(Kind::offline, 0);
    if (kind == "timeout")
        return make(Kind::timeout, nonNegative("value").value_or(60));
    if (kind == "status")
        return make(Kind::status, httpStatus("value", 500));
    if (kind == "delay" || kind == "slow")
        return make(Kind::delay, nonNegative("value").value_or(3));
    throw Failure("Unknown kind " + inQuotes(kind) + ". Use offline, timeout, status or delay.");
}

std::optional<double> AutomationRequest::number(std::string_view name, double upperBound,
                                                bool& changed) const {
    auto text = (*this)[name];
    if (!text)
        return std::nullopt;
    auto value = parseNumber(*text);
    if (!value || !(*value >= 0 && *value <= upperBound))
        throw Failure(inQuotes(name) + " must be a number from 0 to " + formatFixed(upperBound, 0) +
                      ".");
    changed = true;
    return value;
}

std::optional<double> AutomationRequest::finiteFromZero(std::string_view name,
                                                        bool& changed) const {
    auto text = (*this)[name];
    if (!text)
        return std::nullopt;
    auto value = parseNumber(*text);
    if (!value || !std::isfinite(*value) || *value < 0)
        throw Failure(fromZeroText(name));
    changed = true;
    return value;
}

std::optional<std::optional<double>> AutomationRequest::bandwidth(std::string_view name,
                                                                  bool& changed) const {
    auto text = (*this)[name];
    if (!text)
        return std::nullopt;
    if (lowercased(*text) == "unlimited") {
        changed = true;
        return std::optional<double>();
    }
    return finiteFromZero(name, changed);
}

double AutomationRequest::seconds(std::string_view name, double defaultValue) const {
    auto text = (*this)[name];
    if (!text)
        return defaultValue;
    auto value = parseNumber(*text);
    // An infinite duration could not be written into the saved configuration.
    if (!value || !std::isfinite(*value) || !(*value > 0))
        throw Failure(inQuotes(name) + " must be a number of seconds above 0.");
    return *value;
}

std::optional<double> AutomationRequest::nonNegative(std::string_view name) const {
    auto text = (*this)[name];
    if (!text)
        return std::nullopt;
    auto value = parseNumber(*text);
    // Infinity is refused for the same reason as in seconds().
    if (!value || !std::isfinite(*value) || !(*value >= 0))
        throw Failure(fromZeroText(name));
    return value;
}

} // namespace tardigon
