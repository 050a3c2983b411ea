// The extension from install to throttling, in network namespaces made here: the real helper,
// run in the app namespace, installs under --root and starts the installed daemon there (its
// socket and state under that root), ProxyManager saves a configuration through the control
// socket, and curl in that namespace is throttled.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/MainQueue.h"
#include "platform/ProcessRunner.h"
#include "platform/ProxyManager.h"
#include "test-support/extension/DaemonProgram.h"

using namespace tardigon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* appAddress = "198.18.0.1"; // not private: relays shape it
constexpr const char* netAddress = "198.18.0.2";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ProcessResult run(std::vector<std::string> arguments, std::chrono::milliseconds limit = 30s) {
    return ProcessRunner::run(arguments, {}, limit);
}

pid_t spawn(const std::vector<std::string>& arguments, const fs::path& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct World {
    std::string app, net;
    std::vector<pid_t> processes;
    bool made = false;
    std::string problem;

    World() {
        std::string tag = "ti" + std::to_string(getpid() % 100000);
        app = tag + "a";
        net = tag + "n";
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"ip", "netns", "add", app},
                 {"ip", "netns", "add", net},
                 {"ip", "link", "add", app + "v", "type", "veth", "peer", "name", net + "v"},
                 {"ip", "link", "set", app + "v", "netns", app},
                 {"ip", "link", "set", net + "v", "netns", net},
                 {"ip", "-n", app, "link", "set", "lo", "up"},
                 {"ip", "-n", net, "link", "set", "lo", "up"},
                 {"ip", "-n", app, "addr", "add", std::string(appAddress) + "/24", "dev",
                  app + "v"},
                 {"ip", "-n", net, "addr", "add", std::string(netAddress) + "/24", "dev",
                  net + "v"},
                 {"ip", "-n", app, "link", "set", app + "v", "up"},
                 {"ip", "-n", net, "link", "set", net + "v", "up"},
             }) {
            auto result = run(command);
            if (!result.succeeded()) {
                problem =
                    command[0] + " " + command[1] + " " + command[2] + ": " + result.standardError;
                return;
            }
            made = true;
        }
    }
    ~World() {
        for (auto pid : processes) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        run({"ip", "netns", "del", app});
        run({"ip", "netns", "del", net});
    }
    pid_t spawnIn(const std::string& ns, std::vector<std::string> arguments, const fs::path& log) {
        arguments.insert(arguments.begin(), {"ip", "netns", "exec", ns});
        pid_t pid = spawn(arguments, log);
        processes.push_back(pid);
        return pid;
    }
};

} // namespace

TEST(ExtensionInstallEndToEnd, InstalledDaemonThrottlesCurlThroughProxyManager) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces";
    for (const char* tool : {"ip", "nft", "curl", "python3"})
        if (!run({"sh", "-c", std::string("command -v ") + tool}).succeeded())
            GTEST_SKIP() << tool << " is missing";
    std::string pattern = (fs::temp_directory_path() / "tardigon-install-e2e-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    chmod(dir.c_str(), 0755);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{dir};
    World world;
    if (!world.problem.empty())
        GTEST_SKIP() << "cannot make network namespaces here: " << world.problem;

    // Install as a person does by hand where no systemd runs: the helper, run in the app
    // namespace, starts the installed daemon there for this user; its socket and state lie under
    // the install root.
    fs::path root = dir / "root";
    auto installed = run({"ip", "netns", "exec", world.app, HELPER_PATH, "--root", root.string(),
                          "install-extension", "--user", std::to_string(getuid())},
                         120s);
    struct Removal { // the daemon ends with the test, whatever its outcome
        fs::path root;
        std::string space; // remove stops the daemons of its own network namespace
        ~Removal() {
            run({"ip", "netns", "exec", space, HELPER_PATH, "--root", root.string(),
                 "remove-extension"},
                60s);
        }
    } removal{root, world.app};
    ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
    fs::path control = root / "run/tardigon/control.sock";
    struct stat status {};
    ASSERT_EQ(
        stat((root / "usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension").c_str(), &status),
        0);
    EXPECT_EQ(status.st_uid, 0u);

    fs::path site = dir / "site";
    fs::create_directories(site);
    std::ofstream(site / "file", std::ios::binary) << std::string(1 << 20, 'z');
    world.spawnIn(world.net,
                  {"python3", "-m", "http.server", "8080", "--bind", netAddress, "--directory",
                   site.string()},
                  dir / "http.log");

    auto loop = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(loop);
    ControlClient::Options options;
    options.socketPath = control.string();
    options.firstRetryDelay = 20ms;
    auto client = ControlClient::make(options);

    auto url = std::string("http://") + netAddress + ":8080/file";
    auto download = [&] {
        auto started = std::chrono::steady_clock::now();
        auto result = run({"ip", "netns", "exec", world.app, "curl", "-s", "-o", "/dev/null", "-w",
                           "%{size_download}", "--max-time", "60", url},
                          90s);
        return std::make_pair(result.standardOutput, std::chrono::steady_clock::now() - started);
    };
    // Unshaped first (also waits for the HTTP server).
    std::pair<std::string, std::chrono::steady_clock::duration> direct;
    for (int i = 0; i < 100 && (direct = download()).first != std::to_string(1 << 20); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(direct.first, std::to_string(1 << 20));

    // 1 MiB at 1000 kbit/s takes about 8.4 s; anything over 4 s is the throttle at work.
    std::string configuration =
        R"({"rules":[{"id":"6D1C3E0A-1B2C-4D5E-8F90-A1B2C3D4E5F6","appIdentifier":"curl","displayName":"curl",)"
        R"("isEnabled":true,"profile":{"shape":{"constant":{"_0":{"downloadKbps":1000,"latencyMs":0,"jitterMs":0,"lossPercent":0}}}}}]})";
    auto manager = ProxyManager::make(client);
    manager->protocolConfiguration = TunnelProviderProtocol{
        "com.orvendal.Tardigon.ProxyExtension",
        "Tardigon",
        {{"configuration", Bytes(configuration.begin(), configuration.end())}}};
    manager->localizedDescription = "Tardigon";
    manager->isEnabled = true;
    manager->isOnDemandEnabled = true;

    ASSERT_TRUE(waitUntilListening(control.string(), 60s))
        << "the daemon never listened on " << control << "\n"
        << readFile(root / "run/tardigon/extension.log");
    bool answered = false;
    std::optional<PlatformError> saveError;
    manager->saveToPreferences([&](auto error) {
        saveError = error;
        answered = true;
    });
    ASSERT_TRUE(loop->runUntil([&] { return answered; }, 20s));
    ASSERT_FALSE(saveError) << saveError->text << "\n"
                            << readFile(root / "run/tardigon/extension.log");
    answered = false;
    manager->connection()->startVPNTunnel([&](auto error) {
        EXPECT_FALSE(error) << (error ? error->text : "");
        answered = true;
    });
    ASSERT_TRUE(loop->runUntil(
        [&] { return answered && manager->connection()->status() == VPNStatus::connected; }, 20s))
        << readFile(root / "run/tardigon/extension.log");

    auto shaped = download();
    EXPECT_EQ(shaped.first, std::to_string(1 << 20));
    EXPECT_GT(shaped.second, 4s) << "unshaped took "
                                 << std::chrono::duration<double>(direct.second).count() << " s";

    answered = false;
    manager->connection()->stopVPNTunnel([&](auto) { answered = true; });
    loop->runUntil([&] { return answered; }, 20s);
    client->close();
    MainQueue::setBackend(nullptr);
}
