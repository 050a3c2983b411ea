// The extension daemon in a child process on a temporary socket, for tests that talk to it over
// the control socket and kill and start it again. The test program doubles as the daemon: run
// with the folder variable set, it serves <folder>/control.sock until it is killed and never
// reaches its tests.

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/NetworkSettings.h"
#include "platform/ProxyProvider.h"

namespace tardigon {

// What the child daemon does with each network setting the provider hands over, besides
// accepting it.
using SettingsObserver =
    std::function<void(const std::string& directory, const std::optional<NetworkSettings>&)>;

// Serves the daemon with the provider that `makeProvider` makes, and never returns, when the
// environment variable `variable` names a folder; otherwise returns false. Call it from a
// namespace-scope initializer, so the child starts serving before the test framework runs.
bool serveAsChildDaemon(const char* variable,
                        std::function<std::shared_ptr<ProxyProvider>()> makeProvider,
                        SettingsObserver settingsApplied = {});

// The child process, started from this test program with `variable` naming its folder.
class ChildDaemon {
public:
    explicit ChildDaemon(const char* variable) : variable_(variable) {}
    ChildDaemon(const ChildDaemon&) = delete;
    ChildDaemon& operator=(const ChildDaemon&) = delete;
    ~ChildDaemon() { kill(); }

    // Starts the daemon on <directory>/control.sock and waits until it accepts connections.
    void start(const std::filesystem::path& directory);
    void kill();

private:
    const char* variable_;
    pid_t pid_ = -1;
};

} // namespace tardigon
