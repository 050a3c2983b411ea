// tardigon-privileged-helper: the one program of the application that runs as root, started
// through pkexec (whose password prompt is the user's approval) or by hand through sudo.
//   install-extension [--user UID]
//                       copies the extension daemon that sits beside this program to a
//                       root-owned place, installs its systemd unit, its environment file and
//                       the polkit action, and starts the daemon for the user: where systemd
//                       runs, the unit is enabled and restarted; elsewhere the daemon is started
//                       here, in the background in a session of its own, its PID kept in
//                       /run/tardigon/extension.pid, and the helper waits (at most 10 s) until
//                       its control socket answers. A daemon this helper started before is
//                       stopped first, so installing for another user takes effect.
//   remove-extension    undoes install-extension: stops and disables the unit (or stops the
//                       daemon started here), removes the daemon program, the unit, the
//                       environment file, the polkit action and the emptied folders it made.
//                       The saved configuration in /var/lib/tardigon stays. Removing what is not
//                       installed succeeds.
//   install-tool        installs the shell tool read from standard input (at most 64 KiB) as
//                       /usr/local/bin/tardigon, root-owned, mode 0755.
// The user the daemon serves is --user UID, else PKEXEC_UID, else SUDO_UID (in a root shell
// SUDO_UID is 0 or unset: there only --user names the user). --root DIR installs under DIR (for
// tests): the daemon's socket and state move under it too, and systemctl (looked up on PATH) is
// called only when DIR/run/systemd/system exists.
// Exit statuses: 0 done, 1 failed, 64 usage. pkexec keeps 126 and 127 for itself.

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "InstalledFiles.h"
#include "platform/ProcessRunner.h"

namespace fs = std::filesystem;
using tardigon::ProcessRunner;

namespace {

constexpr const char* daemonName = "com.orvendal.Tardigon.ProxyExtension";

struct Failure {
    std::string text;
    int status = 1;
};

struct Context {
    fs::path root; // empty: the real root
    uid_t uid = 0; // the user the daemon serves (install-extension)
    fs::path under(const fs::path& absolute) const {
        return root.empty() ? absolute : root / absolute.relative_path();
    }
};

std::string errnoText() {
    return std::strerror(errno);
}

// True when every folder from the install root down to `directory` exists, and none of them is
// one that anybody but root can change (or a symbolic link): otherwise a user could swap a file
// the service runs, or point a removal elsewhere. False when one of them is missing.
bool onlyRootChanges(const Context& context, const fs::path& directory) {
    fs::path top = context.root.empty() ? fs::path("/") : context.root;
    fs::path relative = directory.lexically_relative(top);
    fs::path current = top;
    std::vector<fs::path> chain{top};
    for (const auto& part : relative)
        if (!part.empty() && part != ".")
            chain.push_back(current /= part);
    for (const auto& folder : chain) {
        struct stat status {};
        if (lstat(folder.c_str(), &status) != 0) {
            if (errno == ENOENT)
                return false;
            throw Failure{"Cannot inspect " + folder.string() + ": " + errnoText()};
        }
        if (!S_ISDIR(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)))
            throw Failure{"Refusing to change " + directory.string() + ": " + folder.string() +
                          " is not a folder that only root can change."};
    }
    return true;
}

// Makes `directory` and its missing parents (root-owned, 0755), insisting that only root can
// change any of them.
void makeRootOwnedDirectories(const Context& context, const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
        throw Failure{"Cannot create " + directory.string() + ": " + error.message()};
    if (!onlyRootChanges(context, directory))
        throw Failure{"Cannot create " + directory.string() + ": it went away."};
}

// Writes a root-owned file through a temporary file in the same folder and a rename, so the
// old file stays whole until the new one is complete. `fill` writes the content to the fd.
template <class Fill>
void installFile(const Context& context, const fs::path& target, mode_t mode, Fill fill) {
    makeRootOwnedDirectories(context, target.parent_path());
    // Appended piece by piece: GCC 12 at -O3 warns falsely about "." + std::string.
    std::string temporary = target.parent_path().string();
    temporary += "/.";
    temporary += target.filename().string();
    temporary += ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        throw Failure{"Cannot write " + target.string() + ": " + errnoText()};
    try {
        if (fchown(fd, 0, 0) != 0 || fchmod(fd, mode) != 0)
            throw Failure{"Cannot set the owner of " + target.string() + ": " + errnoText()};
        fill(fd);
        if (fsync(fd) != 0)
            throw Failure{"Cannot write " + target.string() + ": " + errnoText()};
        if (close(fd) != 0) {
            fd = -1;
            throw Failure{"Cannot write " + target.string() + ": " + errnoText()};
        }
        fd = -1;
        if (rename(temporary.c_str(), target.c_str()) != 0)
            throw Failure{"Cannot replace " + target.string() + ": " + errnoText()};
    } catch (...) {
        if (fd >= 0)
            close(fd);
        unlink(temporary.c_str());
        throw;
    }
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& target) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Failure{"Cannot write " + target.string() + ": " + errnoText()};
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void installText(const Context& context, const fs::path& target, std::string_view text) {
    installFile(context, target, 0644,
                [&](int fd) { writeAll(fd, text.data(), text.size(), target); });
}

void installProgram(const Context& context, const fs::path& source, const fs::path& target) {
    int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        throw Failure{"Cannot open the extension daemon " + source.string() + ": " + errnoText()};
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{in};
    struct stat from {};
    if (fstat(in, &from) != 0 || !S_ISREG(from.st_mode))
        throw Failure{"The extension daemon " + source.string() + " is not a regular file."};
    // Installed by a package already: the file in place is the one to run.
    if (struct stat to{}; stat(target.c_str(), &to) == 0 && to.st_dev == from.st_dev &&
                          to.st_ino == from.st_ino && to.st_uid == 0 &&
                          !(to.st_mode & (S_IWGRP | S_IWOTH)))
        return;
    installFile(context, target, 0755, [&](int fd) {
        char buffer[1 << 16];
        for (;;) {
            ssize_t n = read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failure{"Cannot read " + source.string() + ": " + errnoText()};
            if (n == 0)
                break;
            writeAll(fd, buffer, static_cast<std::size_t>(n), target);
        }
    });
}

// The value of the first `key=` line of the unit's text, without a leading "-" (optional file).
std::optional<std::string> unitSetting(std::string_view key) {
    std::istringstream lines(tardigon::installed::unitText);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(std::string(key) + "="))
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.starts_with("-"))
            value.erase(0, 1);
        return value;
    }
    return std::nullopt;
}

void run(const std::vector<std::string>& arguments) {
    auto result = ProcessRunner::run(arguments, {}, std::chrono::seconds(90));
    if (result.succeeded())
        return;
    std::string command;
    for (const auto& a : arguments)
        command += (command.empty() ? "" : " ") + a;
    if (result.timedOut)
        throw Failure{command + " did not finish within 90 seconds."};
    std::string why = result.standardError;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
        why.pop_back();
    throw Failure{command + " failed" + (why.empty() ? "." : ": " + why)};
}

// Where the daemon started without systemd keeps what systemd would otherwise keep for it.
constexpr const char* runtimeFolder = "/run/tardigon";
constexpr const char* pidFileName = "extension.pid";
constexpr const char* logFileName = "extension.log";
constexpr auto answerLimit = std::chrono::seconds(10);
constexpr auto stopLimit = std::chrono::seconds(10);

fs::path unitProgram() {
    auto execStart = unitSetting("ExecStart");
    std::string program = execStart ? execStart->substr(0, execStart->find(' ')) : "";
    if (program.empty() || program[0] != '/')
        throw Failure{"The unit file names no absolute program to run."};
    return program;
}

bool hasSystemd(const Context& context) {
    std::error_code error;
    return fs::is_directory(context.under("/run/systemd/system"), error);
}

struct DaemonCommand {
    std::vector<std::string> arguments; // [0]: the installed program
    fs::path controlSocket;
};

// The unit's ExecStart with the served user filled in; under --root its program, socket and
// state folder are those under the install root.
DaemonCommand daemonCommand(const Context& context) {
    DaemonCommand command;
    command.controlSocket = context.under("/run/tardigon/control.sock");
    std::istringstream words(unitSetting("ExecStart").value_or(""));
    std::string previous;
    for (std::string word; words >> word; previous = word) {
        std::string argument = word;
        if (word == "${TARDIGON_ALLOW_UID}" || word == "$TARDIGON_ALLOW_UID" || word == "%i")
            argument = std::to_string(context.uid);
        else if (command.arguments.empty() || previous == "--state-dir" ||
                 previous == "--control-socket")
            argument = context.under(word).string();
        if (previous == "--control-socket")
            command.controlSocket = argument;
        command.arguments.push_back(argument);
    }
    return command;
}

bool runsProgram(pid_t pid, const fs::path& program) {
    std::error_code error;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
    // A program replaced since the process started reads as deleted.
    return !error && (exe == program.string() || exe == program.string() + " (deleted)");
}

bool isGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 1, 3) == " Z ";
}

// Ends the process with SIGTERM (the daemon withdraws its interception and removes its socket),
// and with SIGKILL when it has not ended within the limit. Through a pidfd, so the signal reaches
// the process whose program was checked even if its PID is reused meanwhile.
void stopProcess(pid_t pid, const fs::path& program) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno == ESRCH)
        return;
    if (pidfd >= 0) {
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closer{pidfd};
        if (!runsProgram(pid, program))
            return;
        for (int stopSignal : {SIGTERM, SIGKILL}) {
            if (syscall(SYS_pidfd_send_signal, pidfd, stopSignal, nullptr, 0) != 0)
                return; // ended meanwhile
            pollfd ended{pidfd, POLLIN, 0};
            auto until = std::chrono::steady_clock::now() + stopLimit;
            while (std::chrono::steady_clock::now() < until) {
                int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                until - std::chrono::steady_clock::now())
                                                .count());
                if (poll(&ended, 1, std::max(left, 1)) == 1)
                    return;
            }
        }
    } else {
        // Kernels without pidfds.
        if (!runsProgram(pid, program))
            return;
        for (int stopSignal : {SIGTERM, SIGKILL}) {
            if (kill(pid, stopSignal) != 0)
                return;
            auto until = std::chrono::steady_clock::now() + stopLimit;
            while (std::chrono::steady_clock::now() < until) {
                if (isGone(pid))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    throw Failure{"The extension daemon (process " + std::to_string(pid) + ") does not stop."};
}

// True when `path` is there to remove: a regular file, in folders only root can change. Anything
// else at one of the paths this helper installs is not its own and stops the removal.
bool removable(const Context& context, const fs::path& path) {
    if (!onlyRootChanges(context, path.parent_path()))
        return false;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return false;
        throw Failure{"Cannot inspect " + path.string() + ": " + errnoText()};
    }
    if (!S_ISREG(status.st_mode))
        throw Failure{"Refusing to remove " + path.string() + ": it is not a regular file" +
                      (S_ISLNK(status.st_mode) ? " but a symbolic link." : ".")};
    return true;
}

void removeFile(const fs::path& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw Failure{"Cannot remove " + path.string() + ": " + errnoText()};
}

// Stops the daemon this helper started, when its PID file names a process that runs the
// installed program, and removes the PID file. True when there was a PID file.
bool stopStartedDaemon(const Context& context, const fs::path& program) {
    fs::path pidFile = context.under(runtimeFolder) / pidFileName;
    if (!removable(context, pidFile))
        return false;
    std::ifstream in(pidFile);
    std::string text;
    std::getline(in, text);
    int pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error == std::errc{} && end == text.data() + text.size() && pid > 1)
        stopProcess(pid, context.under(program));
    removeFile(pidFile);
    return true;
}

std::string exitText(int status) {
    if (WIFEXITED(status))
        return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The last lines the daemon wrote, for a failure's message.
std::string logTail(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000)
        text.erase(0, text.size() - 2000);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? "" : " It wrote:\n" + text;
}

// True when the server listening on `socketPath` is process `pid` (SO_PEERCRED names the process
// that listens), not some other daemon still answering there.
bool answersFrom(const fs::path& socketPath, pid_t pid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ucred peer{};
    socklen_t length = sizeof peer;
    bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == pid;
    close(fd);
    return answers;
}

// Without systemd: starts the daemon in a session of its own, its input from /dev/null and its
// output to the runtime folder's log, with no other descriptor of this process and a clean
// environment, as systemd would start it. Returns once its control socket answers.
void startDaemon(const Context& context, const DaemonCommand& command) {
    fs::path runtime = context.under(runtimeFolder);
    makeRootOwnedDirectories(context, runtime);
    fs::path logPath = runtime / logFileName;
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log < 0)
        throw Failure{"Cannot write " + logPath.string() + ": " + errnoText()};
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
        close(log);
        throw Failure{"Cannot open /dev/null: " + errnoText()};
    }
    std::vector<char*> argv;
    for (const auto& a : command.arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path.data(), nullptr};
    sigset_t none;
    sigemptyset(&none);

    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        setsid();
        if (dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
            _exit(127);
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 65536; ++fd)
                close(fd);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int standardSignal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD})
            sigaction(standardSignal, &standard, nullptr);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir("/") != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp);
        _exit(127);
    }
    int forkError = errno;
    close(log);
    close(null);
    if (pid < 0)
        throw Failure{"Cannot start the extension daemon: " +
                      std::string(std::strerror(forkError))};
    installText(context, runtime / pidFileName, std::to_string(pid) + "\n");

    auto until = std::chrono::steady_clock::now() + answerLimit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            removeFile(runtime / pidFileName);
            throw Failure{"The extension daemon ended at once (" + exitText(status) + ")." +
                          logTail(logPath)};
        }
        if (answersFrom(command.controlSocket, pid))
            return;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGTERM);
            for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            removeFile(runtime / pidFileName);
            throw Failure{"The extension daemon did not answer on " +
                          command.controlSocket.string() + " within 10 seconds and was stopped." +
                          logTail(logPath)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int installExtension(const Context& context) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw Failure{"Cannot find this program's folder: " + error.message()};
    fs::path source = self.parent_path() / daemonName;
    const fs::path program = unitProgram();
    const std::string uid = std::to_string(context.uid);

    // A daemon started here before runs for the user it was started for: it goes first, so the
    // new one can take the socket.
    stopStartedDaemon(context, program);

    installProgram(context, source, context.under(program));
    std::string unit = tardigon::installed::unitName;
    installText(context, context.under("/etc/systemd/system") / unit,
                tardigon::installed::unitText);
    if (auto at = unit.find("@."); at != std::string::npos) // a template: one instance per user
        unit.insert(at + 1, uid);
    if (auto environment = unitSetting("EnvironmentFile"))
        installText(context, context.under(*environment), "TARDIGON_ALLOW_UID=" + uid + "\n");
    installText(context,
                context.under("/usr/share/polkit-1/actions") / tardigon::installed::policyName,
                tardigon::installed::policyText);

    if (hasSystemd(context)) {
        run({"systemctl", "daemon-reload"});
        run({"systemctl", "enable", unit});
        // A restart, not a start: a daemon running for another user must take the new one.
        run({"systemctl", "restart", unit});
        return 0;
    }
    startDaemon(context, daemonCommand(context));
    std::cout << "The extension daemon runs for uid " << uid
              << ". Without systemd it does not start again when the machine restarts: run "
                 "install-extension again then.\n";
    return 0;
}

// The enabled instances of a template unit, from the links that enable them.
std::vector<std::string> enabledInstances(const Context& context, const std::string& unit) {
    std::vector<std::string> instances;
    std::string prefix = unit.substr(0, unit.find("@.") + 1);
    std::error_code error;
    for (const auto& wants : fs::directory_iterator(context.under("/etc/systemd/system"), error))
        if (wants.path().extension() == ".wants")
            for (const auto& link : fs::directory_iterator(wants.path(), error)) {
                std::string name = link.path().filename().string();
                if (name.starts_with(prefix) && name != unit)
                    instances.push_back(name);
            }
    return instances;
}

// The daemon that sits beside this program: where a package installed both into the place the
// unit runs it from, install-extension copied nothing, and removing it would break the package.
bool isShippedDaemon(const fs::path& path) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    struct stat shipped {
    }, installed{};
    return !error && stat((self.parent_path() / daemonName).c_str(), &shipped) == 0 &&
           lstat(path.c_str(), &installed) == 0 && shipped.st_dev == installed.st_dev &&
           shipped.st_ino == installed.st_ino;
}

int removeExtension(const Context& context) {
    const fs::path program = unitProgram();
    const std::string unit = tardigon::installed::unitName;
    const fs::path unitFile = context.under("/etc/systemd/system") / unit;
    const auto environment = unitSetting("EnvironmentFile");
    std::vector<fs::path> files{context.under(program), unitFile,
                                context.under("/usr/share/polkit-1/actions") /
                                    tardigon::installed::policyName};
    if (environment)
        files.push_back(context.under(*environment));
    // Every path is checked before anything changes.
    std::vector<fs::path> present;
    for (const auto& file : files)
        if (removable(context, file) && !isShippedDaemon(file))
            present.push_back(file);
    const fs::path log = context.under(runtimeFolder) / logFileName;
    const bool hasLog = removable(context, log);

    bool found = !present.empty();
    const bool systemd = hasSystemd(context) && removable(context, unitFile);
    if (systemd) {
        std::vector<std::string> units{unit};
        if (unit.find("@.") != std::string::npos)
            units = enabledInstances(context, unit);
        if (!units.empty()) {
            units.insert(units.begin(), {"systemctl", "disable", "--now"});
            run(units);
        }
    }
    found = stopStartedDaemon(context, program) || found;
    for (const auto& file : present)
        removeFile(file);
    if (hasLog)
        removeFile(log);
    if (systemd)
        run({"systemctl", "daemon-reload"});
    // The folders of this application's own that install-extension made, once emptied; rmdir
    // neither follows a link nor removes a folder that holds anything else.
    std::vector<fs::path> folders{context.under(program).parent_path(),
                                  context.under(runtimeFolder)};
    if (environment)
        folders.push_back(context.under(*environment).parent_path());
    for (const auto& folder : folders)
        if (folder.filename() == "tardigon" && onlyRootChanges(context, folder))
            rmdir(folder.c_str());

    if (!found)
        std::cout << "Nothing of the extension is installed.\n";
    else
        std::cout << "Removed the extension daemon, its unit and its settings. The saved "
                     "configuration in /var/lib/tardigon stays.\n";
    return 0;
}

constexpr std::size_t largestTool = 64 * 1024;

int installTool(const Context& context) {
    std::string script;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure{"Cannot read the tool: " + errnoText()};
        if (n == 0)
            break;
        script.append(buffer, static_cast<std::size_t>(n));
        if (script.size() > largestTool)
            throw Failure{"The tool is larger than 64 KiB."};
    }
    if (!script.starts_with("#!"))
        throw Failure{"The tool is not a script."};
    installFile(context, context.under("/usr/local/bin/tardigon"), 0755,
                [&](int fd) { writeAll(fd, script.data(), script.size(), "tardigon"); });
    return 0;
}

struct Verb {
    std::string_view name;
    int (*perform)(const Context&);
};
constexpr Verb verbs[] = {
    {"install-extension", installExtension},
    {"remove-extension", removeExtension},
    {"install-tool", installTool},
};

int usage() {
    std::cerr << "usage: tardigon-privileged-helper [--root DIR] install-extension [--user UID]\n"
                 "       tardigon-privileged-helper [--root DIR] remove-extension\n"
                 "       tardigon-privileged-helper [--root DIR] install-tool < SCRIPT\n";
    return 64;
}

std::optional<uid_t> userID(std::string_view text) {
    unsigned long uid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        uid > 0xFFFFFFFEul)
        return std::nullopt;
    return static_cast<uid_t>(uid);
}

} // namespace

int main(int argc, char** argv) {
    // Standard streams the caller closed are taken by /dev/null, so that no file opened here
    // becomes one of them.
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            break;
        if (fd > 2) {
            close(fd);
            break;
        }
    }
    std::vector<std::string> arguments(argv + 1, argv + argc);
    Context context{};
    const Verb* verb = nullptr;
    std::optional<std::string> user;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--root" && i + 1 < arguments.size()) {
            context.root = arguments[++i];
            if (!context.root.is_absolute())
                return usage();
        } else if (a.starts_with("--root=")) {
            context.root = a.substr(7);
            if (!context.root.is_absolute())
                return usage();
        } else if (a == "--user" && i + 1 < arguments.size() && verb) {
            user = arguments[++i];
        } else if (a.starts_with("--user=") && verb) {
            user = a.substr(7);
        } else if (!verb) {
            for (const auto& v : verbs)
                if (v.name == a)
                    verb = &v;
            if (!verb)
                return usage();
        } else {
            return usage();
        }
    }
    if (!verb || (user && verb->name != "install-extension"))
        return usage();

    if (verb->name == "install-extension") {
        if (user) {
            auto uid = userID(*user);
            if (!uid) {
                std::cerr << "--user needs the numeric ID of the user the extension serves (0 to "
                             "4294967294), as `id -u` prints it; not \""
                          << *user << "\".\n";
                return 64;
            }
            context.uid = *uid;
        } else {
            // Both are set by the program that made this one root; only root could have set
            // them. --user wins: in a root shell SUDO_UID names root, or nobody.
            const char* name = "PKEXEC_UID";
            const char* given = std::getenv(name);
            if (!given) {
                name = "SUDO_UID";
                given = std::getenv(name);
            }
            if (!given) {
                std::cerr << "Name the user the extension serves: tardigon-privileged-helper "
                             "install-extension --user UID (the user's `id -u`).\n";
                return 64;
            }
            auto uid = userID(given);
            if (!uid) {
                std::cerr << name << " names no user. Name the user the extension serves with "
                          << "--user UID (the user's `id -u`).\n";
                return 1;
            }
            context.uid = *uid;
        }
    }
    if (geteuid() != 0) {
        std::cerr << "tardigon-privileged-helper must run as root.\n";
        return 1;
    }
    umask(022);
    try {
        return verb->perform(context);
    } catch (const Failure& failure) {
        std::cerr << failure.text << "\n";
        return failure.status;
    }
}
