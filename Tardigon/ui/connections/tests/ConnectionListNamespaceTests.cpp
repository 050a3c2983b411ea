// The connection list fed by the real extension daemon: dig and curl run in a network namespace
// made here, under a rule for every app, and the list's Connections, Hosts and DNS rows show
// what they did. Needs root; skipped, and says so, where namespaces cannot be made.

#include "ui/connections/ConnectionListView.h"

#include "core/proxy/ProxyController.h"
#include "platform/MainQueue.h"
#include "test-support/extension/DaemonProgram.h"

#include "qt/QtTestHarness.h"

#include <QAbstractItemModel>
#include <QLineEdit>
#include <QTableView>
#include <QToolButton>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tardigon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Not a private range: the relays treat local networks apart.
constexpr const char* appAddress = "198.18.0.1";
constexpr const char* netAddress = "198.18.0.2";

struct Output {
    int status = -1;
    std::string text;
};

Output run(const std::string& command) {
    Output out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.text.append(buffer, n);
    int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

pid_t spawn(const std::vector<std::string>& arguments, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

struct Namespaces {
    std::string app, net;
    bool made = false;
    std::string problem;

    Namespaces() {
        std::string tag = "cl42" + std::to_string(getpid() % 100000);
        app = tag + "a";
        net = tag + "n";
        const std::vector<std::string> steps = {
            "ip netns add " + app,
            "ip netns add " + net,
            "ip link add " + app + "v type veth peer name " + net + "v",
            "ip link set " + app + "v netns " + app,
            "ip link set " + net + "v netns " + net,
            "ip -n " + app + " link set lo up",
            "ip -n " + net + " link set lo up",
            "ip -n " + app + " addr add " + appAddress + "/24 dev " + app + "v",
            "ip -n " + net + " addr add " + netAddress + "/24 dev " + net + "v",
            "ip -n " + app + " link set " + app + "v up",
            "ip -n " + net + " link set " + net + "v up",
        };
        for (const auto& step : steps) {
            auto out = run(step);
            if (out.status != 0) {
                problem = step + ": " + out.text;
                return;
            }
        }
        // `ip netns exec` shows this file as the namespace's /etc/resolv.conf.
        fs::create_directories("/etc/netns/" + app);
        std::ofstream("/etc/netns/" + app + "/resolv.conf") << "nameserver " << netAddress << "\n";
        made = true;
    }
    ~Namespaces() {
        fs::remove_all("/etc/netns/" + app);
        run("ip netns del " + app);
        run("ip netns del " + net);
    }
};

QStringList column(QAbstractItemModel* model, int column) {
    QStringList texts;
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, column).data().toString();
    return texts;
}

TEST(ConnectionListNamespace, DigAndCurlThroughTheDaemonFillConnectionsHostsAndDNSRows) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces";
    for (const char* tool : {"ip", "nft", "curl", "dig", "dnsmasq", "python3"})
        if (run(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " is not installed";
    Namespaces world;
    if (!world.made)
        GTEST_SKIP() << "cannot make network namespaces here: " << world.problem;

    std::string pattern = (fs::temp_directory_path() / "tardigon-list42-XXXXXX").string();
    fs::path work = mkdtemp(pattern.data());
    fs::create_directories(work / "site");
    run("echo hello > " + (work / "site" / "index.txt").string());
    pid_t server = spawn({"ip", "netns", "exec", world.net, "python3", "-m", "http.server", "8080",
                          "--bind", netAddress, "--directory", (work / "site").string()},
                         work / "server.log");
    pid_t dns =
        spawn({"ip", "netns", "exec", world.net, "dnsmasq", "--no-daemon", "--no-resolv",
               "--no-hosts", "--bind-interfaces", std::string("--listen-address=") + netAddress,
               std::string("--address=/api.test/") + netAddress,
               "--pid-file=" + (work / "dnsmasq.pid").string()},
              work / "dns.log");
    pid_t daemonProcess =
        spawn({"ip", "netns", "exec", world.app, TARDIGON_DAEMON_PATH, "--state-dir",
               (work / "state").string(), "--control-socket", (work / "control.sock").string()},
              work / "daemon.log");
    StopOnExit stopOnExit{{&daemonProcess, &dns, &server}};
    for (int i = 0; i < 200 && run("ip netns exec " + world.net + " curl -s -o /dev/null http://" +
                                   netAddress + ":8080/index.txt")
                                       .status != 0;
         ++i)
        std::this_thread::sleep_for(50ms);
    const std::string socketPath = (work / "control.sock").string();
    ASSERT_TRUE(waitUntilListening(socketPath, 60s))
        << "the daemon never listened on " << socketPath;

    auto loop = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(loop);
    ConnectionListView list;
    list.resize(760, 320);
    {
        ControlClient::Options options;
        options.socketPath = socketPath;
        options.firstRetryDelay = 50ms;
        auto client = ControlClient::make(options);
        auto controller = ProxyController::make({client, {}});
        controller->handleActivationResult(ExtensionActivationResult::completed);

        // One rule per tool, each adding a little latency: a rule that changes nothing claims
        // no flows. curl resolves the name itself through the namespace's resolv.conf.
        NetworkConditions conditions;
        conditions.latencyMs = 5;
        auto ruleFor = [&](const std::string& app) {
            AppRule rule;
            rule.id = UUID::random();
            rule.appIdentifier = app;
            rule.displayName = app;
            rule.profile = ThrottleProfile{ConstantShape{conditions}};
            return rule;
        };
        AppRule curlRule = ruleFor("curl");
        AppRule digRule = ruleFor("dig");
        controller->apply(ThrottleConfiguration{{curlRule, digRule}, std::nullopt});
        ASSERT_TRUE(
            loop->runUntil([&] { return controller->proxyStatus == VPNStatus::connected; }, 30s))
            << "last error: " << controller->lastError.value_or("none");

        auto dig = run("ip netns exec " + world.app + " dig +short +time=5 +tries=1 @" +
                       netAddress + " api.test A");
        EXPECT_NE(dig.text.find(netAddress), std::string::npos) << dig.text;
        auto curl =
            run("ip netns exec " + world.app + " curl -s -m 20 http://api.test:8080/index.txt");
        EXPECT_EQ(curl.text, "hello\n");

        // The activity of a rule once it lists what `done` looks for.
        auto activityOf = [&](const AppRule& rule, auto done) {
            std::optional<ConnectionActivity> activity;
            for (int attempt = 0; attempt < 50; ++attempt) {
                bool answered = false;
                controller->requestActivity(rule.id, [&](std::optional<ConnectionActivity> reply) {
                    activity = std::move(reply);
                    answered = true;
                });
                if (!loop->runUntil([&] { return answered; }, 15s))
                    break;
                if (activity && done(*activity))
                    break;
                loop->runFor(100ms);
            }
            return activity;
        };
        auto hasKind = [](const char* kind) {
            return [kind](const ConnectionActivity& a) {
                return std::any_of(a.connections.begin(), a.connections.end(),
                                   [&](const auto& c) { return c.kind() == kind; });
            };
        };
        auto* model = list.tableView()->model();

        auto digActivity = activityOf(digRule, hasKind("DNS"));
        ASSERT_TRUE(digActivity.has_value());
        list.update(digActivity, "Nothing yet.");
        EXPECT_TRUE(column(model, 0).contains("api.test"))
            << column(model, 0).join(", ").toStdString();
        EXPECT_TRUE(column(model, 1).contains("DNS")) << column(model, 1).join(", ").toStdString();

        auto curlActivity = activityOf(curlRule, [&](const ConnectionActivity& a) {
            return hasKind("DNS")(a) && hasKind("HTTP")(a);
        });
        ASSERT_TRUE(curlActivity.has_value());
        list.update(curlActivity, "Nothing yet.");
        QStringList hosts = column(model, 0);
        QStringList kinds = column(model, 1);
        EXPECT_TRUE(kinds.contains("DNS")) << kinds.join(", ").toStdString();
        EXPECT_TRUE(kinds.contains("HTTP")) << kinds.join(", ").toStdString();
        EXPECT_TRUE(hosts.contains("api.test")) << hosts.join(", ").toStdString();

        list.searchField()->setText("kind:dns");
        EXPECT_FALSE(column(model, 1).contains("HTTP"));
        EXPECT_TRUE(column(model, 1).contains("DNS"));
        list.clearSearch();

        list.findChild<QWidget*>("modeControl")->findChildren<QToolButton*>().at(1)->click();
        EXPECT_TRUE(column(model, 0).contains("api.test"))
            << column(model, 0).join(", ").toStdString();
        client->close();
    }
    MainQueue::setBackend(nullptr);
    stop(daemonProcess);
    stop(dns);
    stop(server);
    fs::remove_all(work);
}

} // namespace
} // namespace tardigon
