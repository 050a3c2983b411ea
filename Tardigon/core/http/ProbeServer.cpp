#include "core/http/ProbeServer.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "model/URLComponents.h"
#include "model/Unicode.h"
#include "platform/Logger.h"
#include "requests/HARExport.h"

namespace tardigon {

namespace {

const Logger& probeServerLog() {
    static const Logger logger("com.orvendal.Tardigon", "probe");
    return logger;
}

// Leaves out mocks, last first, until `configuration` is no larger than the probe reads; says
// so in the log once per app.
void fitToProbeLimit(ProbeConfiguration& configuration, const std::string& bundleID) {
    auto& failures = configuration.failures;
    std::size_t left = 0;
    while (!failures.empty() && probeConfigurationSize(configuration) > probeConfigurationLimit) {
        auto mock = std::find_if(failures.rbegin(), failures.rend(), [](const EndpointFailure& f) {
            return f.kind == EndpointFailure::Kind::mock;
        });
        if (mock == failures.rend()) {
            failures.pop_back();
        } else {
            failures.erase(std::next(mock).base());
        }
        ++left;
    }
    static std::set<std::string> told; // the main thread only, like every route
    if (left > 0 && told.insert(bundleID).second)
        probeServerLog().error("The endpoint rules for " + bundleID + " pass the " +
                               std::to_string(probeConfigurationLimit / 1024) +
                               " KB an app reads; " + std::to_string(left) +
                               " of them are left out of what it is sent.");
}

LocalHTTPServer::Response empty(int status) {
    return {status, Json::object()};
}

// The source a configuration request stands for.
FlowSource sourceFor(const std::string& bundleID, const std::optional<std::string>& device) {
    FlowSource source;
    source.signingIdentifier = bundleID;
    SimulatorProcess simulator;
    if (device)
        simulator.deviceUDID = uppercased(*device);
    source.simulator = simulator;
    return source;
}

std::optional<std::string> optionalText(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool isEventsReport(const LocalHTTPServer::Request& request) {
    if (request.method != "POST")
        return false;
    auto url = URLComponents::parse("http://127.0.0.1" + request.target);
    return url && url->path == "/events";
}

static_assert(EventBounds::reportBytes == RequestFramer::largestBufferedRequest,
              "a reported cut is believed up to the largest report this server reads");

// What the sender says it cut of an event to the log's bounds before sending it. It only adds to
// the event's note, so what cannot be read is passed over rather than refusing the event.
EventBounds::Cuts reportedCuts(const Json& event) {
    EventBounds::Cuts cuts;
    auto cut = event.find(EventBounds::reportKey);
    if (cut == event.end() || !cut->is_object())
        return cuts;
    for (const auto& [key, bytes] : cut->items())
        if (auto part = EventBounds::part(key); part && bytes.is_number_unsigned())
            cuts[*part] = bytes.get<std::size_t>();
    return cuts;
}

// Decoded, and made searchable, on whichever thread reads the report; none for a body that is
// not an array of events. The parse costs time in proportion to the report's size, whatever the
// shape of its objects. An event with a number that the log's
// readers cannot convert (a start no HAR date can hold, a duration whose milliseconds are not
// finite) is refused alone, with the reason, so one bad report never breaks every later export and
// the rest are kept.
std::optional<ProbeServer::EventsReport> preparedEvents(const std::string& body) {
    std::vector<RequestEvent> events;
    std::vector<EventBounds::Cuts> cuts;
    try {
        const Json json = parseJSON(body);
        events = decode<std::vector<RequestEvent>>(json);
        cuts.reserve(events.size());
        for (const auto& event : json)
            cuts.push_back(reportedCuts(event));
    } catch (const Error&) {
        return std::nullopt;
    }
    ProbeServer::EventsReport report;
    report.prepared.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto& event = events[i];
        if (auto reason = HARExport::unwritableNumber(event)) {
            report.rejected.push_back({{"id", event.id}, {"error", std::move(*reason)}});
            continue;
        }
        report.prepared.push_back(RequestLog::prepare(std::move(event), cuts[i]));
    }
    return report;
}

// The threads that read event reports, any free one taking the next report: a long report holds
// up its own thread only, never the reports of other apps behind it, nor the shared pool's queues
// (the HTTP servers' own among them). Leaked like the shared pool: work may still be queued at
// exit.
asio::thread_pool& reportReaders() {
    static auto* pool =
        new asio::thread_pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
    return *pool;
}

} // namespace

ProbeServer::ProbeServer(Rules store, RequestLog& log, MainExecutor main, Options options)
    : store_(std::move(store)), log_(log), main_(std::move(main)), options_(options),
      self_(std::make_shared<ProbeServer*>(this)) {}

ProbeServer::~ProbeServer() {
    server_.reset(); // closes its connections before the rest goes
}

void ProbeServer::start() {
    std::weak_ptr<ProbeServer*> weak = self_;
    MainExecutor main = main_;
    auto server = std::make_unique<LocalHTTPServer>(
        options_.port, std::string(queueLabel),
        [weak, main](LocalHTTPServer::Request request, LocalHTTPServer::Respond respond) {
            // A report's events are decoded and their search texts made off the main queue, which
            // only stores them, and off the server's, which goes on reading, so an app that ends
            // takes no longer handing its last reports over than sending them. Each report is
            // read as a thread is free, not after the reports that arrived before it: one app's
            // large report never keeps another's answer past the probe's time limit.
            if (isEventsReport(request)) {
                asio::post(reportReaders(), [weak, main, body = std::move(request.body),
                                             respond = std::move(respond)] {
                    main([weak, events = preparedEvents(body), respond]() mutable {
                        auto self = weak.lock();
                        respond(self ? (*self)->record(std::move(events)) : empty(503));
                    });
                });
                return;
            }
            main([weak, request = std::move(request), respond = std::move(respond)] {
                auto self = weak.lock();
                respond(self ? (*self)->handle(request) : empty(503));
            });
        },
        options_.limits);
    startError_.reset();
    portHolder_.reset();
    try {
        server->start();
    } catch (const LocalHTTPServer::StartError& error) {
        probeServerLog().error(std::string(startFailurePrefix) + error.what());
        startError_ = error.what();
        if (error.platformError().isPOSIX(EADDRINUSE))
            portHolder_ = tardigon::portHolder(options_.port);
        return;
    } catch (const Error& error) {
        probeServerLog().error(std::string(startFailurePrefix) + error.what());
        startError_ = error.what();
        return;
    }
    server_ = std::move(server);
}

LocalHTTPServer::Response ProbeServer::handle(const LocalHTTPServer::Request& request) {
    auto url = URLComponents::parse("http://127.0.0.1" + request.target);
    if (!url)
        return empty(400);
    const std::string& path = url->path;

    if (request.method == "POST" && path == "/events")
        return record(preparedEvents(request.body));

    if (request.method == "POST" && path == "/foreground") {
        Json body;
        try {
            body = parseJSON(request.body);
        } catch (const Error&) {
            return empty(400);
        }
        if (!body.is_object())
            return empty(400);
        auto bundleID = optionalText(body, "bundleID");
        if (!bundleID)
            return empty(400);
        auto foreground = body.find("foreground");
        bool isForeground =
            foreground != body.end() && foreground->is_boolean() && foreground->get<bool>();
        log_.setForeground(*bundleID, optionalText(body, "device"), optionalText(body, "launch"),
                           isForeground);
        return empty(200);
    }

    if (request.method == "GET" && path == "/config") {
        std::optional<std::string> bundle, device;
        bool sawBundle = false, sawDevice = false;
        for (const auto& item : url->queryItems()) {
            if (item.name == "bundle" && !sawBundle) {
                sawBundle = true;
                bundle = item.value;
            } else if (item.name == "device" && !sawDevice) {
                sawDevice = true;
                device = item.value;
            }
        }
        std::string bundleID = bundle.value_or("");
        log_.markSeen(RequestLog::key(bundleID, device));
        ProbeConfiguration configuration{failures(bundleID, device), isOffline(bundleID, device)};
        // Never more than the probe reads: it would drop the whole reply, and with it every
        // endpoint rule and the offline switch. Several rules for one app can pass the limit
        // together (each is kept below it alone); the last mocks are left out until it fits.
        try {
            fitToProbeLimit(configuration, bundleID);
            return {200, toJSON(configuration)};
        } catch (const Error&) {
            return empty(200);
        }
    }

    return empty(404);
}

LocalHTTPServer::Response ProbeServer::record(std::optional<EventsReport> report) {
    if (!report)
        return {400, Json{{"error", eventsError}}};
    log_.recordPrepared(std::move(report->prepared));
    if (report->rejected.empty())
        return empty(200);
    probeServerLog().error(
        "Refused " + std::to_string(report->rejected.size()) +
        " reported request(s): " + report->rejected.front()["error"].get<std::string>());
    return {200, Json{{"rejected", std::move(report->rejected)}}};
}

std::vector<EndpointFailure> ProbeServer::failures(const std::string& bundleID,
                                                   const std::optional<std::string>& device) const {
    ThrottleConfiguration configuration = store_();
    FlowSource source = sourceFor(bundleID, device);
    std::vector<const AppRule*> selected;
    for (const auto& rule : configuration.rules) {
        if (!rule.isEnabled || !rule.simulator || !rule.endpointFailures ||
            rule.endpointFailures->empty())
            continue;
        // A rule's host filter never keeps its endpoint failures from an app.
        ThrottleConfiguration alone;
        alone.rules.push_back(rule);
        alone.rules.back().hosts.reset();
        if (alone.rule(source))
            selected.push_back(&rule);
    }
    // Rules for one app before rules for every app; then rules for one device first.
    std::stable_sort(selected.begin(), selected.end(), [](const AppRule* a, const AppRule* b) {
        auto order = [](const AppRule* r) {
            return (r->matchesAnyApp() ? 2 : 0) + (r->simulator->deviceUDID ? 0 : 1);
        };
        return order(a) < order(b);
    });
    std::vector<EndpointFailure> out;
    for (const AppRule* rule : selected)
        out.insert(out.end(), rule->endpointFailures->begin(), rule->endpointFailures->end());
    return out;
}

bool ProbeServer::isOffline(const std::string& bundleID,
                            const std::optional<std::string>& device) const {
    ThrottleConfiguration all = store_();
    ThrottleConfiguration simulatorRules;
    for (const auto& rule : all.rules)
        if (rule.isEnabled && rule.simulator)
            simulatorRules.rules.push_back(rule);
    const AppRule* chosen = simulatorRules.rule(sourceFor(bundleID, device));
    if (!chosen || !chosen->failure)
        return false;
    const auto* refuse = std::get_if<FailureMode::RefuseConnections>(&chosen->failure->value);
    if (!refuse || refuse->percent != 100.0)
        return false;
    return !chosen->hosts || chosen->hosts->patterns.empty();
}

} // namespace tardigon
