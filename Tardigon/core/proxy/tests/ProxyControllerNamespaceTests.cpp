// The proxy controller driving the extension daemon program for real, in network namespaces
// made here: a rule for curl is shaped, and switching the last rule off takes the interception
// away. Needs root; skipped, and says so, where namespaces cannot be made.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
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

namespace {

struct DaemonFolder {
    fs::path work;
    DaemonFolder() {
        std::string pattern = (fs::temp_directory_path() / "tardigon-found-XXXXXX").string();
        work = mkdtemp(pattern.data());
        fs::permissions(work,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    ~DaemonFolder() { fs::remove_all(work); }
    std::string socket() const { return (work / "control.sock").string(); }
    std::string log() const {
        std::ifstream in(work / "daemon.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // One daemon runs per network namespace: as root each gets one of its own, so that these
    // tests run beside each other and beside any other daemon on the machine.
    pid_t start(const std::string& allowUid) const {
        std::vector<std::string> command = {TARDIGON_DAEMON_PATH,
                                            "--state-dir",
                                            (work / "state").string(),
                                            "--control-socket",
                                            socket(),
                                            "--allow-uid",
                                            allowUid};
        if (geteuid() == 0 && run("command -v unshare").status == 0)
            command.insert(command.begin(), {"unshare", "--net"});
        return spawn(command, work / "daemon.log");
    }
};

} // namespace

// A daemon started by hand while the application waits for the extension (here after a failed
// install) is found without a click, within a bounded wait, and taken as it is: nothing asks for
// a password and nothing is installed.
TEST(ProxyControllerWatch, ADaemonStartedByHandIsFoundWithoutAClick) {
    DaemonFolder folder;
    std::ofstream(folder.work / "pkexec")
        << "#!/bin/sh\necho ran >> '" << (folder.work / "pkexec.log").string() << "'\nexit 1\n";
    fs::permissions(folder.work / "pkexec", fs::perms::owner_all);
    auto loop = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(loop);
    {
        ExtensionActivator::Options activatorOptions;
        activatorOptions.socketPath = folder.socket();
        activatorOptions.pkexec = (folder.work / "pkexec").string();
        activatorOptions.helperPath = (folder.work / "pkexec").string();
        activatorOptions.version = "0.0.1"; // any daemon of this build is as new
        activatorOptions.isRoot = [] { return false; };
        activatorOptions.statusDeadline = 1s;
        auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
        ControlClient::Options clientOptions;
        clientOptions.socketPath = folder.socket();
        auto client = ControlClient::make(clientOptions);
        std::atomic<int> looks{0};
        ProxyController::Options options;
        options.client = client;
        options.submitActivation = [activator](auto request) {
            activator->submitRequest(std::move(request));
        };
        options.lookForDaemon = [activator, &looks] {
            ++looks;
            return activator->look();
        };
        auto controller = ProxyController::make(options);
        controller->handleActivationError(PlatformError{
            "system-extension", 1, "The extension was installed but does not answer."});
        controller->watchForExtension();
        // It looks, finds nothing, and keeps waiting.
        ASSERT_TRUE(loop->runUntil([&] { return looks >= 2; }, 30s));
        EXPECT_TRUE(controller->extensionState.is<ProxyController::ExtensionState::Failed>());

        pid_t daemonProcess = folder.start(std::to_string(getuid()));
        StopOnExit stopOnExit{{&daemonProcess}};
        ASSERT_TRUE(loop->runUntil(
            [&] { return controller->extensionState.is<ProxyController::ExtensionState::Ready>(); },
            60s))
            << "looks: " << looks << "\n"
            << folder.log();
        // Once ready it stops looking.
        const int looked = looks;
        loop->runFor(2500ms);
        EXPECT_LE(looks, looked + 1);
        EXPECT_FALSE(fs::exists(folder.work / "pkexec.log"));
        client->close();
        loop->runFor(50ms);
    }
    MainQueue::setBackend(nullptr);
}

// The real daemon, serving another user, refuses this one: the activator tells that apart from a
// socket where nothing answers. (The check runs in a child that has become another user, since
// the daemon lets root in always.)
TEST(ProxyControllerWatch, TheRealDaemonsRefusalOfAnotherUserIsToldApart) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    DaemonFolder folder;
    auto kindFor = [&](uid_t uid) {
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(100);
            _exit(static_cast<int>(ExtensionActivator::runningDaemon(folder.socket(), 5s).kind));
        }
        int status = 0;
        for (int i = 0; i < 400 && waitpid(child, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(kindFor(4243), static_cast<int>(RunningDaemon::Kind::none));
    pid_t daemonProcess = folder.start("4242");
    StopOnExit stopOnExit{{&daemonProcess}};
    ASSERT_TRUE(waitUntilListening(folder.socket(), 60s)) << folder.log();
    EXPECT_EQ(kindFor(4243), static_cast<int>(RunningDaemon::Kind::refuses));
    EXPECT_EQ(kindFor(4242), static_cast<int>(RunningDaemon::Kind::serves));
}

// A ready extension whose daemon was started again for another user waits for the extension
// again, saying that it runs for another user (the window offers the install for this user), and
// shows no error of the request the daemon refused: whether its socket is closed to this user (as
// the daemon makes it) or open and the daemon itself says no. The controller runs in this program
// started again as another user (the daemon lets root in always), which finds the socket in the
// environment.
TEST(ProxyControllerWatch, AReadyExtensionTheRealDaemonRefusesWaitsAgainForThisUser) {
    if (const char* socket = std::getenv("TARDIGON_TEST_REFUSING_SOCKET")) {
        auto loop = std::make_shared<AsioMainQueue>();
        MainQueue::setBackend(loop);
        {
            ControlClient::Options clientOptions;
            clientOptions.socketPath = socket;
            auto client = ControlClient::make(clientOptions);
            ProxyController::Options options;
            options.client = client;
            options.submitActivation = [](auto) {};
            auto controller = ProxyController::make(options);
            controller->handleActivationResult(ExtensionActivationResult::completed);
            controller->saveConfiguration(ThrottleConfiguration{});
            using State = ProxyController::ExtensionState;
            const State anotherUser{
                State::Failed{std::string(ProxyController::servesAnotherUserText)}};
            ASSERT_TRUE(
                loop->runUntil([&] { return controller->extensionState == anotherUser; }, 30s));
            loop->runFor(200ms);
            EXPECT_EQ(controller->extensionState, anotherUser);
            EXPECT_EQ(controller->lastError, std::nullopt);
            client->close();
            loop->runFor(50ms);
        }
        MainQueue::setBackend(nullptr);
        return;
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be another user";
    DaemonFolder folder;
    pid_t daemonProcess = folder.start("4242");
    StopOnExit stopOnExit{{&daemonProcess}};
    ASSERT_TRUE(waitUntilListening(folder.socket(), 60s)) << folder.log();
    const std::string filter =
        std::string("--gtest_filter=") +
        ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Between fork and exec only async-signal-safe calls: another thread may hold the allocator.
    std::vector<std::string> environment = {"TARDIGON_TEST_REFUSING_SOCKET=" + folder.socket(),
                                            "HOME=" + folder.work.string()};
    for (char** variable = environ; *variable; ++variable)
        if (std::string_view(*variable).starts_with("PATH=") ||
            std::string_view(*variable).starts_with("ASAN_OPTIONS="))
            environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const char* const argv[] = {"refused", filter.c_str(), nullptr};
    auto asAnotherUser = [&] {
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(4243, 4243, 4243) != 0 ||
                setresuid(4243, 4243, 4243) != 0)
                _exit(100);
            execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
            _exit(101);
        }
        int status = 0;
        for (int i = 0; i < 1200 && waitpid(child, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        if (waitpid(child, &status, WNOHANG) == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // As the daemon makes it, the socket is open to the user it serves alone.
    EXPECT_EQ(asAnotherUser(), 0) << "socket closed to this user";
    fs::permissions(folder.socket(), fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::others_read | fs::perms::others_write);
    EXPECT_EQ(asAnotherUser(), 0) << "the daemon's own refusal";
}

// The way back down, as a user meets it: the real daemon, found by the watch and shaping a rule,
// is killed and its socket removed (as a remove leaves it), or stopped as systemctl stops it. The
// controller waits for the extension again, saying why, with no error of the daemon that went;
// rule changes meanwhile fail with nothing; the daemon started again is found without a click,
// and the rules run again. Nothing asks for a password.
TEST(ProxyControllerWatch, ARealDaemonThatGoesIsWaitedForAndFoundAgain) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start the proxy in a network namespace";
    if (run("command -v unshare").status != 0 || run("command -v nft").status != 0)
        GTEST_SKIP() << "unshare or nft is not installed";
    DaemonFolder folder;
    std::ofstream(folder.work / "pkexec")
        << "#!/bin/sh\necho ran >> '" << (folder.work / "pkexec.log").string() << "'\nexit 1\n";
    fs::permissions(folder.work / "pkexec", fs::perms::owner_all);
    auto loop = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(loop);
    pid_t daemonProcess = folder.start(std::to_string(getuid()));
    StopOnExit stopOnExit{{&daemonProcess}};
    ASSERT_TRUE(waitUntilListening(folder.socket(), 60s)) << folder.log();
    {
        ExtensionActivator::Options activatorOptions;
        activatorOptions.socketPath = folder.socket();
        activatorOptions.pkexec = (folder.work / "pkexec").string();
        activatorOptions.helperPath = (folder.work / "pkexec").string();
        activatorOptions.version = "0.0.1"; // any daemon of this build is as new
        activatorOptions.isRoot = [] { return false; };
        auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
        ControlClient::Options clientOptions;
        clientOptions.socketPath = folder.socket();
        auto client = ControlClient::make(clientOptions);
        ProxyController::Options options;
        options.client = client;
        options.submitActivation = [activator](auto request) {
            activator->submitRequest(std::move(request));
        };
        options.lookForDaemon = [activator] { return activator->look(); };
        options.installedFiles = {TARDIGON_DAEMON_PATH}; // stopped, not removed
        auto controller = ProxyController::make(options);
        using State = ProxyController::ExtensionState;
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "curl";
        rule.displayName = "curl";
        rule.profile = ThrottleProfile::defaultProfile();
        const ThrottleConfiguration rules{{rule}, std::nullopt};
        const State waiting{
            State::Failed{ProxyController::extensionStoppedText(controller->systemdRuns)}};

        controller->watchForExtension(); // as the launch does
        controller->activateExtension();
        ASSERT_TRUE(
            loop->runUntil([&] { return controller->extensionState.is<State::Ready>(); }, 60s))
            << folder.log();
        controller->apply(rules);
        ASSERT_TRUE(
            loop->runUntil([&] { return controller->proxyStatus == VPNStatus::connected; }, 30s))
            << controller->lastError.value_or("") << folder.log();

        for (int signal : {SIGKILL, SIGTERM}) {
            SCOPED_TRACE(signal);
            const auto stopped = std::chrono::steady_clock::now();
            kill(daemonProcess, signal);
            waitpid(daemonProcess, nullptr, 0);
            daemonProcess = -1;
            fs::remove(folder.socket());
            ASSERT_TRUE(loop->runUntil([&] { return controller->extensionState == waiting; }, 30s));
            std::printf(
                "waiting again %.2f s after signal %d\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(),
                signal);
            EXPECT_EQ(controller->lastError, std::nullopt);
            AppRule changed = rule;
            changed.profile = ThrottleProfile::defaultProfile();
            controller->apply(ThrottleConfiguration{{changed}, std::nullopt});
            loop->runFor(500ms);
            EXPECT_EQ(controller->extensionState, waiting);
            EXPECT_EQ(controller->lastError, std::nullopt);

            daemonProcess = folder.start(std::to_string(getuid()));
            ASSERT_TRUE(
                loop->runUntil([&] { return controller->extensionState.is<State::Ready>(); }, 60s))
                << folder.log();
            EXPECT_EQ(controller->lastError, std::nullopt);
            controller->apply(rules);
            ASSERT_TRUE(loop->runUntil(
                [&] { return controller->proxyStatus == VPNStatus::connected; }, 30s))
                << controller->lastError.value_or("") << folder.log();
        }
        EXPECT_FALSE(fs::exists(folder.work / "pkexec.log"));
        client->close();
        loop->runFor(50ms);
    }
    MainQueue::setBackend(nullptr);
    stop(daemonProcess);
}

// What a daemon started again runs is what the user set last: a rule for curl set to DSL and then
// to LTE while the proxy runs, the controller ended (quitting cleans nothing up), the daemon
// stopped and started again with no application: curl runs at LTE's pace, not DSL's.
TEST(ProxyControllerNamespace, ADaemonStartedAgainRunsTheRulesSetLast) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces";
    for (const char* tool : {"ip", "nft", "curl", "python3"})
        if (run(std::string("command -v ") + tool).status != 0)
            GTEST_SKIP() << tool << " is not installed";
    Namespaces world;
    if (!world.made)
        GTEST_SKIP() << "cannot make network namespaces here: " << world.problem;
    std::string pattern = (fs::temp_directory_path() / "tardigon-nsrestart-XXXXXX").string();
    fs::path work = mkdtemp(pattern.data());
    fs::create_directories(work / "site");
    {
        std::mt19937_64 random(11);
        std::ofstream file(work / "site" / "2mb", std::ios::binary);
        for (int i = 0; i < 2 * 1024 * 1024 / 8; ++i) {
            auto value = random();
            file.write(reinterpret_cast<const char*>(&value), sizeof value);
        }
    }
    pid_t server = spawn({"ip", "netns", "exec", world.net, "python3", "-m", "http.server", "8080",
                          "--bind", netAddress, "--directory", (work / "site").string()},
                         work / "server.log");
    const std::string socketPath = (work / "control.sock").string();
    auto startDaemon = [&] {
        return spawn({"ip", "netns", "exec", world.app, TARDIGON_DAEMON_PATH, "--state-dir",
                      (work / "state").string(), "--control-socket", socketPath},
                     work / "daemon.log");
    };
    pid_t daemonProcess = startDaemon();
    StopOnExit stopOnExit{{&daemonProcess, &server}};
    for (int i = 0; i < 200 && run("ip netns exec " + world.net + " curl -s -o /dev/null http://" +
                                   netAddress + ":8080/2mb")
                                       .status != 0;
         ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(waitUntilListening(socketPath, 60s)) << "the daemon never listened";

    auto preset = [](std::string_view name) {
        const auto& presets = NetworkConditions::presets();
        auto found = std::find_if(presets.begin(), presets.end(),
                                  [&](const NetworkPreset& p) { return p.name == name; });
        return ThrottleProfile{ConstantShape{found->conditions}};
    };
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
        rule.profile = preset("DSL");
        controller->apply(ThrottleConfiguration{{rule}, std::nullopt});
        ASSERT_TRUE(
            loop->runUntil([&] { return controller->proxyStatus == VPNStatus::connected; }, 30s))
            << "last error: " << controller->lastError.value_or("none");
        rule.profile = preset("LTE");
        controller->apply(ThrottleConfiguration{{rule}, std::nullopt});
        loop->runFor(1s); // what the application does before it is quit
        EXPECT_EQ(controller->lastError, std::nullopt);
        client->close();
        loop->runFor(50ms);
    }
    MainQueue::setBackend(nullptr);

    stop(daemonProcess);
    daemonProcess = startDaemon();
    ASSERT_TRUE(waitUntilListening(socketPath, 60s)) << "the daemon never listened again";
    // Started with on-demand on, it intercepts again by itself.
    for (int i = 0;
         i < 600 && run("ip netns exec " + world.app + " nft list tables").text.find("tardigon") ==
                        std::string::npos;
         ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(run("ip netns exec " + world.app + " nft list tables").text.find("tardigon"),
              std::string::npos)
        << "the daemon started again did not intercept";
    const auto started = std::chrono::steady_clock::now();
    auto download =
        run("ip netns exec " + world.app +
            " curl -s -m 30 -o /dev/null -w %{size_download} http://" + netAddress + ":8080/2mb");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(download.text, std::to_string(2 * 1024 * 1024));
    std::printf("2 MiB after the daemon started again: %.2f s\n", seconds);
    // DSL takes 8.4 s for 2 MiB; LTE a fraction of a second, with room for a busy machine.
    EXPECT_LT(seconds, 5.0) << "the daemon started again runs the rules saved first";
    stop(daemonProcess);
    stop(server);
    fs::remove_all(work);
}

// Root's application beside a daemon that serves another user (installed for 1502, or
// re-installed for it while root's extension was ready) takes it for no daemon of its own: it
// waits saying the extension runs for another user, a launch asks nothing and installs nothing,
// and no rule of root's reaches the other user's saved configuration.
TEST(ProxyControllerWatch, RootsApplicationLeavesTheDaemonOfAnotherUserAlone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be root's application";
    if (run("command -v unshare").status != 0)
        GTEST_SKIP() << "unshare is not installed";
    DaemonFolder folder;
    std::ofstream(folder.work / "installer")
        << "#!/bin/sh\necho ran >> '" << (folder.work / "installer.log").string() << "'\nexit 1\n";
    fs::permissions(folder.work / "installer", fs::perms::owner_all);
    auto loop = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(loop);
    pid_t daemonProcess = folder.start("0");
    StopOnExit stopOnExit{{&daemonProcess}};
    ASSERT_TRUE(waitUntilListening(folder.socket(), 60s)) << folder.log();
    {
        ExtensionActivator::Options activatorOptions;
        activatorOptions.socketPath = folder.socket();
        activatorOptions.pkexec = (folder.work / "installer").string();
        activatorOptions.helperPath = (folder.work / "installer").string();
        activatorOptions.version = "0.0.1"; // any daemon of this build is as new
        activatorOptions.isRoot = [] { return true; };
        auto activator = std::make_shared<ExtensionActivator>(activatorOptions);
        ControlClient::Options clientOptions;
        clientOptions.socketPath = folder.socket();
        clientOptions.firstRetryDelay = 50ms;
        auto client = ControlClient::make(clientOptions);
        ASSERT_EQ(client->options().ownUid, 0u);
        ProxyController::Options options;
        options.client = client;
        options.submitActivation = [activator](auto request) {
            activator->submitRequest(std::move(request));
        };
        options.lookForDaemon = [activator] { return activator->look(); };
        options.watchInterval = 100ms;
        options.installedFiles = {TARDIGON_DAEMON_PATH};
        auto controller = ProxyController::make(options);
        using State = ProxyController::ExtensionState;
        const State anotherUser{State::Failed{std::string(ProxyController::servesAnotherUserText)}};
        AppRule rule;
        rule.id = UUID::random();
        rule.appIdentifier = "curl";
        rule.displayName = "curl";
        rule.profile = ThrottleProfile::defaultProfile();
        const ThrottleConfiguration rules{{rule}, std::nullopt};
        auto savedFor = [&](const std::string& uid) {
            return fs::exists(folder.work / "state" / ("proxy-manager-" + uid + ".json"));
        };

        // Ready beside root's own daemon, with a rule on; then re-installed for 1502.
        controller->watchForExtension();
        controller->activateExtensionAtLaunch();
        ASSERT_TRUE(
            loop->runUntil([&] { return controller->extensionState.is<State::Ready>(); }, 60s))
            << folder.log();
        controller->apply(rules);
        ASSERT_TRUE(loop->runUntil([&] { return savedFor("0"); }, 30s)) << folder.log();
        stop(daemonProcess);
        fs::remove(folder.socket());
        daemonProcess = folder.start("1502");
        ASSERT_TRUE(loop->runUntil([&] { return controller->extensionState == anotherUser; }, 60s))
            << folder.log();
        // Rule changes and a full save while it waits: nothing reaches 1502's configuration.
        rule.isEnabled = false;
        controller->apply(ThrottleConfiguration{{rule}, std::nullopt});
        rule.isEnabled = true;
        controller->apply(rules);
        controller->saveConfiguration(rules);
        loop->runFor(1s);
        EXPECT_EQ(controller->extensionState, anotherUser);
        EXPECT_EQ(controller->lastError, std::nullopt);
        EXPECT_FALSE(savedFor("1502"));

        // A later launch beside it asks nothing and installs nothing.
        auto later = ProxyController::make(options);
        later->watchForExtension();
        later->activateExtensionAtLaunch();
        ASSERT_TRUE(loop->runUntil([&] { return later->extensionState == anotherUser; }, 60s));
        later->apply(rules);
        loop->runFor(1s);
        EXPECT_EQ(later->extensionState, anotherUser);
        EXPECT_FALSE(later->asksToInstall);
        EXPECT_FALSE(fs::exists(folder.work / "installer.log"));
        EXPECT_FALSE(savedFor("1502"));
        client->close();
        loop->runFor(50ms);
    }
    MainQueue::setBackend(nullptr);
}
