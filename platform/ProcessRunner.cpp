#include "platform/ProcessRunner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tardigon {

namespace {
struct Pipe {
    int fds[2] = {-1, -1};
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void close(int i) {
        if (fds[i] >= 0) ::close(fds[i]);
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
} // namespace

ProcessResult ProcessRunner::run(const std::vector<std::string>& arguments,
                                 const std::string& standardInput,
                                 std::chrono::milliseconds timeLimit) {
    ProcessResult result;
    if (arguments.empty()) return result;
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    in.close(0);
    out.close(1);
    err.close(1);
    if (rc != 0) {
        result.standardError = std::strerror(rc);
        return result;
    }

    fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (standardInput.empty()) in.close(1);

    auto deadline = std::chrono::steady_clock::now() + timeLimit;
    char buffer[65536];
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (out.fds[0] >= 0) { outIndex = static_cast<int>(count); fds[count++] = {out.fds[0], POLLIN, 0}; }
        if (err.fds[0] >= 0) { errIndex = static_cast<int>(count); fds[count++] = {err.fds[0], POLLIN, 0}; }
        if (in.fds[1] >= 0) { inIndex = static_cast<int>(count); fds[count++] = {in.fds[1], POLLOUT, 0}; }
        int ready = poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        auto drain = [&](int index, Pipe& p, std::string& into) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t n = read(p.fds[0], buffer, sizeof buffer);
            if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) p.close(0);
        };
        drain(outIndex, out, result.standardOutput);
        drain(errIndex, err, result.standardError);
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = writeWithoutSigpipe(in.fds[1], standardInput.data() + written,
                                            standardInput.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) in.close(1);
            if (written == standardInput.size()) in.close(1);
        }
    }
    in.close(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

} // namespace tardigon
