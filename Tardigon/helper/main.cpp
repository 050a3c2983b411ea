// tardigon-privileged-helper: the one program of the application that runs as root, started
// through pkexec (whose password prompt is the user's approval). Each verb is one task:
//   install-extension   copies the extension daemon that sits beside this program to a
//                       root-owned place, installs its systemd unit and the polkit action, and
//                       enables and starts the unit for the user pkexec names.
//   install-tool        installs the shell tool read from standard input (at most 64 KiB) as
//                       /usr/local/bin/tardigon, root-owned, mode 0755.
// The user comes from PKEXEC_UID, or from SUDO_UID when a person runs it by hand through sudo,
// never from the arguments. --root DIR installs under DIR
// (for tests); systemctl is then called only when DIR/run/systemd/system exists.
// Exit statuses: 0 done, 1 failed, 3 installed but systemd is not there to start it, 64 usage.
// pkexec keeps 126 and 127 for itself.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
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
    uid_t uid;
    fs::path under(const fs::path& absolute) const {
        return root.empty() ? absolute : root / absolute.relative_path();
    }
};

std::string errnoText() {
    return std::strerror(errno);
}

// Makes `directory` and its missing parents (root-owned, 0755), then insists that no one but
// root can change any folder from the install root down to it: otherwise a user could swap the
// file the service runs.
void makeRootOwnedDirectories(const Context& context, const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error)
        throw Failure{"Cannot create " + directory.string() + ": " + error.message()};
    fs::path top = context.root.empty() ? fs::path("/") : context.root;
    fs::path relative = directory.lexically_relative(top);
    fs::path current = top;
    std::vector<fs::path> chain{top};
    for (const auto& part : relative)
        if (!part.empty() && part != ".")
            chain.push_back(current /= part);
    for (const auto& folder : chain) {
        struct stat status {};
        if (lstat(folder.c_str(), &status) != 0)
            throw Failure{"Cannot inspect " + folder.string() + ": " + errnoText()};
        if (!S_ISDIR(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)))
            throw Failure{"Refusing to install into " + directory.string() + ": " +
                          folder.string() + " is not a folder that only root can change."};
    }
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

int installExtension(const Context& context) {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        throw Failure{"Cannot find this program's folder: " + error.message()};
    fs::path source = self.parent_path() / daemonName;

    auto execStart = unitSetting("ExecStart");
    std::string program = execStart ? execStart->substr(0, execStart->find(' ')) : "";
    if (program.empty() || program[0] != '/')
        throw Failure{"The unit file names no absolute program to run."};
    const std::string uid = std::to_string(context.uid);

    installProgram(context, source, context.under(program));
    std::string unit = tardigon::installed::unitName;
    if (auto at = unit.find("@."); at != std::string::npos) { // a template: one instance per user
        installText(context, context.under("/etc/systemd/system") / unit,
                    tardigon::installed::unitText);
        unit.insert(at + 1, uid);
    } else {
        installText(context, context.under("/etc/systemd/system") / unit,
                    tardigon::installed::unitText);
    }
    if (auto environment = unitSetting("EnvironmentFile"))
        installText(context, context.under(*environment), "TARDIGON_ALLOW_UID=" + uid + "\n");
    installText(context,
                context.under("/usr/share/polkit-1/actions") / tardigon::installed::policyName,
                tardigon::installed::policyText);

    if (!fs::is_directory(context.under("/run/systemd/system"), error))
        throw Failure{
            "The extension was installed, but systemd is not running here to start it. Start it as "
            "root yourself: " +
                program + " --allow-uid " + uid,
            3};
    run({"systemctl", "daemon-reload"});
    run({"systemctl", "enable", "--now", unit});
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
    {"install-tool", installTool},
};

int usage() {
    std::cerr
        << "usage: tardigon-privileged-helper [--root DIR] VERB   (run through pkexec)\n  verbs:";
    for (const auto& verb : verbs)
        std::cerr << " " << verb.name;
    std::cerr << "\n";
    return 64;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    Context context{};
    const Verb* verb = nullptr;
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
    if (!verb)
        return usage();

    // Both are set by the program that made this one root; only root could have set them.
    const char* pkexecUid = std::getenv("PKEXEC_UID");
    if (!pkexecUid)
        pkexecUid = std::getenv("SUDO_UID");
    unsigned long uid = 0;
    std::string_view text = pkexecUid ? pkexecUid : "";
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
        uid > 0xFFFFFFFEul) {
        std::cerr
            << "tardigon-privileged-helper must be started through pkexec or sudo, which name "
               "the user.\n";
        return 1;
    }
    context.uid = static_cast<uid_t>(uid);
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
