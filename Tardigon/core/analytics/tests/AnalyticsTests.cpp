#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/analytics/Analytics.h"
#include "core/analytics/AnalyticsClient.h"
#include "core/analytics/tests/RecordingSink.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "platform/Logger.h"

using namespace tardigon;
using namespace tardigon::testing;
namespace fs = std::filesystem;

namespace {

struct TemporaryDirectory {
    fs::path path;
    TemporaryDirectory() {
        std::string pattern = (fs::temp_directory_path() / "tardigon-analytics-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { fs::remove_all(path); }
};

// A loopback HTTP collector in python3: prints its port, then one JSON line per request it
// received (path, headers, body). `status` is its answer to every request.
class Collector {
public:
    explicit Collector(int status = 200) {
        const std::string script = R"(
import http.server, json, sys
status = int(sys.argv[1])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        print(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                          "body": body.decode()}), flush=True)
        self.send_response(status)
        if status == 307:
            self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            execlp("python3", "python3", "-c", script.c_str(), std::to_string(status).c_str(),
                   nullptr);
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        port = std::stoi(line(10000).value_or("0"));
    }
    ~Collector() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    // The next request, or none within the time.
    std::optional<Json> request(int milliseconds = 10000) {
        auto text = line(milliseconds);
        if (!text)
            return std::nullopt;
        return Json::parse(*text);
    }

    int port = 0;

private:
    std::optional<std::string> line(int milliseconds) {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, milliseconds) != 1)
                return std::nullopt;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

// A defaults domain and an information file of the test's own.
struct Fixture {
    TemporaryDirectory directory;
    Defaults defaults{"com.orvendal.Tardigon", directory.path / "config"};

    Bundle bundle(const Json& info) const {
        fs::create_directories(directory.path / "resources");
        std::ofstream(directory.path / "resources" / "Info.json") << info.dump();
        return Bundle(directory.path, directory.path / "resources");
    }
};

AppRule rule(std::string app, std::optional<SimulatorScope> simulator) {
    AppRule r;
    r.appIdentifier = std::move(app);
    r.simulator = std::move(simulator);
    return r;
}

ThrottleProfile constant(NetworkConditions conditions) {
    return ThrottleProfile{ConstantShape{conditions}};
}

} // namespace

TEST(Analytics, LabelsAreCoarse) {
    for (const auto& preset : NetworkConditions::presets())
        EXPECT_EQ(Analytics::presetLabel(constant(preset.conditions)), preset.name);
    NetworkConditions saved = NetworkConditions::presets()[2].conditions;
    saved.jitterMs = 7; // a preset of the user's own
    EXPECT_EQ(Analytics::presetLabel(constant(saved)), "custom");
    EXPECT_EQ(Analytics::presetLabel(ThrottleProfile{WaveShape{}}), "changing");
    EXPECT_EQ(Analytics::presetLabel(ThrottleProfile{TimelineShape{}}), "changing");
    EXPECT_EQ(Analytics::presetLabel(ThrottleProfile{RandomWalkShape{}}), "changing");

    struct TargetCase {
        AppRule rule;
        const char* label;
    };
    const TargetCase targets[] = {
        {rule("*", SimulatorScope()), "all apps"},
        {rule("*", std::nullopt), "all apps"},
        {rule("org.example.Editor", std::nullopt), "org.example.Editor"},
        {rule("com.apple.mobilesafari", SimulatorScope("UDID")), "com.apple.mobilesafari"},
        {rule("COM.Apple.Preferences", SimulatorScope()), "COM.Apple.Preferences"},
        {rule("com.applesauce.Shop", SimulatorScope()), "own app"},
        {rule("com.example.Secret", SimulatorScope()), "own app"},
    };
    for (const auto& t : targets)
        EXPECT_EQ(Analytics::targetLabel(t.rule), t.label) << t.rule.appIdentifier;

    struct ClientCase {
        std::optional<std::string_view> header;
        const char* label;
    };
    const ClientCase clients[] = {
        {std::nullopt, "http"}, {"mcp", "mcp"},   {"MCP", "mcp"}, {"Cli", "cli"},
        {"xctest", "xctest"},   {"curl", "http"}, {"", "http"},   {" mcp", "http"},
    };
    for (const auto& c : clients)
        EXPECT_EQ(Analytics::clientLabel(c.header), c.label) << c.header.value_or("(none)");
}

TEST(Analytics, StartsOnlyWhenAllowedAndGivenAToken) {
    Collector collector;
    struct Case {
        const char* what;
        std::optional<DefaultsValue> share;
        Json info;
        bool started;
    };
    const Json token = {{"AnalyticsToken", "phc_secret"}, {"AnalyticsHost", "https://127.0.0.1:1"}};
    const Case cases[] = {
        {"share absent", std::nullopt, token, true},
        {"share true", DefaultsValue(true), token, true},
        {"share as text counts as absent", DefaultsValue("no"), token, true},
        {"share false", DefaultsValue(false), token, false},
        {"no token", std::nullopt, Json{{"AnalyticsHost", collector.url()}}, false},
        {"empty token", std::nullopt,
         Json{{"AnalyticsToken", ""}, {"AnalyticsHost", collector.url()}}, false},
        {"token not a text", std::nullopt, Json{{"AnalyticsToken", 42}}, false},
        {"plain HTTP host", std::nullopt,
         Json{{"AnalyticsToken", "t"}, {"AnalyticsHost", collector.url()}}, false},
        {"host missing", std::nullopt, Json{{"AnalyticsToken", "t"}}, true},
    };
    for (const auto& c : cases) {
        Fixture setup;
        if (c.share)
            setup.defaults.set(Analytics::shareUsageStatisticsKey, *c.share);
        Analytics::reset();
        Analytics::start(setup.defaults, setup.bundle(c.info));
        EXPECT_EQ(Analytics::isStarted(), c.started) << c.what;
        EXPECT_EQ(Analytics::isEnabled(setup.defaults), c.what != std::string("share false"))
            << c.what;
        // Only where nothing may go out: a started client would send to its host.
        if (!c.started)
            for (int i = 0; i < 5; ++i)
                Analytics::capture("Rule.removed");
        Analytics::reset();
    }
    // Nothing reached the collector: no token, or no HTTPS.
    EXPECT_EQ(collector.request(300), std::nullopt);

    // Once started, a second start keeps the first client.
    RecordedAnalytics recorded;
    Fixture setup;
    Analytics::start(setup.defaults, setup.bundle(token));
    Analytics::capture("App.launched", {{"atLogin", "no"}});
    EXPECT_EQ(recorded.sink->take().size(), 1u);
}

TEST(AnalyticsClient, HostsMustBeHttps) {
    EXPECT_EQ(AnalyticsClient::baseURL("eu.example.com", false), "https://eu.example.com");
    EXPECT_EQ(AnalyticsClient::baseURL("HTTPS://eu.example.com:8443/", false),
              "https://eu.example.com:8443");
    EXPECT_EQ(AnalyticsClient::baseURL("http://eu.example.com", false), std::nullopt);
    EXPECT_EQ(AnalyticsClient::baseURL("http://127.0.0.1:9", true), "http://127.0.0.1:9");
    EXPECT_EQ(AnalyticsClient::baseURL("ftp://eu.example.com", true), std::nullopt);
    EXPECT_EQ(AnalyticsClient::baseURL("", false), std::nullopt);
    EXPECT_EQ(AnalyticsClient::make({.token = "", .host = "example.com"}), nullptr);
}

TEST(AnalyticsClient, FiveEventsGoOutAsOneBatchWithTheTokenOnlyInItsHeader) {
    ScopedLogCapture log;
    Collector collector;
    // An interval far beyond the test, so that only the fifth event can send the batch, however
    // slowly a busy machine runs the first four.
    auto client = AnalyticsClient::make({.token = "phc_secret",
                                         .host = collector.url(),
                                         .flushInterval = 3600,
                                         .allowsPlainHTTPForTesting = true});
    ASSERT_TRUE(client);
    for (int i = 0; i < 4; ++i)
        client->capture("Rule.added", {{"target", "mac"}, {"app", "n" + std::to_string(i)}});
    EXPECT_EQ(collector.request(500), std::nullopt) << "four events wait for the fifth";
    client->capture("Rule.removed", {});

    auto request = collector.request();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["path"], "/batch");
    EXPECT_EQ((*request)["headers"]["authorization"], "Bearer phc_secret");
    EXPECT_EQ((*request)["headers"]["content-type"], "application/json");
    Json body = Json::parse((*request)["body"].get<std::string>());
    ASSERT_EQ(body["batch"].size(), 5u);
    EXPECT_EQ(body["batch"][0]["event"], "Rule.added");
    EXPECT_EQ(body["batch"][0]["properties"], (Json{{"app", "n0"}, {"target", "mac"}}));
    EXPECT_EQ(body["batch"][4]["event"], "Rule.removed");
    EXPECT_EQ(body["batch"][4]["distinctID"], body["batch"][0]["distinctID"]);
    EXPECT_EQ(body.dump().find("phc_secret"), std::string::npos);
    EXPECT_EQ(collector.request(300), std::nullopt);
    client.reset();
    for (const auto& entry : log.sink().entries())
        EXPECT_EQ(entry.message.find("phc_secret"), std::string::npos) << entry.message;
}

TEST(AnalyticsClient, AFewEventsGoOutAfterTheInterval) {
    Collector collector;
    auto client = AnalyticsClient::make({.token = "t",
                                         .host = collector.url(),
                                         .flushInterval = 0.2,
                                         .allowsPlainHTTPForTesting = true});
    client->capture("Search.used", {{"filters", "no"}});
    client->capture("Search.used", {{"filters", "yes"}});
    auto request = collector.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(Json::parse((*request)["body"].get<std::string>())["batch"].size(), 2u);
}

TEST(AnalyticsClient, RedirectsAreNotFollowedAndUndeliveredEventsStayBounded) {
    ScopedLogCapture log;
    Collector collector(307);
    auto client = AnalyticsClient::make({.token = "phc_secret",
                                         .host = collector.url(),
                                         .flushAt = 2,
                                         .flushInterval = 60,
                                         .maximumQueued = 3,
                                         .allowsPlainHTTPForTesting = true});
    client->capture("A.one", {});
    client->capture("A.two", {});
    auto first = collector.request();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["path"], "/batch");
    EXPECT_EQ(collector.request(500), std::nullopt) << "the redirect was followed";
    // Put back and waiting for the next try; two more fit, the rest push the oldest out.
    for (int i = 0; i < 3; ++i)
        client->capture("B.more", {});
    EXPECT_EQ(client->droppedEvents(), 2u);
    EXPECT_EQ(client->sentBatches(), 0u);
    client.reset(); // ends promptly although a retry is pending
    for (const auto& entry : log.sink().entries())
        EXPECT_EQ(entry.message.find("phc_secret"), std::string::npos) << entry.message;
}
