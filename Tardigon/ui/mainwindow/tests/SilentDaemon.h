#pragma once

// A daemon that takes the connection and never answers: a controller's manager load never lands,
// so only the states a test sets reach the window (a real daemon's answer or a missing socket's
// error would arrive whenever the loop happens to run).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/ControlClient.h"

namespace tardigon::testing {

struct SilentDaemon {
    std::filesystem::path dir;
    int socket = -1;
    std::shared_ptr<ControlClient> client;

    // Listens in a new folder named after `prefix` and connects `client` to it.
    void start(const std::string& prefix) {
        dir = mkdtemp(
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string().data());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "control.sock").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(socket, 0);
        ASSERT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(socket, 16), 0);
        ControlClient::Options options;
        options.socketPath = path;
        options.requestDeadline = std::chrono::hours(1);
        client = ControlClient::make(options);
    }
    void stop() {
        if (client)
            client->close();
        if (socket >= 0)
            ::close(socket);
        socket = -1;
        if (!dir.empty())
            std::filesystem::remove_all(dir);
        dir.clear();
    }
};

} // namespace tardigon::testing
