// The automation server with the real controller, driven by programs nobody here wrote: curl,
// bash running the shell tool, python's http.client posting to the probe server.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <gtest/gtest.h>

#include "core/http/tests/HTTPTestSupport.h"
#include "core/simulator/tests/FakeSimulator.h"
#include "model/Coding.h"

extern char** environ;

namespace tardigon::testing {
namespace {

const std::string toolScript = std::string(TARDIGON_SOURCE_DIR) + "/Tardigon/resources/tardigon";

// The test host as a child process; it ends when its standard input closes.
class HostProcess {
public:
    HostProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& env) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv{const_cast<char*>(AUTOMATION_TEST_HOST)};
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& item : env)
            envp.push_back(const_cast<char*>(item.c_str()));
        for (char** item = environ; *item; ++item)
            envp.push_back(*item);
        envp.push_back(nullptr);
        posix_spawn(&pid_, AUTOMATION_TEST_HOST, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        FILE* output = fdopen(out[0], "r");
        char line[1024] = {};
        if (fgets(line, sizeof line, output))
            firstLine = line;
        fclose(output);
        while (!firstLine.empty() && firstLine.back() == '\n')
            firstLine.pop_back();
        std::sscanf(firstLine.c_str(), "automation %hu probe %hu", &port, &probePort);
    }
    ~HostProcess() {
        close(stdin_);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "the host crashed";
    }

    std::string firstLine;
    std::uint16_t port = 0;
    std::uint16_t probePort = 0;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Reply {
    int status = 0;
    Json body;
};

class AutomationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(config() / "tardigon");
        std::ofstream(config() / "tardigon/com.orvendal.Tardigon.json")
            << R"({"AutomationEnabled": true})";
        std::ofstream(dir.path / "probe.so") << "";
        writeReadiness("running");
        booted = fake.addDevice("com.apple.CoreSimulator.SimRuntime.iOS-17-2",
                                {{"udid", "A1B2C3D4-0000-4000-8000-000000000001"},
                                 {"name", "iPhone 15"},
                                 {"state", "Booted"}});
        fake.addApp(booted, "1", "Shop.app",
                    {{"CFBundleIdentifier", "com.example.shop"}, {"CFBundleName", "Shop"}});
        fake.addApp(
            booted, "2", "Widget.app",
            {{"CFBundleIdentifier", "com.example.shop.widget"}, {"CFBundleName", "Widget"}});
        fake.addApp(booted, "3", "Shopper.app",
                    {{"CFBundleIdentifier", "com.example.shopper"}, {"CFBundleName", "Shopper"}});
    }

    fs::path config() const { return dir.path / "config"; }
    void writeReadiness(const std::string& text) { std::ofstream(dir.path / "readiness") << text; }
    std::vector<std::string> environment() const {
        return {"XDG_CONFIG_HOME=" + config().string(),
                "XDG_DATA_HOME=" + (dir.path / "data").string(),
                "XDG_DATA_DIRS=" + (dir.path / "data-dirs").string(),
                "PATH=" + fake.bin().string() + ":" + std::getenv("PATH")};
    }
    void start(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.end(), {"--readiness-file", (dir.path / "readiness").string(),
                                           "--probe-library", (dir.path / "probe.so").string()});
        host = std::make_unique<HostProcess>(arguments, environment());
        ASSERT_NE(host->port, 0) << host->firstLine;
    }

    // curl with the given extra arguments against the host; the body parsed as JSON.
    Reply curl(const std::string& target, const std::string& extra = "-H 'X-Tardigon: test'") {
        auto result = run("curl -s -o " + shellQuote((dir.path / "body").string()) +
                          " -w '%{http_code}' " + extra + " " +
                          shellQuote("http://127.0.0.1:" + std::to_string(host->port) + target));
        Reply reply;
        reply.status = std::atoi(result.output.c_str());
        std::ifstream file(dir.path / "body");
        std::string text((std::istreambuf_iterator<char>(file)), {});
        reply.body = Json::parse(text, nullptr, false);
        return reply;
    }

    // Posts to the probe server, as the probe library does, the list `events` that the Python
    // code given builds.
    void postEvents(const std::string& buildEvents) {
        const std::string script = "import base64, http.client, json, sys\n" + buildEvents + R"PY(
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("POST", "/events", json.dumps(events), {"Content-Type": "application/json"})
sys.exit(0 if c.getresponse().status == 200 else 1)
)PY";
        std::ofstream(dir.path / "post.py") << script;
        auto posted = run("python3 " + shellQuote((dir.path / "post.py").string()) + " " +
                          std::to_string(host->probePort));
        ASSERT_EQ(posted.status, 0) << posted.output;
    }

    TempDir dir;
    FakeSimulator fake;
    fs::path booted;
    std::unique_ptr<HostProcess> host;
};

TEST_F(AutomationEndToEnd, TheGateRefusesWhatTheClientsNeverSend) {
    start();
    const std::string forbidden = "Requests must go to 127.0.0.1 and carry the X-Tardigon header.";
    std::string port = std::to_string(host->port);
    struct Case {
        std::string name, target, extra;
        int status;
        std::string error; // empty: success
    } cases[] = {
        {"PUT", "/status", "-X PUT -H 'X-Tardigon: x'", 405,
         "Use GET, or POST with a JSON object of parameters."},
        {"PUT without header", "/status", "-X PUT", 405,
         "Use GET, or POST with a JSON object of parameters."},
        {"PUT to a foreign host", "/status", "-X PUT -H 'Host: evil.example'", 405,
         "Use GET, or POST with a JSON object of parameters."},
        {"PUT without Host", "/status", "-X PUT -H 'Host:'", 405,
         "Use GET, or POST with a JSON object of parameters."},
        {"POST without header", "/stop-all", "-X POST -d '{}'", 403, forbidden},
        {"chunked POST", "/status", "-H 'X-Tardigon: x' -H 'Transfer-Encoding: chunked' -d '{}'",
         400, "Couldn't read the request."},
        {"a target that is no path", "", "-H 'X-Tardigon: x' --request-target status", 400,
         "Couldn't read the request."},
        {"no header", "/status", "", 403, forbidden},
        {"LOCALHOST in capitals", "/status", "-H 'X-Tardigon: x' -H 'Host: LOCALHOST:" + port + "'",
         200, ""},
        {"plain localhost", "/status", "-H 'X-Tardigon: x' -H 'Host: localhost'", 200, ""},
        {"another port", "/status",
         "-H 'X-Tardigon: x' -H 'Host: 127.0.0.1:" + std::to_string(host->port + 1) + "'", 403,
         forbidden},
        {"no Host", "/status", "-H 'X-Tardigon: x' -H 'Host:'", 403, forbidden},
        {"foreign host", "/status", "-H 'X-Tardigon: x' -H 'Host: evil.example'", 403, forbidden},
        {"an Origin", "/status", "-H 'X-Tardigon: x' -H 'Origin: http://evil.example'", 403,
         forbidden},
        {"empty header value", "/status", "-H 'X-Tardigon;'", 200, ""},
        {"unknown command", "/frobnicate", "-H 'X-Tardigon: x'", 400, "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = curl(c.target, c.extra);
        EXPECT_EQ(reply.status, c.status);
        if (c.error.empty()) {
            EXPECT_EQ(reply.body["ok"], true);
        } else {
            EXPECT_EQ(reply.body["ok"], false);
            if (c.error != "?") {
                EXPECT_EQ(reply.body["error"], c.error);
            }
            EXPECT_EQ(reply.body.size(), 2u) << reply.body.dump(); // only "ok" and "error"
        }
    }
}

TEST_F(AutomationEndToEnd, RuleCommandsAnswerWithRuleJSONAndTheReadinessGate) {
    start();
    Reply set = curl("/set?app=com.example.mail&down=0");
    ASSERT_EQ(set.status, 200) << set.body.dump();
    EXPECT_EQ(set.body["rule"]["app"], "com.example.mail");
    EXPECT_EQ(set.body["rule"]["name"], "mail");
    EXPECT_EQ(set.body["rule"]["conditions"]["down"], 0); // a number, not "unlimited"
    EXPECT_EQ(set.body["rule"]["enabled"], true);
    EXPECT_FALSE(set.body["rule"].contains("simulator"));

    // A POST's JSON body carries parameters; the same body on a GET is ignored.
    Reply posted = curl("/set", "-H 'X-Tardigon: x' -H 'Content-Type: application/json' "
                                "-d '{\"app\":\"com.example.mail\",\"preset\":\"LTE\"}'");
    EXPECT_EQ(posted.body["rule"]["preset"], "LTE");
    Reply got = curl("/set", "-G -H 'X-Tardigon: x' --data-binary '' -X GET");
    EXPECT_EQ(got.status, 400);

    writeReadiness("notReady proxy_off Tardigon is turned off.");
    Reply started = curl("/start?app=com.example.mail");
    EXPECT_EQ(started.status, 503);
    EXPECT_EQ(started.body.size(), 4u);
    EXPECT_EQ(started.body["ok"], false);
    EXPECT_EQ(started.body["error"],
              "The rule was saved, but nothing is throttled yet: Tardigon is turned off.");
    EXPECT_EQ(started.body["code"], "extension_not_ready");
    EXPECT_EQ(started.body["reason"], "proxy_off");
    Reply stopped = curl("/stop?app=com.example.mail");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body["rule"]["enabled"], false);
    Reply status = curl("/status");
    EXPECT_EQ(status.body["proxy"], "proxy_off");
    ASSERT_EQ(status.body["rules"].size(), 1u);
    writeReadiness("starting");
    EXPECT_EQ(curl("/start?app=com.example.mail").status, 200);

    // Endpoint rules on a simulator app, by name on the booted simulator.
    Reply fail = curl("/fail-endpoint?app=Shop&simulator=booted&pattern=/api/*&kind=timeout");
    ASSERT_EQ(fail.status, 200) << fail.body.dump();
    EXPECT_EQ(fail.body["rule"]["app"], "com.example.shop");
    EXPECT_EQ(fail.body["rule"]["preset"], "No Throttling");
    EXPECT_EQ(fail.body["rule"]["simulator"]["name"], "iPhone 15");
    EXPECT_EQ(fail.body["rule"]["simulator"]["udid"], "A1B2C3D4-0000-4000-8000-000000000001");
    EXPECT_TRUE(fail.body.contains("note"));
    Reply mock = curl("/mock-endpoint?app=Shop&simulator=booted&pattern=/API/*&status=201");
    EXPECT_EQ(mock.body["rule"]["endpoints"].size(), 2u);
    Reply again = curl("/fail-endpoint?app=Shop&simulator=booted&pattern=/api/*&kind=offline");
    ASSERT_EQ(again.body["rule"]["endpoints"].size(), 2u);
    EXPECT_EQ(again.body["rule"]["endpoints"][1]["pattern"], "/api/*"); // moved to the end
    Reply mac = curl("/fail-endpoint?app=com.example.mail&pattern=/x&kind=timeout");
    EXPECT_EQ(mac.status, 400);

    Reply cleared = curl("/clear-endpoints?app=Shop&simulator=booted&pattern=/API/*");
    EXPECT_FALSE(cleared.body["rule"].contains("endpoints"));
    Reply reset = curl("/reset?app=com.example.mail");
    EXPECT_EQ(reset.body["rule"]["preset"], "No Throttling");
    Reply all = curl("/stop-all");
    ASSERT_EQ(all.body["rules"].size(), 2u);
    for (const auto& rule : all.body["rules"])
        EXPECT_EQ(rule["enabled"], false);
    Reply removed = curl("/remove?app=com.example.mail");
    EXPECT_EQ(removed.body["removed"]["app"], "com.example.mail");
    Reply missing = curl("/stop?app=com.example.mail");
    EXPECT_EQ(missing.body["error"], "There's no rule for mail. Create one with \u201Cset\u201D.");
}

// A mock larger than an app's probe reads is refused with the reason, through the real server,
// and stores nothing.
TEST_F(AutomationEndToEnd, MocksBeyondWhatTheProbeReadsAreRefused) {
    start();
    auto post = [&](const std::string& pattern, std::size_t bodyBytes) {
        Json parameters = {{"app", "Shop"},
                           {"simulator", "booted"},
                           {"pattern", pattern},
                           {"body", std::string(bodyBytes, 'x')}};
        std::ofstream(dir.path / "request.json") << parameters.dump();
        return curl("/mock-endpoint", "-H 'X-Tardigon: test' -H 'Content-Type: application/json' "
                                      "--data-binary @" +
                                          shellQuote((dir.path / "request.json").string()));
    };
    Reply huge = post("/huge", 300 * 1024);
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.body["error"], "This mock is too large: it takes 301 KB, and a mock can take "
                                  "at most 128 KB. Make its body smaller.");

    // Nothing was stored: the app has no rule yet.
    Reply status = post("/small", 16);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["rule"]["endpoints"].size(), 1u);
}

// A body whose objects hold 100,000 members is answered in time that grows with its size, as
// before: the parameters read in the order written (the last spelling of a name wins), unknown
// ones ignored, the first member that is an object named in the refusal. Reading such a body
// kept the order by searching the members already read for every one added, which took a
// minute here; the bound is far above what reading it takes now.
TEST_F(AutomationEndToEnd, BodiesOfManyMembersAreAnsweredAsBefore) {
    start();
    auto members = [](const std::string& prefix) {
        std::string text;
        for (int i = 0; i < 100'000; ++i)
            text += "\"" + prefix + std::to_string(i) + "\":" + std::to_string(i) + ",";
        return text;
    };
    auto post = [&](const std::string& body) {
        std::ofstream(dir.path / "request.json") << body;
        return curl("/set", "--max-time 15 -H 'X-Tardigon: test' "
                            "-H 'Content-Type: application/json' --data-binary @" +
                                shellQuote((dir.path / "request.json").string()));
    };

    Reply set = post("{\"app\":\"com.example.mail\",\"down\":50," + members("unknown-") +
                     "\"Down\":100,\"UP\":[7]}");
    ASSERT_EQ(set.status, 200) << set.body.dump();
    EXPECT_EQ(set.body["rule"]["conditions"]["down"], 100);
    EXPECT_EQ(set.body["rule"]["conditions"]["up"], 7);

    // Under a key the reader does not know, and one it does: the first written is named.
    Reply nested = post("{\"app\":\"com.example.mail\",\"zzz\":{" + members("k") +
                        "\"k\":0},\"down\":{" + members("k") + "\"k\":0}}");
    EXPECT_EQ(nested.status, 400);
    EXPECT_EQ(nested.body["error"], "\u201Czzz\u201D must be text, a number, true or false.");
    Reply conditions = post("{\"down\":{" + members("k") + "\"k\":0},\"app\":{}}");
    EXPECT_EQ(conditions.status, 400);
    EXPECT_EQ(conditions.body["error"], "\u201Cdown\u201D must be text, a number, true or false.");
    EXPECT_EQ(curl("/status").body["rules"][0]["conditions"]["down"], 100);
}

// A rule that could not be written is no rule: with the preferences on a full disk, the command
// answers why, the rule is not listed, and once there is room again the same command succeeds.
TEST_F(AutomationEndToEnd, ASaveThatFailsAnswersAnError) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small disk needs root";
    // A mount namespace of this test's own, which the host inherits.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    fs::path folder = config() / "tardigon";
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0);
    std::ofstream(folder / "com.orvendal.Tardigon.json") << R"({"AutomationEnabled": true})";
    {
        std::ofstream filler(folder / "filler");
        std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    start();
    Reply full = curl("/set?app=com.example.mail&down=100");
    EXPECT_EQ(full.status, 500) << full.body.dump();
    EXPECT_EQ(full.body["ok"], false);
    EXPECT_NE(full.body["error"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << full.body.dump();
    EXPECT_EQ(curl("/status").body["rules"].size(), 0u);

    fs::remove(folder / "filler");
    Reply roomy = curl("/set?app=com.example.mail&down=100");
    EXPECT_EQ(roomy.status, 200) << roomy.body.dump();
    EXPECT_EQ(curl("/status").body["rules"].size(), 1u);
    host.reset();
    std::ifstream file(folder / "com.orvendal.Tardigon.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find("ProxyConfiguration"), std::string::npos);
    umount2(folder.c_str(), MNT_DETACH);
}

TEST_F(AutomationEndToEnd, AppNamesThatCouldNameAPathAreNotFound) {
    start();
    for (std::string app : {"..%2F..%2Fetc%2Fx", "a%2Fb.c", "..", "x.."}) {
        SCOPED_TRACE(app);
        Reply reply = curl("/set?app=" + app);
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(
            reply.body["error"].get<std::string>().starts_with("Couldn't find an app named"))
            << reply.body.dump();
    }
    EXPECT_EQ(curl("/status").body["rules"].size(), 0u);
}

// A command-line program is named by its file name, which has no dot: a program on PATH or a
// running process's executable is taken as an identifier, and any other dotless name is not.
TEST_F(AutomationEndToEnd, ProgramNamesWithoutADotAreIdentifiersWhenAProgramBearsThem) {
    // A program that is not on PATH, running under a name of its own.
    const fs::path sleeper = dir.path / "tardigon-sleeper";
    fs::copy_file("/bin/sleep", sleeper);
    pid_t running = -1;
    std::string seconds = "60";
    char* argv[] = {const_cast<char*>(sleeper.c_str()), seconds.data(), nullptr};
    ASSERT_EQ(posix_spawn(&running, sleeper.c_str(), nullptr, nullptr, argv, environ), 0);
    start();
    struct Case {
        std::string app;
        int status;
    } cases[] = {{"curl", 200}, {"tardigon-sleeper", 200}, {"no-such-program-63", 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app);
        Reply reply = curl("/set?app=" + c.app + "&preset=DSL");
        ASSERT_EQ(reply.status, c.status) << reply.body.dump();
        if (c.status == 200) {
            EXPECT_EQ(reply.body["rule"]["app"], c.app);
            EXPECT_EQ(reply.body["rule"]["name"], c.app);
        } else {
            EXPECT_EQ(reply.body["error"], "Couldn't find an app named “" + c.app +
                                               "”. Use its bundle identifier instead.");
        }
    }
    // The same name reaches the rule afterwards, as later commands name it.
    EXPECT_EQ(curl("/stop?app=curl").body["rule"]["enabled"], false);
    EXPECT_EQ(curl("/status").body["rules"].size(), 2u);
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
}

TEST_F(AutomationEndToEnd, TargetsAndRequestsWithTruncation) {
    start();
    Reply targets = curl("/targets");
    ASSERT_EQ(targets.status, 200);
    ASSERT_EQ(targets.body["simulators"].size(), 1u);
    EXPECT_EQ(targets.body["simulators"][0]["runtime"], "iOS 17.2");
    EXPECT_EQ(targets.body["simulators"][0]["apps"].size(), 3u);
    EXPECT_NE(std::find(targets.body["presets"].begin(), targets.body["presets"].end(), "3G"),
              targets.body["presets"].end());

    Reply none = curl("/requests?app=Shop&simulator=booted&filter=nothing");
    EXPECT_EQ(none.body["count"], 0);
    EXPECT_EQ(none.body["monitoring"], false);
    EXPECT_TRUE(none.body.contains("note"));
    EXPECT_EQ(curl("/requests?app=com.example.mail").status, 400);

    // The probe library's reports, posted by python.
    postEvents(R"PY(
events = []
for i in range(12):
    events.append({"id": "e%d" % i, "state": "finished", "bundleID": "com.example.shop",
                   "device": "A1B2C3D4-0000-4000-8000-000000000001", "method": "get",
                   "url": "https://api.example.com/items/%d" % i, "status": 200,
                   "startedAt": 1714555800 + i, "duration": 0.25,
                   "requestBody": base64.b64encode(b"a" * 5000).decode(),
                   "responseBody": base64.b64encode(b"\x89PNG" + b"\0" * 1230).decode()})
events.append({"id": "huge", "state": "started", "bundleID": "com.example.shop",
               "device": "A1B2C3D4-0000-4000-8000-000000000001", "method": "POST",
               "url": "https://api.example.com/huge", "startedAt": 1714555900, "duration": 1e300})
)PY");
    EXPECT_EQ(curl("/requests?app=Shop&simulator=booted").body["monitoring"], true);

    struct Case {
        std::string limit;
        int expected;
    } limits[] = {{"0", 1},
                  {"-3", 1},
                  {"20", 13 < 20 ? 13 : 20},
                  {"2", 2},
                  {"2.5", 13},
                  {"99999999999999999999999", 13},
                  {"-99999999999999999999", 1}};
    for (const auto& c : limits) {
        SCOPED_TRACE(c.limit);
        Reply reply = curl("/requests?app=Shop&simulator=booted&limit=" + c.limit);
        ASSERT_EQ(reply.status, 200) << reply.body.dump();
        EXPECT_EQ(reply.body["requests"].size(), static_cast<std::size_t>(c.expected));
        EXPECT_EQ(reply.body["count"], 13);
        EXPECT_FALSE(reply.body.contains("note"));
    }

    Reply bodies = curl("/requests?app=Shop&simulator=booted&include-bodies=YES&filter=items");
    ASSERT_EQ(bodies.body["count"], 12);
    const Json& first = bodies.body["requests"][0];
    EXPECT_EQ(first["method"], "GET");
    EXPECT_EQ(first["durationMs"], 250);
    EXPECT_EQ(first["startedAt"], "2024-05-01T09:30:11Z");
    EXPECT_EQ(first["requestBody"], std::string(4000, 'a') + "\u2026 (truncated)");
    EXPECT_EQ(first["responseBody"], "(1234 bytes of binary data)");
    Reply on = curl("/requests?app=Shop&simulator=booted&include-bodies=on&limit=1");
    EXPECT_FALSE(on.body["requests"][0].contains("requestBody"));
    // An event with an absurd duration still answers, without "durationMs". (A start no date
    // can hold is refused when reported.)
    EXPECT_EQ(on.body["requests"][0]["id"], "huge");
    EXPECT_FALSE(on.body["requests"][0].contains("durationMs"));
    EXPECT_EQ(on.body["requests"][0]["startedAt"], "2024-05-01T09:31:40Z");
}

// An app and its extension count their requests alike: each is found by its own words though
// both reported a request "1".
TEST_F(AutomationEndToEnd, RequestsFilterFindsEachOfTwoAppsSharingARequestIdByItsOwnWords) {
    start();
    postEvents(R"PY(
events = [{"id": "1", "state": "finished", "bundleID": bundle,
           "device": "A1B2C3D4-0000-4000-8000-000000000001", "method": "GET",
           "url": "https://%s.test/" % host, "status": 200, "startedAt": 1714555800 + i}
          for i, (bundle, host) in enumerate([("com.example.shop", "alpha"),
                                              ("com.example.shop.widget", "beta")])]
)PY");
    ASSERT_EQ(curl("/requests?app=Shop&simulator=booted").body["count"], 2);
    for (const std::string app : {"alpha", "beta"}) {
        Reply found = curl("/requests?app=Shop&simulator=booted&filter=" + app + ".test");
        ASSERT_EQ(found.body["count"], 1) << app << ": " << found.body.dump();
        EXPECT_EQ(found.body["requests"][0]["url"], "https://" + app + ".test/");
    }
}

TEST_F(AutomationEndToEnd, RelaunchGoesThroughTheSimulatorTool) {
    start();
    ASSERT_EQ(curl("/set?app=com.example.shop&simulator=booted").status, 200);
    Reply none = curl("/relaunch?app=com.example.shop&simulator=booted");
    ASSERT_EQ(none.status, 200) << none.body.dump();
    EXPECT_EQ(none.body["relaunched"], Json::array());

    pid_t self = getpid(); // any live process stands in for the apps
    auto job = [](const std::string& id) { return "UIKitApplication:" + id + "[9f3c][rb-legacy]"; };
    fake.setRunning("A1B2C3D4-0000-4000-8000-000000000001",
                    {{self, 0, job("com.example.shop")},
                     {self, 0, job("com.example.shop.widget")},
                     {self, 0, job("com.example.shopper")}});
    Reply relaunched = curl("/relaunch?app=com.example.shop&simulator=booted");
    ASSERT_EQ(relaunched.status, 200) << relaunched.body.dump();
    EXPECT_EQ(relaunched.body["relaunched"],
              Json({"Shop on iPhone 15", "Widget on iPhone 15"})); // not "Shopper"

    fake.state["failLaunch"] = {"com.example.shop.widget", "com.example.shop"};
    fake.save();
    Reply failed = curl("/relaunch?app=com.example.shop&simulator=booted");
    EXPECT_EQ(failed.status, 400);
    EXPECT_TRUE(failed.body["error"].get<std::string>().starts_with("Couldn't relaunch Shop: "))
        << failed.body.dump();

    ASSERT_EQ(curl("/set?app=com.example.mail").status, 200);
    EXPECT_EQ(curl("/relaunch?app=com.example.mail").body["error"],
              "Relaunching only works for simulator rules.");
}

TEST_F(AutomationEndToEnd, ATakenPortIsReported) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    listen(holder, 1);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));
    HostProcess taken({"--port", port}, environment());
    EXPECT_EQ(taken.firstLine,
              "error Couldn't listen on port " + port + ": Address already in use");
    close(holder);
}

TEST_F(AutomationEndToEnd, AutomationOffListensNowhere) {
    std::ofstream(config() / "tardigon/com.orvendal.Tardigon.json") << R"({})";
    HostProcess off({}, environment());
    EXPECT_EQ(off.firstLine, "error automation off");
}

TEST_F(AutomationEndToEnd, TheShellTool) {
    start();
    std::string env = "TARDIGON_PORT=" + std::to_string(host->port) + " ";
    auto tool = [&](const std::string& arguments) {
        return run(env + "bash " + shellQuote(toolScript) + " " + arguments);
    };
    auto help = tool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Usage: tardigon <command> [--option value ...]"),
              std::string::npos);
    EXPECT_EQ(tool("").status, 0);

    auto set = tool("set --app com.example.mail --preset=Edge --enabled");
    EXPECT_EQ(set.status, 0) << set.output;
    Json body = Json::parse(set.output);
    EXPECT_EQ(body["rule"]["preset"], "Edge");
    EXPECT_EQ(body["rule"]["enabled"], true); // an empty "enabled" means on

    // An option followed by another option takes it as its value.
    auto odd = tool("set --app --preset");
    EXPECT_EQ(odd.status, 1);
    EXPECT_NE(odd.output.find("--preset"), std::string::npos) << odd.output;

    auto bare = tool("set oops");
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.output.find("tardigon: unexpected argument: oops"), std::string::npos);

    auto refused = tool("stop --app nothing.here");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(Json::parse(refused.output)["ok"], false);

    auto unreachable = run("TARDIGON_PORT=1 bash " + shellQuote(toolScript) + " status");
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.output.find("tardigon: can't reach Tardigon."), std::string::npos);
}

TEST_F(AutomationEndToEnd, TheMCPServerDrivesTheRealServerWithEveryTool) {
    const std::string nodeDir = std::string(TARDIGON_SOURCE_DIR) + "/test-support/node";
    if (!fs::exists(nodeDir + "/node_modules/@modelcontextprotocol/sdk"))
        FAIL() << "The MCP client from npm is missing: run scripts/setup.";
    start();
    const Json shop = {{"app", "Shop"}, {"simulator", "booted"}};
    auto with = [&](Json extra) {
        Json arguments = shop;
        arguments.update(extra);
        return arguments;
    };
    Json calls = Json::array({
        {{"name", "list_targets"}, {"arguments", Json::object()}},
        {{"name", "set_network"}, {"arguments", with({{"preset", "Edge"}})}},
        {{"name", "status"}, {"arguments", Json::object()}},
        {{"name", "fail_endpoint"},
         {"arguments", with({{"pattern", "/api"}, {"kind", "timeout"}})}},
        {{"name", "mock_endpoint"}, {"arguments", with({{"pattern", "/api"}, {"status", 201}})}},
        {{"name", "get_requests"}, {"arguments", with({{"limit", 5}, {"include_bodies", true}})}},
        {{"name", "clear_endpoints"}, {"arguments", shop}},
        {{"name", "relaunch_app"}, {"arguments", shop}},
        {{"name", "reset_network"}, {"arguments", shop}},
        {{"name", "stop_watching"}, {"arguments", shop}},
        {{"name", "stop_watching"},
         {"arguments", {{"app", "com.example.none"}}}}, // no rule for it: an error
    });
    Json plan = {{"nodeDir", nodeDir},
                 {"command", TARDIGON_MCP_PATH},
                 {"env", {{"TARDIGON_PORT", std::to_string(host->port)}}},
                 {"calls", calls}};
    std::ofstream(dir.path / "plan.json") << plan.dump();
    auto result =
        run("node " +
            shellQuote(std::string(TARDIGON_SOURCE_DIR) + "/mcp-server/tests/mcp-client.cjs") +
            " \"$(cat " + shellQuote((dir.path / "plan.json").string()) + ")\"");
    ASSERT_EQ(result.status, 0) << result.output;
    Json out = Json::parse(result.output.substr(result.output.find('{')));
    ASSERT_EQ(out["results"].size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i]["name"].get<std::string>());
        const Json& reply = out["results"][i];
        bool isError = reply.value("isError", false);
        EXPECT_EQ(isError, i + 1 == calls.size()) << reply.dump();
    }
    std::string text = out["results"][2]["content"][0]["text"];
    EXPECT_NE(text.find("com.example.shop"), std::string::npos) << text;
    Json rules = curl("/status").body["rules"];
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["enabled"], false); // stop_watching stopped the rule
}

} // namespace
} // namespace tardigon::testing
