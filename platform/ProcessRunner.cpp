#include "platform/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tardigon {

namespace {
struct Pipe {
    int fds[2] = {-1, -1};
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void close(int i) {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
    ~Pipe() {
        close(0);
        close(1);
    }
};
// A child that exits without reading its input must not kill us with SIGPIPE: block the signal
// in this thread for the write and swallow the one it raised.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EPIPE) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSignal, nullptr, &zero);
        errno = EPIPE;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        std::string name(text.substr(0, equals));
        if (!extra.count(name))
            merged.emplace_back(text);
    }
    for (const auto& [name, value] : extra)
        merged.push_back(name + "=" + value);
    return merged;
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}
} // namespace

std::optional<std::string>
ProcessRunner::findExecutable(std::string_view name, std::optional<std::string_view> searchPath) {
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::string path(name);
        if (isExecutableFile(path))
            return path;
        return std::nullopt;
    }
    std::string_view directories;
    if (searchPath) {
        directories = *searchPath;
    } else if (const char* path = std::getenv("PATH")) {
        directories = path;
    } else {
        return std::nullopt; // no PATH: nothing to search, rather than guessing a default
    }
    while (true) {
        auto colon = directories.find(':');
        std::string_view directory = directories.substr(0, colon);
        std::string candidate = directory.empty()
                                    ? std::string(name)
                                    : std::string(directory) + "/" + std::string(name);
        if (isExecutableFile(candidate)) {
            if (directory.empty())
                candidate = "./" + candidate;
            return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        directories.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ProcessResult ProcessRunner::run(const std::vector<std::string>& arguments,
                                 const std::string& standardInput,
                                 std::chrono::milliseconds timeLimit) {
    ProcessOptions options;
    options.standardInput = standardInput;
    options.timeLimit = timeLimit;
    return run(arguments, options);
}

ProcessResult ProcessRunner::run(const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
    ProcessResult result;
    if (arguments.empty()) {
        result.startError = EINVAL;
        return result;
    }
    std::optional<std::string> searchPath;
    if (auto path = options.environment.find("PATH"); path != options.environment.end())
        searchPath = path->second;
    // A path is run as given, so that the system says why it cannot be (not executable...).
    std::optional<std::string> executable = arguments[0];
    if (arguments[0].find('/') == std::string::npos)
        executable = findExecutable(arguments[0], searchPath);
    if (!executable) {
        result.startError = ENOENT;
        result.standardError = std::strerror(ENOENT);
        return result;
    }

    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.startError = errno;
        result.standardError = std::strerror(result.startError);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
    // The child gets its three standard streams and nothing else: no listening socket, pipe or
    // file of this process, whether or not its opener asked for close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Its own process group, so that a child killed for its time limit takes its children along.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        environment = mergedEnvironment(options.environment);
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    int rc = posix_spawn(&pid, executable->c_str(), &actions, &attributes, argv.data(),
                         envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    in.close(0);
    out.close(1);
    err.close(1);
    if (rc != 0) {
        result.startError = rc;
        result.standardError = std::strerror(rc);
        return result;
    }

    fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    const std::string& standardInput = options.standardInput;
    std::size_t written = 0;
    if (standardInput.empty())
        in.close(1);

    auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    char buffer[65536];
    auto keep = [&](std::string& into, std::size_t n) {
        std::size_t room = options.outputLimit - std::min(options.outputLimit, into.size());
        if (n > room)
            result.outputTruncated = true;
        into.append(buffer, std::min(n, room));
    };
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (out.fds[0] >= 0) {
            outIndex = static_cast<int>(count);
            fds[count++] = {out.fds[0], POLLIN, 0};
        }
        if (err.fds[0] >= 0) {
            errIndex = static_cast<int>(count);
            fds[count++] = {err.fds[0], POLLIN, 0};
        }
        if (in.fds[1] >= 0) {
            inIndex = static_cast<int>(count);
            fds[count++] = {in.fds[1], POLLOUT, 0};
        }
        int ready = poll(fds, count, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        auto drain = [&](int index, Pipe& p, std::string& into) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t n = read(p.fds[0], buffer, sizeof buffer);
            if (n > 0)
                keep(into, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                p.close(0);
        };
        drain(outIndex, out, result.standardOutput);
        drain(errIndex, err, result.standardError);
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = writeWithoutSigpipe(in.fds[1], standardInput.data() + written,
                                            standardInput.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                in.close(1);
            if (written == standardInput.size())
                in.close(1);
        }
    }
    in.close(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && !result.timedOut)
        result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.terminatingSignal = WTERMSIG(status);
    return result;
}

} // namespace tardigon
