#pragma once

// Runs a program with pipes on its standard input and output, for tests that talk to a whole
// process. Every wait is bounded; a child still running at the end is killed.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tardigon::testing {

class ChildProcess {
public:
    // `environment` entries ("NAME=value") are added to this process's environment.
    ChildProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {}) {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

        std::vector<std::string> variables;
        for (char** entry = environ; *entry; ++entry)
            variables.emplace_back(*entry);
        for (const auto& added : environment) {
            std::string name = added.substr(0, added.find('=') + 1);
            std::erase_if(variables, [&](const std::string& v) { return v.starts_with(name); });
            variables.push_back(added);
        }
        std::vector<char*> argv, envp;
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& v : variables)
            envp.push_back(v.data());
        envp.push_back(nullptr);

        int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        stdin_ = input[1];
        stdout_ = output[0];
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + arguments[0]);
        }
    }

    ~ChildProcess() {
        closeInput();
        if (stdout_ >= 0)
            ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("write to child failed");
            done += static_cast<std::size_t>(n);
        }
    }

    void closeInput() {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    // Reads one line (without its line feed); none at the end of output or after `limit`.
    std::optional<std::string>
    readLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Everything until the end of output (or `limit`).
    std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        return std::exchange(buffered_, {});
    }

    // The exit status, or none when the child has not ended within `limit` (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            ::usleep(10000);
        }
        pid_ = -1;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{stdout_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[65536];
        ssize_t n = ::read(stdout_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffered_;
};

} // namespace tardigon::testing
