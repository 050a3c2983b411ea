#include "Tools.h"

#include <initializer_list>
#include <utility>

namespace tardigon {

const std::string_view instructions =
    "Tardigon slows down and breaks the network of individual apps on this computer: iOS Simulator "
    "apps and programs. Only the apps you target are affected, so your own connection, the "
    "terminal and test runners stay at full speed. Use it to test how an app copes with a slow or "
    "failing network, for example before or during end-to-end and UI tests.\n\n"
    "Typical flow: list_targets to find the app's bundle ID and simulator; set_network with a "
    "preset like 3G or a failure like airplane; relaunch_app so every connection the app makes "
    "goes through the new conditions (needed the first time, and gives request monitoring); run "
    "the tests or use the app; get_requests to see what the app actually sent and got back; "
    "reset_network when done. fail_endpoint and mock_endpoint break or fake one endpoint while "
    "the rest works.\n\n"
    "For simulator apps pass simulator: \"booted\" (the running simulator), a device name or a "
    "UDID. Leave simulator out for a program on this computer, named by its executable (like "
    "curl).\n\n"
    "Airplane mode in an app started with request monitoring (a program started with the "
    "LD_PRELOAD line that Tardigon copies from \"Add request monitoring to your run "
    "configuration…\" under the program's rule or in the empty Request Inspector, or a simulator "
    "app launched with relaunch_app) acts like an offline device's, within about 2 seconds: its "
    "libcurl requests "
    "fail with CURLE_COULDNT_CONNECT (\"Couldn't connect to server\"), and GIO's network monitor "
    "reports the network unavailable and announces the change. A simulator app also gets an "
    "in-app notification \"TardigonNetworkDidChange\" (userInfo[\"offline\"]: Bool).";

namespace {

Json schema(std::string_view type, std::string_view description,
            std::initializer_list<std::string_view> choices = {}) {
    Json object = Json::object();
    object["type"] = type;
    if (choices.size() != 0) {
        Json list = Json::array();
        for (auto choice : choices)
            list.push_back(choice);
        object["enum"] = std::move(list);
    }
    object["description"] = description;
    return object;
}

Json properties(std::initializer_list<std::pair<std::string_view, Json>> entries) {
    Json object = Json::object();
    for (const auto& [name, value] : entries)
        object[std::string(name)] = value;
    return object;
}

std::vector<Tool> makeTools() {
    const Json app = schema("string", "The app: a bundle ID like com.me.MyApp, an app name, or * "
                                      "for every app in a simulator.");
    const Json simulator = schema("string", "For iOS Simulator apps: booted, any, a device name or "
                                            "a UDID. Leave out for a program on "
                                            "this computer.");
    const auto appOnly = [&] { return properties({{"app", app}, {"simulator", simulator}}); };

    return {
        {"list_targets",
         "targets",
         "List running simulators and the apps installed on them, running programs, the presets, "
         "and the current rules.",
         Json::object(),
         {}},
        {"status",
         "status",
         "Show every rule, what it's doing, and whether Tardigon's proxy is running.",
         Json::object(),
         {}},
        {"set_network",
         "set",
         "Slow down or break one app's network, and only that app's. Creates the rule if needed "
         "and turns it on. Combine a preset with exact values or a failure mode.",
         properties({
             {"app", app},
             {"simulator", simulator},
             {"preset", schema("string", "No Throttling, Edge, 3G, DSL, LTE, WiFi, Very Bad "
                                         "Network, 100% Loss, or a saved preset.")},
             {"down", schema("number", "Download bandwidth in kilobits per second.")},
             {"up", schema("number", "Upload bandwidth in kilobits per second.")},
             {"latency", schema("number", "Added latency in milliseconds.")},
             {"jitter", schema("number", "Latency variation in milliseconds.")},
             {"loss", schema("number", "Packet loss percent, 0 to 100.")},
             {"failure",
              schema("string",
                     "airplane: every connection fails at once. refuse: refuse a percent of new "
                     "connections. timeout: connections never answer. drop: cut connections "
                     "after some seconds. outages: go offline and back repeatedly.",
                     {"none", "airplane", "refuse", "timeout", "drop", "outages"})},
             {"percent", schema("number", "For refuse: the percent of connections refused.")},
             {"after", schema("number", "For drop: seconds before a connection is cut.")},
             {"online", schema("number", "For outages: seconds online.")},
             {"offline", schema("number", "For outages: seconds offline.")},
             {"hosts", schema("string", "Comma-separated hosts to limit the rule to, like "
                                        "api.example.com,*.example.net.")},
             {"hosts_mode",
              schema("string", "only (default): just those hosts; except: everything but them.",
                     {"only", "except", "all"})},
         }),
         {"app"}},
        {"reset_network",
         "reset",
         "Put an app back to full speed with no failures, host limits or endpoint rules. It stays "
         "watched, so its requests still show.",
         appOnly(),
         {"app"}},
        {"stop_watching",
         "stop",
         "Turn off an app's rule. Its traffic goes back to normal and stops being watched.",
         appOnly(),
         {"app"}},
        {"relaunch_app",
         "relaunch",
         "Quit and reopen a simulator app with request monitoring, so every connection it makes "
         "goes through its rule and its requests are recorded. Do this after the first "
         "set_network for an app that was already running.",
         appOnly(),
         {"app", "simulator"}},
        {"get_requests",
         "requests",
         "A simulator app's recent HTTP requests, newest first: method, URL, status, errors, "
         "time, and optionally bodies. Needs the app to have been launched with request "
         "monitoring (relaunch_app).",
         properties({
             {"app", app},
             {"simulator", simulator},
             {"limit", schema("integer", "How many, 1 to 500. Default 50.")},
             {"filter", schema("string", "A search: words, or filters like status:4xx, "
                                         "method:POST, host:api, path:/v1, is:failed, -host:cdn.")},
             {"include_bodies", schema("boolean", "Include request and response bodies (up to "
                                                  "4,000 characters each).")},
         }),
         {"app", "simulator"}},
        {"fail_endpoint",
         "fail-endpoint",
         "Make requests to one endpoint fail inside a simulator app while the rest of the app "
         "works.",
         properties({
             {"app", app},
             {"simulator", simulator},
             {"pattern", schema("string", "Requests whose URL contains this, like "
                                          "api.example.com/v1/feed. Use * for any text.")},
             {"kind", schema("string",
                             "offline: fails as no internet. timeout: times out. status: answers "
                             "with an HTTP status. delay: sent after a wait.",
                             {"offline", "timeout", "status", "delay"})},
             {"value", schema("number", "For status: the HTTP status (default 500). For delay: "
                                        "seconds (default 3). For timeout: at most this many "
                                        "seconds.")},
         }),
         {"app", "simulator", "pattern", "kind"}},
        {"mock_endpoint",
         "mock-endpoint",
         "Answer requests to one endpoint in a simulator app with a made-up response, without "
         "reaching the server.",
         properties({
             {"app", app},
             {"simulator", simulator},
             {"pattern", schema("string", "Requests whose URL contains this, like "
                                          "api.example.com/v1/user. Use * for any text.")},
             {"status", schema("integer", "HTTP status. Default 200.")},
             {"body", schema("string", "The response body, usually JSON.")},
             {"content_type", schema("string", "Default application/json.")},
             {"delay", schema("number", "Seconds to wait before answering.")},
         }),
         {"app", "simulator", "pattern"}},
        {"clear_endpoints",
         "clear-endpoints",
         "Remove an app's endpoint failures and mocks: all of them, or those for one pattern.",
         properties({
             {"app", app},
             {"simulator", simulator},
             {"pattern", schema("string", "Only remove rules for this pattern.")},
         }),
         {"app"}},
    };
}

} // namespace

const std::vector<Tool>& tools() {
    static const std::vector<Tool> table = makeTools();
    return table;
}

} // namespace tardigon
