// tardigon-privileged-helper: the one program of the application that runs as root, started
// through pkexec (whose password prompt is the user's approval) or by hand through sudo.
//   install-extension [--user UID]
//                       copies the extension daemon that sits beside this program, and this
//                       program itself (the remover stays when the build or the application
//                       goes), to a root-owned place, installs its systemd unit, its environment
//                       file, the polkit action and a record of the programs it copied, and
//                       starts the daemon for the user: where systemd runs, the unit is enabled
//                       and restarted; elsewhere the daemon is started here, in the background
//                       in a session of its own, its PID kept in /run/tardigon/extension.pid.
//                       Either way the helper waits (at most 10 s) until the daemon answers on
//                       its control socket. The record of the programs it copied goes in place
//                       before them.
//                       A daemon of the installed program that runs already is stopped once the
//                       new files are in place, so installing for another user takes effect. A
//                       failed install puts back what was there.
//   remove-extension    undoes install-extension: stops and disables the unit and every daemon
//                       of the installed program (root's processes running that very file), removes
//                       the unit, the environment file, the polkit action, the programs it copied
//                       (this one and the shell tool included), the record after them, what a
//                       killed daemon left in /run/tardigon and the emptied folders it made, and
//                       says what went. The saved configuration in /var/lib/tardigon stays. A shell
//                       tool in a folder others than root can change stays, and it says so.
//                       Removing what is not installed succeeds; a removal killed on the way is
//                       finished by the next, which says so.
//   install-tool        installs the shell tool read from standard input (at most 64 KiB) as
//                       /usr/local/bin/tardigon, root-owned, mode 0755, named in the record (with
//                       the programs an install older than the record left in place, when it
//                       starts one).
// One run at a time: a second run waits for the first (at most 30 s), then fails.
// The user the daemon serves is --user UID, else PKEXEC_UID, else SUDO_UID (in a root shell
// SUDO_UID is 0 or unset: there only --user names the user). --root DIR installs under DIR (for
// tests): the daemon's socket and state move under it too, and systemctl (looked up on PATH) is
// called only when DIR/run/systemd/system exists. An option given twice is a usage error.
// Exit statuses: 0 done, 1 failed, 64 usage. pkexec keeps 126 and 127 for itself.

#include <algorithm>
#include <cctype>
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
#include <linux/fs.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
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

// Seams for the helper's own tests, read from the environment (pkexec clears it, so only a root
// caller sets them): TARDIGON_HELPER_STOP_AFTER=N ends the run (status 99) right after its Nth
// change to the installed files, as a kill would; TARDIGON_HELPER_PAUSE=PATH makes the run, once
// it holds the lock and has staged its files, create PATH and wait until PATH is gone;
// TARDIGON_HELPER_PAUSE_STOP=PATH does the same each time before it checks a process that it is
// about to signal; TARDIGON_HELPER_NO_PIDFD=1 stops processes as where pidfd_open is missing or
// refused; TARDIGON_HELPER_LOCK_WAIT=SECONDS bounds the wait for another run.
long numberFromEnvironment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    long value = 0;
    if (!text || std::from_chars(text, text + std::strlen(text), value).ec != std::errc{})
        return fallback;
    return value;
}

// Called after each change to the installed files.
void changed() {
    static long count = 0;
    static const long stopAfter = numberFromEnvironment("TARDIGON_HELPER_STOP_AFTER", 0);
    if (++count == stopAfter)
        _exit(99);
}

void pauseForTests(const char* seam = "TARDIGON_HELPER_PAUSE") {
    const char* path = std::getenv(seam);
    if (!path || !*path)
        return;
    close(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (int i = 0; i < 6000 && access(path, F_OK) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<uid_t> userID(std::string_view text) {
    unsigned long uid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        uid > 0xFFFFFFFEul)
        return std::nullopt;
    return static_cast<uid_t>(uid);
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

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name of this helper's temporary files beside `target`: ".<name>." and six letters or
// digits, as mkostemp makes them.
std::string temporaryPrefix(const fs::path& target) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely about "." + std::string.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += ".";
    return prefix;
}

bool isTemporaryOf(const std::string& name, const fs::path& target) {
    const std::string prefix = temporaryPrefix(target);
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// What an install changes, so that a failure puts back what was there: the folders it made, and
// each file written first to a temporary file beside it and then put in place, the old file kept
// aside (a hard link under a temporary name) until the install stands. Undone when destroyed
// before `keep`.
class Changes {
public:
    explicit Changes(const Context& context) : context_(context) {}
    ~Changes() {
        if (!kept_)
            undo();
    }
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;

    // Makes `directory` and its missing parents (root-owned, 0755), insisting that only root can
    // change any of them.
    void makeDirectories(const fs::path& directory) {
        if (onlyRootChanges(context_, directory))
            return;
        fs::path top = context_.root.empty() ? fs::path("/") : context_.root;
        std::vector<fs::path> chain{top};
        fs::path current = top;
        for (const auto& part : directory.lexically_relative(top))
            if (!part.empty() && part != ".")
                chain.push_back(current /= part);
        for (const auto& folder : chain) {
            if (mkdir(folder.c_str(), 0755) == 0)
                madeFolders_.push_back(folder);
            else if (errno != EEXIST)
                throw Failure{"Cannot create " + directory.string() + ": " + errnoText()};
        }
        if (!onlyRootChanges(context_, directory))
            throw Failure{"Cannot create " + directory.string() + ": it went away."};
    }

    // Writes the new content of `target` (through `fill`, to a root-owned temporary file beside
    // it); `commit` puts it in place.
    template <class Fill> void stage(const fs::path& target, mode_t mode, Fill fill) {
        makeDirectories(target.parent_path());
        std::string temporary = (target.parent_path() / temporaryPrefix(target)).string();
        temporary += "XXXXXX";
        int fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            throw Failure{"Cannot write " + target.string() + ": " + errnoText()};
        staged_.push_back({target, temporary});
        if (fchown(fd, 0, 0) != 0 || fchmod(fd, mode) != 0) {
            int error = errno;
            close(fd);
            throw Failure{"Cannot set the owner of " + target.string() + ": " +
                          std::strerror(error)};
        }
        try {
            fill(fd);
        } catch (...) {
            close(fd);
            throw;
        }
        if (fsync(fd) != 0) {
            int error = errno;
            close(fd);
            throw Failure{"Cannot write " + target.string() + ": " + std::strerror(error)};
        }
        if (close(fd) != 0)
            throw Failure{"Cannot write " + target.string() + ": " + errnoText()};
    }

    void stageText(const fs::path& target, std::string_view text) {
        stage(target, 0644, [&](int fd) { writeAll(fd, text.data(), text.size(), target); });
    }

    // Puts every staged file in place.
    void commit() {
        for (auto file = staged_.begin(); file != staged_.end(); file = staged_.erase(file)) {
            Replaced replaced{file->target, {}};
            struct stat status {};
            if (lstat(file->target.c_str(), &status) == 0) {
                replaced.backup = aside(file->target);
            } else if (errno != ENOENT) {
                throw Failure{"Cannot inspect " + file->target.string() + ": " + errnoText()};
            }
            if (rename(file->temporary.c_str(), file->target.c_str()) != 0) {
                int error = errno;
                if (!replaced.backup.empty())
                    unlink(replaced.backup.c_str());
                throw Failure{"Cannot replace " + file->target.string() + ": " +
                              std::strerror(error)};
            }
            replaced_.push_back(std::move(replaced));
            changed();
        }
    }

    // The install stands: what was kept aside goes.
    void keep() {
        kept_ = true;
        for (const auto& replaced : replaced_)
            if (!replaced.backup.empty())
                unlink(replaced.backup.c_str());
    }

    void undo() noexcept {
        for (const auto& file : staged_)
            unlink(file.temporary.c_str());
        staged_.clear();
        for (auto replaced = replaced_.rbegin(); replaced != replaced_.rend(); ++replaced) {
            if (replaced->backup.empty())
                unlink(replaced->target.c_str());
            else
                rename(replaced->backup.c_str(), replaced->target.c_str());
        }
        replaced_.clear();
        for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder)
            rmdir(folder->c_str());
        madeFolders_.clear();
        kept_ = true;
    }

private:
    // A hard link to `target` under a temporary name beside it.
    static fs::path aside(const fs::path& target) {
        static constexpr std::string_view letters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = temporaryPrefix(target);
            for (int i = 0; i < 6; ++i)
                name += letters[random() % letters.size()];
            fs::path backup = target.parent_path() / name;
            if (link(target.c_str(), backup.c_str()) == 0)
                return backup;
            if (errno != EEXIST)
                throw Failure{"Cannot keep " + target.string() + " aside: " + errnoText()};
        }
        throw Failure{"Cannot keep " + target.string() + " aside."};
    }

    struct Staged {
        fs::path target, temporary;
    };
    struct Replaced {
        fs::path target, backup; // backup empty: there was no file
    };
    const Context& context_;
    std::vector<Staged> staged_;
    std::vector<Replaced> replaced_;
    std::vector<fs::path> madeFolders_;
    bool kept_ = false;
};

// True when `target` is the very program open at `in` (a package installed it there, or the
// installed helper runs): then nothing is copied.
bool isInPlace(int in, const fs::path& source, const fs::path& target) {
    struct stat from {};
    if (fstat(in, &from) != 0 || !S_ISREG(from.st_mode))
        throw Failure{source.string() + " is not a regular file."};
    struct stat to {};
    return stat(target.c_str(), &to) == 0 && sameFile(to, from) && to.st_uid == 0 &&
           !(to.st_mode & (S_IWGRP | S_IWOTH));
}

// Stages a copy of the program open at `in` as `target`.
void stageProgram(Changes& changes, int in, const fs::path& source, const fs::path& target) {
    changes.stage(target, 0755, [&](int fd) {
        char buffer[1 << 16];
        for (off_t offset = 0;;) {
            ssize_t n = pread(in, buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Failure{"Cannot read " + source.string() + ": " + errnoText()};
            if (n == 0)
                break;
            writeAll(fd, buffer, static_cast<std::size_t>(n), target);
            offset += n;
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
// Which programs install-extension copied into place (one path a line), so that remove takes
// those and keeps the ones a package put there.
constexpr const char* recordPath = "/etc/tardigon/installed-programs";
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

// The files a daemon of the installed program can be running, by device and inode: the program
// itself, and the one it replaced, which a re-install keeps aside beside it (a hard link under a
// temporary name) until the install stands and which a run killed on its way leaves there. The
// text of /proc/PID/exe is no proof: it is a path in the process's own mount namespace, where
// another file can sit at the same path.
struct ProgramFiles {
    std::vector<std::pair<dev_t, ino_t>> files;
};

// The programs kept aside that this run removed (clearTemporaries): a daemon may still run one.
std::vector<std::pair<dev_t, ino_t>>& clearedProgramFiles() {
    static std::vector<std::pair<dev_t, ino_t>> cleared;
    return cleared;
}

ProgramFiles programFiles(const fs::path& program) {
    ProgramFiles found{clearedProgramFiles()};
    auto add = [&](const fs::path& path) {
        struct stat status {};
        if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0)
            found.files.emplace_back(status.st_dev, status.st_ino);
    };
    add(program);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(program.parent_path(), error))
        if (isTemporaryOf(entry.path().filename().string(), program))
            add(entry.path());
    return found;
}

bool runsProgram(pid_t pid, const ProgramFiles& program) {
    struct stat exe {};
    if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0)
        return false;
    return std::find(program.files.begin(), program.files.end(),
                     std::pair{exe.st_dev, exe.st_ino}) != program.files.end();
}

// True when process `pid` runs as root (real and effective uid 0, as this helper's namespace sees
// them): the daemon runs as root, so a user's own process that runs a program from that path (a
// copy of their own in a mount namespace, or the program refusing to start) is not it.
bool runsAsRoot(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream ids(line.substr(4));
        long real = -1, effective = -1;
        ids >> real >> effective;
        return real == 0 && effective == 0;
    }
    return false;
}

bool isInstalledDaemon(pid_t pid, const ProgramFiles& program) {
    return runsProgram(pid, program) && runsAsRoot(pid);
}

bool isInstalledDaemon(pid_t pid, const fs::path& program) {
    return isInstalledDaemon(pid, programFiles(program));
}

bool inThisNetworkNamespace(pid_t pid) {
    struct stat own {
    }, space{};
    if (stat("/proc/self/ns/net", &own) != 0)
        throw Failure{"Cannot inspect this program's network namespace: " + errnoText()};
    return stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &space) == 0 &&
           sameFile(space, own);
}

bool isDaemonHere(pid_t pid, const ProgramFiles& program) {
    return isInstalledDaemon(pid, program) && inThisNetworkNamespace(pid);
}

// The daemons of the installed program that run as root in this helper's network namespace: found
// in /proc by their program, not through the PID file, which a killed or failed install may not
// have written and which may name some other process by now. One daemon runs per machine, in the
// namespace where systemd, pkexec and sudo run the unit and this helper; it owns the interception
// there. A copy of the program running in another network namespace was started there by hand
// (a container, a test, another user's experiment) with a socket of its own; it is not the
// daemon this helper installed, and ending it would take away interception this helper never set
// up, so it is left alone.
std::vector<pid_t> installedDaemons(const ProgramFiles& program) {
    std::vector<pid_t> daemons;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc{} || end != name.data() + name.size() || pid == getpid())
            continue;
        if (isDaemonHere(pid, program))
            daemons.push_back(pid);
    }
    if (error)
        throw Failure{"Cannot list the running processes: " + error.message()};
    return daemons;
}

std::vector<pid_t> installedDaemons(const fs::path& program) {
    return installedDaemons(programFiles(program));
}

// Ends the process with SIGTERM (the daemon withdraws its interception and removes its socket),
// and with SIGKILL when it has not ended within the limit. Through a pidfd, checked (its program,
// root's uid, this namespace) once the pidfd holds it, so that the signals reach the process that
// was checked even if its PID is reused meanwhile. Without a pidfd (kernels before 5.3, or a
// filter refusing the call) the PID is checked again just before each signal, and the wait ends
// as soon as it names no daemon of the program, so that a PID another process took meanwhile is
// not signalled, least of all with SIGKILL ten seconds on.
void stopProcess(pid_t pid, const ProgramFiles& program) {
    static const bool withoutPidfd = numberFromEnvironment("TARDIGON_HELPER_NO_PIDFD", 0) != 0;
    pauseForTests("TARDIGON_HELPER_PAUSE_STOP");
    int pidfd = -1;
    if (withoutPidfd)
        errno = ENOSYS;
    else
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno == ESRCH)
        return;
    if (pidfd >= 0) {
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closer{pidfd};
        if (!isDaemonHere(pid, program))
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
        for (int stopSignal : {SIGTERM, SIGKILL}) {
            if (stopSignal != SIGTERM)
                pauseForTests("TARDIGON_HELPER_PAUSE_STOP");
            if (!isDaemonHere(pid, program) || kill(pid, stopSignal) != 0)
                return;
            auto until = std::chrono::steady_clock::now() + stopLimit;
            while (std::chrono::steady_clock::now() < until) {
                if (!isDaemonHere(pid, program)) // ended (a zombie has no program), or not it
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    throw Failure{"The extension daemon (process " + std::to_string(pid) + ") does not stop."};
}

// Stops every daemon of the installed program in this namespace. True when there was one.
bool stopInstalledDaemons(const ProgramFiles& program) {
    auto daemons = installedDaemons(program);
    for (pid_t pid : daemons)
        stopProcess(pid, program);
    return !daemons.empty();
}

bool stopInstalledDaemons(const fs::path& program) {
    return stopInstalledDaemons(programFiles(program));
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

// Every path this helper writes (under the install root): the folders its temporary files can
// be left in, if it is killed while writing.
std::vector<fs::path> writtenPaths(const Context& context) {
    std::vector<fs::path> paths{
        context.under(unitProgram()),
        context.under(tardigon::installed::helperProgram),
        context.under("/etc/systemd/system") / tardigon::installed::unitName,
        context.under("/usr/share/polkit-1/actions") / tardigon::installed::policyName,
        context.under(recordPath),
        context.under(runtimeFolder) / pidFileName,
        context.under(runtimeFolder) / logFileName,
        context.under("/usr/local/bin/tardigon")};
    if (auto environment = unitSetting("EnvironmentFile"))
        paths.push_back(context.under(*environment));
    return paths;
}

// Removes the temporary files an earlier run left when it was killed: regular files named as
// this helper names them beside the files it writes, in folders only root can change. The paths
// removed come back; a program kept aside among them is remembered, as a daemon may run it.
std::vector<fs::path> clearTemporaries(const Context& context) {
    const auto paths = writtenPaths(context);
    const fs::path program = context.under(unitProgram());
    std::vector<fs::path> folders, cleared;
    for (const auto& path : paths)
        if (std::find(folders.begin(), folders.end(), path.parent_path()) == folders.end())
            folders.push_back(path.parent_path());
    for (const auto& folder : folders) {
        try {
            if (!onlyRootChanges(context, folder))
                continue;
        } catch (const Failure&) {
            continue; // not this helper's to clear; whatever writes there says why
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            struct stat status {};
            if (!std::any_of(paths.begin(), paths.end(),
                             [&](const fs::path& path) {
                                 return path.parent_path() == folder && isTemporaryOf(name, path);
                             }) ||
                lstat(entry.path().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                continue;
            if (folder == program.parent_path() && isTemporaryOf(name, program) &&
                status.st_uid == 0)
                clearedProgramFiles().emplace_back(status.st_dev, status.st_ino);
            if (unlink(entry.path().c_str()) == 0)
                cleared.push_back(entry.path());
        }
    }
    return cleared;
}

// The programs the record says install-extension copied, or none when there is no record (an
// install made before the record was kept).
std::optional<std::vector<std::string>> recordedPrograms(const Context& context) {
    const fs::path record = context.under(recordPath);
    if (!removable(context, record))
        return std::nullopt;
    std::ifstream in(record);
    std::vector<std::string> programs;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            programs.push_back(line);
    return programs;
}

bool names(const std::optional<std::vector<std::string>>& record, const fs::path& program) {
    return record && std::find(record->begin(), record->end(), program.string()) != record->end();
}

// Stages the record naming `programs`, one a line.
void stageRecord(Changes& changes, const Context& context,
                 const std::vector<std::string>& programs) {
    std::string text;
    for (const auto& program : programs)
        text += program + "\n";
    changes.stage(context.under(recordPath), 0600,
                  [&](int fd) { writeAll(fd, text.data(), text.size(), recordPath); });
}

// The daemon that sits beside this program: where a package installed both into the place the
// unit runs it from, install-extension copied nothing, and removing it would break the package.
// Only for an install without a record.
bool isShippedDaemon(const fs::path& path) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    struct stat shipped {
    }, installed{};
    return !error && stat((self.parent_path() / daemonName).c_str(), &shipped) == 0 &&
           lstat(path.c_str(), &installed) == 0 && sameFile(shipped, installed);
}

// The programs an install made before the record was kept left in place: the daemon, unless it
// is the one a package put beside this helper, and the installed helper beside it then too.
std::vector<std::string> foundInPlace(const Context& context) {
    const fs::path program = unitProgram();
    const fs::path helper = tardigon::installed::helperProgram;
    struct stat status {};
    std::vector<std::string> found;
    if (lstat(context.under(program).c_str(), &status) != 0 ||
        isShippedDaemon(context.under(program)))
        return found;
    found.push_back(program.string());
    if (lstat(context.under(helper).c_str(), &status) == 0)
        found.push_back(helper.string());
    return found;
}

// The links that enable the unit (or an instance of a template unit) and point at the unit
// file install-extension wrote: those `systemctl enable` made for it.
std::vector<fs::path> enablingLinks(const Context& context) {
    const std::string unit = tardigon::installed::unitName;
    const fs::path units = context.under("/etc/systemd/system");
    const bool isTemplate = unit.find("@.") != std::string::npos;
    const std::string prefix = isTemplate ? unit.substr(0, unit.find("@.") + 1) : unit;
    const fs::path unitFile = fs::path("/etc/systemd/system") / unit;
    std::vector<fs::path> links;
    std::error_code error;
    for (const auto& wants : fs::directory_iterator(units, error)) {
        if (wants.path().extension() != ".wants" || !wants.is_directory(error) ||
            wants.is_symlink(error))
            continue;
        for (const auto& link : fs::directory_iterator(wants.path(), error)) {
            const std::string name = link.path().filename().string();
            if (!(isTemplate ? name.starts_with(prefix) && name != unit : name == unit))
                continue;
            std::error_code unreadable;
            fs::path target = fs::read_symlink(link.path(), unreadable);
            if (!unreadable && (target == unitFile || target == context.under(unitFile)))
                links.push_back(link.path());
        }
    }
    return links;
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

// The process that listens on `socketPath` (SO_PEERCRED names it), if one accepts there.
std::optional<pid_t> answeringProcess(const fs::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof address.sun_path)
        return std::nullopt;
    std::strcpy(address.sun_path, socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    ucred peer{};
    socklen_t length = sizeof peer;
    bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    close(fd);
    return answers ? std::optional<pid_t>(peer.pid) : std::nullopt;
}

// True when the server listening on `socketPath` is process `pid`, not some other daemon still
// answering there.
bool answersFrom(const fs::path& socketPath, pid_t pid) {
    return answeringProcess(socketPath) == pid;
}

// Under systemd: returns once the unit's daemon (root's process of the installed program, not
// another daemon answering there) answers on its control socket; otherwise fails with the unit's
// last log lines, as the start without systemd fails with the daemon's.
void waitForUnitDaemon(const Context& context, const std::string& unit, const fs::path& program) {
    const fs::path socket = daemonCommand(context).controlSocket;
    const auto until = std::chrono::steady_clock::now() + answerLimit;
    for (;;) {
        if (auto peer = answeringProcess(socket); peer && isInstalledDaemon(*peer, program))
            return;
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string text = "The extension daemon of " + unit + " did not answer on " + socket.string() +
                       " within 10 seconds.";
    auto journal =
        ProcessRunner::run({"journalctl", "-u", unit, "-n", "20", "--no-pager", "-o", "cat"}, {},
                           std::chrono::seconds(10));
    std::string lines = journal.succeeded() ? journal.standardOutput : "";
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == ' '))
        lines.pop_back();
    if (!lines.empty())
        text += " It wrote:\n" + lines;
    throw Failure{text};
}

// Room for any PID, so that writing the real one after the start needs no new space.
constexpr std::string_view pidPlaceholder = "          \n";

// Ends a daemon this install started and that is still there.
void endStarted(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// Without systemd: starts the daemon in a session of its own, its input from /dev/null and its
// output to the runtime folder's log, with no other descriptor of this process and a clean
// environment, as systemd would start it. The log and the PID file are in place already (the
// PID file holding room for the PID). Returns once its control socket answers; a daemon that
// does not is ended before the failure is told.
void startDaemon(const Context& context, const DaemonCommand& command) {
    const fs::path runtime = context.under(runtimeFolder);
    const fs::path logPath = runtime / logFileName;
    const fs::path pidPath = runtime / pidFileName;
    int log = open(logPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (log < 0)
        throw Failure{"Cannot write " + logPath.string() + ": " + errnoText()};
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pidFile = open(pidPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (null < 0 || pidFile < 0) {
        std::string why = errnoText();
        close(log);
        close(null);
        close(pidFile);
        throw Failure{"Cannot start the extension daemon: " + why};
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
    if (pid < 0) {
        close(pidFile);
        throw Failure{"Cannot start the extension daemon: " +
                      std::string(std::strerror(forkError))};
    }
    try {
        const std::string pidText = std::to_string(pid) + "\n";
        bool written = pwrite(pidFile, pidText.data(), pidText.size(), 0) ==
                           static_cast<ssize_t>(pidText.size()) &&
                       ftruncate(pidFile, static_cast<off_t>(pidText.size())) == 0 &&
                       fsync(pidFile) == 0;
        std::string why = errnoText();
        close(pidFile);
        if (!written)
            throw Failure{"Cannot write " + pidPath.string() + ": " + why};

        auto until = std::chrono::steady_clock::now() + answerLimit;
        for (;;) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                throw Failure{"The extension daemon ended at once (" + exitText(status) + ")." +
                              logTail(logPath)};
            if (answersFrom(command.controlSocket, pid))
                return;
            if (std::chrono::steady_clock::now() >= until)
                throw Failure{"The extension daemon did not answer on " +
                              command.controlSocket.string() +
                              " within 10 seconds and was stopped." + logTail(logPath)};
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
        endStarted(pid);
        throw;
    }
}

// The user the installed environment file names, if any.
std::optional<uid_t> servedUser(const Context& context) {
    auto environment = unitSetting("EnvironmentFile");
    if (!environment || !removable(context, context.under(*environment)))
        return std::nullopt;
    std::ifstream in(context.under(*environment));
    std::string line;
    std::getline(in, line);
    constexpr std::string_view key = "TARDIGON_ALLOW_UID=";
    return line.starts_with(key) ? userID(std::string_view(line).substr(key.size())) : std::nullopt;
}

// Tells systemd to forget what a failed install told it, as far as it can; the files are back
// as they were by then.
void attemptSystemctl(const std::vector<std::string>& arguments) {
    try {
        run(arguments);
    } catch (const Failure&) {
    }
}

void undoWithSystemd(const std::string& unit, bool wasEnabled, bool wasRunning) {
    const auto attempt = attemptSystemctl;
    attempt({"systemctl", "daemon-reload"});
    if (!wasEnabled)
        attempt({"systemctl", "disable", unit});
    if (wasRunning)
        attempt({"systemctl", "restart", unit});
}

int installExtension(const Context& context) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw Failure{"Cannot find this program's folder: " + error.message()};
    const fs::path source = self.parent_path() / daemonName;
    const fs::path program = unitProgram();
    const fs::path helper = tardigon::installed::helperProgram;
    const std::string uid = std::to_string(context.uid);
    clearTemporaries(context);

    // Every file is written beside its place first; only once all of them are whole do they
    // replace what was there, and only then does a running daemon stop, so that a full or
    // read-only folder leaves the working install as it was.
    Changes changes(context);
    int daemonIn = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (daemonIn < 0)
        throw Failure{"Cannot open the extension daemon " + source.string() + ": " + errnoText()};
    int helperIn = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (helperIn < 0) {
        close(daemonIn);
        throw Failure{"Cannot read this program: " + errnoText()};
    }
    struct Closer {
        int a, b;
        ~Closer() {
            close(a);
            close(b);
        }
    } closer{daemonIn, helperIn};
    // A program already in place as the very file that would be copied is a package's, unless
    // an earlier install copied it there (the installed helper installing again): the record
    // keeps naming what earlier runs put in place.
    const auto record = recordedPrograms(context);
    std::vector<std::string> named = record.value_or(std::vector<std::string>{});
    std::vector<std::tuple<int, fs::path, fs::path>> copies;
    for (auto [in, from, to] : {std::tuple{daemonIn, source, program}, {helperIn, self, helper}}) {
        if (isInPlace(in, from, context.under(to)))
            continue;
        copies.emplace_back(in, from, to);
        if (std::find(named.begin(), named.end(), to.string()) == named.end())
            named.push_back(to.string());
    }
    // The record goes in place before any program it names (files go in place in the order
    // staged), so that a run killed on the way leaves no program that remove would not take.
    if (!named.empty() && (!record || named != *record))
        stageRecord(changes, context, named);
    for (const auto& [in, from, to] : copies)
        stageProgram(changes, in, from, context.under(to));
    std::string unit = tardigon::installed::unitName;
    changes.stageText(context.under("/etc/systemd/system") / unit, tardigon::installed::unitText);
    if (auto at = unit.find("@."); at != std::string::npos) // a template: one instance per user
        unit.insert(at + 1, uid);
    if (auto environment = unitSetting("EnvironmentFile"))
        changes.stageText(context.under(*environment), "TARDIGON_ALLOW_UID=" + uid + "\n");
    changes.stageText(context.under("/usr/share/polkit-1/actions") /
                          tardigon::installed::policyName,
                      tardigon::installed::policyText);
    const bool systemd = hasSystemd(context);
    if (!systemd) {
        const fs::path runtime = context.under(runtimeFolder);
        changes.stage(runtime / logFileName, 0600, [](int) {});
        changes.stageText(runtime / pidFileName, pidPlaceholder);
    }
    const bool wasRunning = !installedDaemons(context.under(program)).empty();
    const std::optional<uid_t> previousUser = servedUser(context);
    const bool wasEnabled = !enablingLinks(context).empty();
    pauseForTests();
    changes.commit();

    if (systemd) {
        try {
            run({"systemctl", "daemon-reload"});
            run({"systemctl", "enable", unit});
            // A daemon of the program that systemd did not start holds the socket the unit's
            // daemon needs.
            stopInstalledDaemons(context.under(program));
            // A restart, not a start: a daemon running for another user must take the new one.
            run({"systemctl", "restart", unit});
            waitForUnitDaemon(context, unit, context.under(program));
        } catch (const Failure&) {
            // A unit whose daemon keeps ending is restarted by systemd until it is stopped.
            if (!wasRunning)
                attemptSystemctl({"systemctl", "stop", unit});
            changes.undo();
            undoWithSystemd(unit, wasEnabled, wasRunning);
            throw;
        }
        changes.keep();
        std::cout << "The extension daemon runs for uid " << uid << ", started by systemd (" << unit
                  << "), which starts it again when the machine restarts.\n";
        return 0;
    }
    // A daemon of the installed program runs for the user it was started for, or holds the
    // socket: it goes first, so the new one can take the socket.
    const bool stopped = stopInstalledDaemons(context.under(program));
    try {
        startDaemon(context, daemonCommand(context));
    } catch (const Failure&) {
        changes.undo();
        // The files are back as they were: so is the daemon that ran from them.
        if (stopped && previousUser) {
            Context previous = context;
            previous.uid = *previousUser;
            try {
                startDaemon(previous, daemonCommand(previous));
            } catch (const Failure&) {
            }
        }
        throw;
    }
    changes.keep();
    std::cout << "The extension daemon runs for uid " << uid
              << ". Without systemd it does not start again when the machine restarts: run "
                 "install-extension again then.\n";
    return 0;
}

// Where install-tool puts the shell tool; remove takes it when the record names it.
constexpr const char* toolPath = "/usr/local/bin/tardigon";

// Refuses a file or folder that the kernel keeps from changing (chattr +i or +a): found only
// half way, it would stop a removal that had already changed other files. `removing`: what
// cannot go when `path` is the folder that holds it.
void checkChangeable(const fs::path& path, const fs::path& removing = {}) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return; // a link or nothing: the other checks tell
    int flags = 0;
    const bool fixed =
        ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
    close(fd);
    if (fixed && !removing.empty())
        throw Failure{"Cannot remove " + removing.string() + ": the folder " + path.string() +
                      " that holds it is marked immutable or append-only (lsattr -d shows it, "
                      "chattr -i -a clears it). Nothing was changed."};
    if (fixed)
        throw Failure{"Cannot remove " + path.string() +
                      ": it is marked immutable or append-only (lsattr shows it, chattr -i -a "
                      "clears it). Nothing was changed."};
}

// True when `socket` is a socket file that nobody listens on.
bool isStaleSocket(const fs::path& socket) {
    struct stat status {};
    if (lstat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.string().size() >= sizeof address.sun_path)
        return false;
    std::strcpy(address.sun_path, socket.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    // A full backlog (EAGAIN) is a live server too.
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         errno == ECONNREFUSED;
    close(fd);
    return refused;
}

// The control socket and its lock file that a daemon ended without its stop (SIGKILL) left, once
// no daemon holds the lock; a daemon that runs keeps both, whatever program it runs. The paths
// removed come back.
std::vector<fs::path> clearStaleSocket(const fs::path& socket) {
    std::vector<fs::path> cleared;
    const fs::path lockPath = socket.string() + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT)
        return cleared;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd); // a daemon holds it
        return cleared;
    }
    if (isStaleSocket(socket) && unlink(socket.c_str()) == 0) {
        cleared.push_back(socket);
        changed();
    }
    if (fd >= 0) {
        struct stat held {
        }, named{};
        // Removed while held, as the daemon removes it, and only the file this run locked.
        if (fstat(fd, &held) == 0 && lstat(lockPath.c_str(), &named) == 0 &&
            sameFile(held, named) && S_ISREG(named.st_mode) && unlink(lockPath.c_str()) == 0) {
            cleared.push_back(lockPath);
            changed();
        }
        close(fd);
    }
    return cleared;
}

int removeExtension(const Context& context) {
    const fs::path program = unitProgram();
    const fs::path helper = tardigon::installed::helperProgram;
    const std::string unit = tardigon::installed::unitName;
    const fs::path unitFile = context.under("/etc/systemd/system") / unit;
    const auto environment = unitSetting("EnvironmentFile");
    const fs::path runtime = context.under(runtimeFolder);
    const fs::path recordFile = context.under(recordPath);
    const fs::path tool = context.under(toolPath);

    // Every path is checked before anything changes: a link, a folder that cannot change or a
    // file the kernel keeps stops the removal with everything still in place.
    const auto record = recordedPrograms(context);
    // The programs install-extension copied; without a record (an older install), those found
    // in place.
    const std::optional<std::vector<std::string>> programs =
        record ? record : foundInPlace(context);
    const auto links = enablingLinks(context);
    const bool unitThere = removable(context, unitFile);
    // The order of removal: what starts the daemon first, then its settings, the programs the
    // record names, and the record last, so that a run killed at any point leaves the record
    // for the next run to finish with.
    std::vector<fs::path> present(links.begin(), links.end());
    std::vector<fs::path> settings;
    if (environment)
        settings.push_back(context.under(*environment));
    settings.push_back(context.under("/usr/share/polkit-1/actions") /
                       tardigon::installed::policyName);
    std::vector<fs::path> files{unitFile};
    files.insert(files.end(), settings.begin(), settings.end());
    files.insert(files.end(), {runtime / pidFileName, runtime / logFileName});
    if (names(programs, program))
        files.push_back(context.under(program));
    if (names(programs, helper))
        files.push_back(context.under(helper));
    for (const auto& file : files)
        if (removable(context, file))
            present.push_back(file);
    // The shell tool, when install-tool put it there; anything else at its path is not this
    // helper's. In a folder that others than root can change, whatever is at its path now may be
    // theirs: it stays, and the rest goes.
    bool toolThere = false, toolKept = false;
    if (names(programs, toolPath)) {
        struct stat status {};
        bool ownFolder = false;
        try {
            ownFolder = onlyRootChanges(context, tool.parent_path());
        } catch (const Failure&) {
            toolKept = lstat(tool.c_str(), &status) == 0;
        }
        toolThere = ownFolder && lstat(tool.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                    status.st_uid == 0;
        if (toolThere)
            present.push_back(tool);
    }
    if (removable(context, recordFile))
        present.push_back(recordFile);
    for (const auto& file : present) {
        checkChangeable(file.parent_path(), file);
        checkChangeable(file);
        if (access(file.parent_path().c_str(), W_OK) != 0)
            throw Failure{"Cannot remove " + file.string() + ": " + errnoText()};
    }
    // The folders of this application's own that install-extension made, once emptied; rmdir
    // neither follows a link nor removes a folder that holds anything else.
    std::vector<fs::path> folders{context.under(program).parent_path(),
                                  context.under(helper).parent_path(), runtime,
                                  recordFile.parent_path()};
    if (environment)
        folders.push_back(context.under(*environment).parent_path());
    std::vector<fs::path> ownFolders;
    for (const auto& folder : folders)
        if (folder.filename() == "tardigon" && onlyRootChanges(context, folder) &&
            std::find(ownFolders.begin(), ownFolders.end(), folder) == ownFolders.end())
            ownFolders.push_back(folder);
    // Removing a folder changes the one that holds it (etc, usr/libexec, run).
    for (const auto& folder : ownFolders) {
        checkChangeable(folder);
        checkChangeable(folder.parent_path(), folder);
        if (access(folder.parent_path().c_str(), W_OK) != 0)
            throw Failure{"Cannot remove " + folder.string() + ": " + errnoText()};
    }
    const bool daemonRuns = !installedDaemons(context.under(program)).empty();

    pauseForTests();
    std::vector<fs::path> cleared = clearTemporaries(context);
    // Taken before the program goes: a daemon still runs it once it is removed.
    const ProgramFiles daemonFiles = programFiles(context.under(program));
    const bool systemd = hasSystemd(context);
    // Without the unit file systemctl disable fails; its links go below as files.
    if (systemd && unitThere) {
        std::vector<std::string> units{unit};
        if (unit.find("@.") != std::string::npos) {
            units.clear();
            for (const auto& link : links)
                units.push_back(link.filename().string());
        }
        if (!units.empty()) {
            units.insert(units.begin(), {"systemctl", "disable", "--now"});
            run(units);
        }
    }
    // Whatever systemd did not stop (or where it runs no more): every daemon of the installed
    // program, however it was started.
    stopInstalledDaemons(daemonFiles);
    for (const auto& file : present) {
        removeFile(file);
        changed();
    }
    if (systemd && !present.empty())
        run({"systemctl", "daemon-reload"});
    if (!installedDaemons(daemonFiles).empty())
        throw Failure{"A daemon of " + program.string() + " still runs."};
    for (auto& path : clearStaleSocket(daemonCommand(context).controlSocket))
        cleared.push_back(std::move(path));
    for (const auto& folder : ownFolders)
        if (rmdir(folder.c_str()) == 0) {
            cleared.push_back(folder);
            changed();
        }

    const std::string toolStays =
        toolKept
            ? " The command-line tool " + tool.string() + " stays: " + tool.parent_path().string() +
                  " (or a folder above it) is not a folder that only root can change, so "
                  "this helper leaves what is there alone. Check it and remove it yourself: "
                  "sudo rm " +
                  tool.string()
            : "";
    if (present.empty() && !daemonRuns) {
        if (cleared.empty()) {
            std::cout << "Nothing of the extension is installed.\n";
        } else {
            std::cout << "Nothing of the extension was installed. Removed what a stopped daemon "
                         "or an interrupted run left:";
            for (const auto& path : cleared)
                std::cout << " " << path.string();
            std::cout << "\n";
        }
        return 0;
    }
    // Told as what went: a whole install by what it was, anything less path by path, and never a
    // program that stays.
    auto removed = [&](const fs::path& path) {
        return std::find(present.begin(), present.end(), path) != present.end();
    };
    const bool programRemoved = removed(context.under(program));
    struct stat status {};
    const bool programKept = !programRemoved && lstat(context.under(program).c_str(), &status) == 0;
    const bool helperRemoved = removed(context.under(helper));
    const std::string configurationStays = " The saved configuration in /var/lib/tardigon stays.";
    if ((unitThere || !links.empty()) && std::all_of(settings.begin(), settings.end(), removed) &&
        (programRemoved || programKept)) {
        if (programRemoved)
            std::cout << "Removed the extension daemon, its unit and its settings.";
        else
            std::cout << "Removed the extension's unit and its settings"
                      << (daemonRuns ? " and stopped its daemon" : "") << ". Its program "
                      << context.under(program).string()
                      << " stays: this helper did not copy it there.";
        std::cout << configurationStays;
        if (toolThere)
            std::cout << " The command-line tool " << toolPath << " was removed too.";
        if (helperRemoved)
            std::cout << " So was the installed remover, " << helper.string()
                      << ": running it again says \"No such file or directory\", as expected.";
    } else if (!daemonRuns && (toolThere || toolKept) &&
               programs == std::vector<std::string>{toolPath} &&
               std::all_of(present.begin(), present.end(),
                           [&](const auto& path) { return path == tool || path == recordFile; })) {
        // What install-tool alone installs.
        if (toolThere)
            std::cout << "Removed the command-line tool " << toolPath
                      << "; nothing else of the extension was installed.";
        else
            std::cout << "Nothing of the extension was installed but the command-line tool.";
    } else {
        std::cout << "Finished what an interrupted install or removal left:";
        if (daemonRuns)
            std::cout << " stopped the extension daemon that still ran"
                      << (present.empty() && cleared.empty() ? "" : " and");
        if (!present.empty() || !cleared.empty())
            std::cout << " removed";
        for (const auto& path : present)
            std::cout << " " << path.string();
        for (const auto& path : cleared)
            std::cout << " " << path.string();
        std::cout << "." << configurationStays;
        if (helperRemoved)
            std::cout << " Running the installed remover " << helper.string()
                      << " again says \"No such file or directory\", as expected.";
    }
    std::cout << toolStays << "\n";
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
    // Named in the record before it is in place, so that remove-extension takes it too.
    Changes changes(context);
    const auto record = recordedPrograms(context);
    if (!names(record, toolPath)) {
        // A record started where none was names the programs of an older install too, which
        // remove would otherwise keep once a record names only the tool.
        std::vector<std::string> named = record ? *record : foundInPlace(context);
        named.push_back(toolPath);
        stageRecord(changes, context, named);
    }
    changes.stage(context.under(toolPath), 0755,
                  [&](int fd) { writeAll(fd, script.data(), script.size(), "tardigon"); });
    pauseForTests();
    changes.commit();
    changes.keep();
    return 0;
}

// One helper run at a time: two runs would clear each other's staged files and stop each other's
// daemons. An flock, so a killed run lets go; the file goes before the lock is let go, and a run
// that locked a file no longer at the path tries the path again.
class RunLock {
public:
    explicit RunLock(const Context& context) : folders_(context) {
        const fs::path folder = context.under("/run");
        folders_.makeDirectories(folder);
        path_ = folder / "tardigon-helper.lock";
        const long seconds = numberFromEnvironment("TARDIGON_HELPER_LOCK_WAIT", 30);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        bool told = false;
        for (;;) {
            fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0)
                throw Failure{"Cannot open " + path_.string() + ": " + errnoText()};
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                struct stat held {
                }, named{};
                if (fstat(fd_, &held) == 0 && lstat(path_.c_str(), &named) == 0 &&
                    sameFile(held, named))
                    return;
            } else if (errno != EWOULDBLOCK) {
                throw Failure{"Cannot lock " + path_.string() + ": " + errnoText()};
            }
            close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() >= until)
                throw Failure{"Another run of tardigon-privileged-helper has not finished within " +
                              std::to_string(seconds) +
                              " seconds, so this one changed nothing. Run it again once the "
                              "other has finished."};
            if (!told)
                std::cerr << "Waiting for another run of tardigon-privileged-helper to finish…\n";
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~RunLock() {
        if (fd_ < 0)
            return;
        unlink(path_.c_str());
        close(fd_);
    }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    Changes folders_; // the folders made for the lock file, removed again when empty
    fs::path path_;
    int fd_ = -1;
};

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
    std::optional<std::string> root, user;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if ((a == "--root" && i + 1 < arguments.size()) || a.starts_with("--root=")) {
            if (root)
                return usage();
            root = a == "--root" ? arguments[++i] : a.substr(7);
            context.root = *root;
            if (!context.root.is_absolute())
                return usage();
        } else if (((a == "--user" && i + 1 < arguments.size()) || a.starts_with("--user=")) &&
                   verb) {
            if (user) // a second user would silently win over the first
                return usage();
            user = a == "--user" ? arguments[++i] : a.substr(7);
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
        RunLock lock(context);
        return verb->perform(context);
    } catch (const Failure& failure) {
        std::cerr << failure.text << "\n";
        return failure.status;
    }
}
