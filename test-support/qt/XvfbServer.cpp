#include "qt/XvfbServer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tardigon::qttest {

std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::unique_ptr<XvfbServer> XvfbServer::start(std::string* why) {
    auto fail = [&](std::string text) {
        if (why)
            *why = std::move(text);
        return std::unique_ptr<XvfbServer>();
    };
    std::string xvfb = findOnPath("Xvfb");
    if (xvfb.empty())
        return fail("Xvfb is not installed (scripts/setup installs it)");

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return fail("pipe failed");
    // The server writes its display number to this descriptor once it accepts clients.
    // dup2 onto the same number would keep close-on-exec, so never reuse the pipe's own number.
    const int childFd = fds[1] == 3 ? 4 : 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {xvfb,        "-displayfd", std::to_string(childFd),
                                     "-nolisten", "tcp",        "-screen",
                                     "0",         "1280x800x24"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, xvfb.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return fail("could not start Xvfb");
    }

    std::string number;
    bool done = false;
    while (!done) {
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0)
            break;
        if (c == '\n')
            done = true;
        else
            number.push_back(c);
    }
    close(fds[0]);
    if (!done || number.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return fail("Xvfb did not come up");
    }
    return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

} // namespace tardigon::qttest
