// The proxy controller driving the extension daemon program for real, in network namespaces
// made here: a rule for curl is shaped, and switching the last rule off takes the interception
// away. Needs root; skipped, and says so, where namespaces cannot be made.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/proxy/ProxyController.h"
#include "platform/MainQueue.h"
#include "test-support/extension/DaemonProgram.h"

extern char** environ;

using namespace tardigon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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
        std::string tag = "tc" + std::to_string(getpid() % 100000);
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
        made = true;
    }
    ~Namespaces() {
        run("ip netns del " + app);
        run("ip netns del " + net);
    }
};

} // namespace

TEST(ProxyControllerNamespace, ARuleForCurlIsShapedAndTheLastRuleOffRemovesTheInterception) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces";
    for (const char* tool : {"ip", "nft", "curl", "python3"})
        if (run(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " is not installed";
    Namespaces world;
    if (!world.made)
        GTEST_SKIP() << "cannot make network namespaces here: " << world.problem;

    std::string pattern = (fs::temp_directory_path() / "tardigon-nscontroller-XXXXXX").string();
    fs::path work = mkdtemp(pattern.data());
    fs::create_directories(work / "site");
    {
        std::mt19937_64 random(7);
        std::ofstream file(work / "site" / "2mb", std::ios::binary);
        for (int i = 0; i < 2 * 1024 * 1024 / 8; ++i) {
            auto value = random();
            file.write(reinterpret_cast<const char*>(&value), sizeof value);
        }
    }
    pid_t server = spawn({"ip", "netns", "exec", world.net, "python3", "-m", "http.server", "8080",
                          "--bind", netAddress, "--directory", (work / "site").string()},
                         work / "server.log");
    pid_t daemonProcess =
        spawn({"ip", "netns", "exec", world.app, TARDIGON_DAEMON_PATH, "--state-dir",
               (work / "state").string(), "--control-socket", (work / "control.sock").string()},
              work / "daemon.log");
    StopOnExit stopOnExit{{&daemonProcess, &server}};
    const std::string curl = "ip netns exec " + world.app +
                             " curl -s -m 30 -o /dev/null -w %{size_download} http://" +
                             netAddress + ":8080/2mb";
    for (int i = 0; i < 200 && run("ip netns exec " + world.net + " curl -s -o /dev/null http://" +
                                   netAddress + ":8080/2mb")
                                       .status != 0;
         ++i)
        std::this_thread::sleep_for(50ms);
    const std::string socketPath = (work / "control.sock").string();
    ASSERT_TRUE(waitUntilListening(socketPath, 60s))
        << "the daemon never listened on " << socketPath;

    auto loop = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(loop);
    {
        ControlClient::Options options;
        options.socketPath = socketPath;
        options.firstRetryDelay = 50ms;
        auto client = ControlClient::make(options);
        auto controller = ProxyController::make({client, {}});
        controller->handleActivationResult(ExtensionActivationResult::completed);

        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "curl";
        rule.displayName = "curl";
        const auto& presets = NetworkConditions::presets();
        auto dsl = std::find_if(presets.begin(), presets.end(),
                                [](const NetworkPreset& p) { return p.name == "DSL"; });
        ASSERT_NE(dsl, presets.end());
        rule.profile = ThrottleProfile{ConstantShape{dsl->conditions}};
        controller->apply(ThrottleConfiguration{{rule}, std::nullopt});
        ASSERT_TRUE(
            loop->runUntil([&] { return controller->proxyStatus == VPNStatus::connected; }, 30s))
            << "last error: " << controller->lastError.value_or("none");
        EXPECT_NE(run("ip netns exec " + world.app + " nft list tables").text.find("tardigon"),
                  std::string::npos);

        auto started = std::chrono::steady_clock::now();
        auto download = run(curl);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_EQ(download.text, std::to_string(2 * 1024 * 1024));
        std::printf("2 MiB under DSL through the controller's rule: %.2f s\n", seconds);
        // 2 MiB at 2000 kbps is 8.4 s; the shaper never lets it through much sooner.
        EXPECT_GT(seconds, 7.5);
        EXPECT_LT(seconds, 20.0);

        std::optional<std::vector<RuleStats>> stats;
        controller->requestStats([&](auto s) { stats = std::move(s); });
        ASSERT_TRUE(loop->runUntil([&] { return stats.has_value(); }, 15s));
        auto ours = std::find_if(stats->begin(), stats->end(),
                                 [&](const RuleStats& s) { return s.ruleID == rule.id; });
        ASSERT_NE(ours, stats->end());
        EXPECT_GE(ours->bytesDownloaded, 2u * 1024 * 1024);

        rule.isEnabled = false;
        controller->apply(ThrottleConfiguration{{rule}, std::nullopt});
        ASSERT_TRUE(loop->runUntil(
            [&] { return controller->proxyStatus == VPNStatus::disconnected; }, 30s));
        EXPECT_TRUE(loop->runUntil([&] { return controller->isIdle(); }, 5s));
        EXPECT_EQ(run("ip netns exec " + world.app + " nft list tables").text.find("tardigon"),
                  std::string::npos);
        started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(curl).text, std::to_string(2 * 1024 * 1024));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "still shaped";
        client->close();
    }
    MainQueue::setBackend(nullptr);
    stop(daemonProcess);
    stop(server);
    std::ifstream log(work / "daemon.log");
    std::string daemonLog((std::istreambuf_iterator<char>(log)), {});
    EXPECT_EQ(daemonLog.find("runtime error"), std::string::npos) << daemonLog;
    EXPECT_EQ(daemonLog.find("Sanitizer"), std::string::npos) << daemonLog;
    fs::remove_all(work);
}
