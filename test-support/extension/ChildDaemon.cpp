#include "ChildDaemon.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon/ExtensionDaemon.h"
#include "platform/ThreadPool.h"

extern char** environ;

namespace tardigon {

namespace {

// Accepts every network setting, tells the test about it, and hands out the daemon's saved
// configuration.
class ChildDaemonHost : public ProviderHost {
public:
    std::string directory;
    SettingsObserver settingsApplied;
    std::function<std::optional<TunnelProviderProtocol>()> configuration;

    void applyNetworkSettings(std::optional<NetworkSettings> settings,
                              SettingsCompletion completion) override {
        if (settingsApplied)
            settingsApplied(directory, settings);
        asio::post(ThreadPool::shared().context(), [completion] { completion(std::nullopt); });
    }
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override {
        return configuration();
    }
};

[[noreturn]] void runDaemon(const std::string& directory,
                            const std::function<std::shared_ptr<ProxyProvider>()>& makeProvider,
                            const SettingsObserver& settingsApplied) {
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives a test that crashed
    DaemonOptions options;
    options.stateDirectory = directory + "/state";
    options.controlSocket = directory + "/control.sock";
    if (getuid() != 0)
        options.allowedUid = getuid();
    auto provider = makeProvider();
    auto host = std::make_shared<ChildDaemonHost>();
    host->directory = directory;
    host->settingsApplied = settingsApplied;
    auto daemon = std::make_shared<ExtensionDaemon>(options, provider, host);
    host->configuration = [daemon] { return daemon->protocolConfiguration(); };
    provider->setHost(host);
    if (auto error = daemon->start()) {
        fprintf(stderr, "test daemon: %s\n", error->c_str());
        _exit(1);
    }
    for (;;)
        pause();
}

bool canConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

bool serveAsChildDaemon(const char* variable,
                        std::function<std::shared_ptr<ProxyProvider>()> makeProvider,
                        SettingsObserver settingsApplied) {
    if (const char* directory = std::getenv(variable))
        runDaemon(directory, makeProvider, settingsApplied);
    return false;
}

void ChildDaemon::start(const std::filesystem::path& directory) {
    using namespace std::chrono_literals;
    std::string assignment = std::string(variable_) + "=" + directory.string();
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e)
        environment.push_back(*e);
    environment.push_back(assignment.data());
    environment.push_back(nullptr);
    char name[] = "test-daemon";
    char* argv[] = {name, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, environment.data()), 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!canConnect((directory / "control.sock").string())) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon did not come up";
        std::this_thread::sleep_for(10ms);
    }
}

void ChildDaemon::kill() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

} // namespace tardigon
