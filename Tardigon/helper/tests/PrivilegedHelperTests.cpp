// The real helper, installing under --root, with a fake systemctl on PATH that logs its calls.

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ProcessRunner.h"
#include "test-support/extension/DaemonProgram.h"

using namespace tardigon;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A network namespace of the test's own: the daemon's interception stays in there.
struct Namespace {
    std::string name;
    std::string problem;
    explicit Namespace(const std::string& tag = "")
        : name("th" + std::to_string(getpid() % 100000) + tag) {
        auto made = ProcessRunner::run({"ip", "netns", "add", name});
        if (!made.succeeded())
            problem = made.standardError.empty() ? "ip netns add failed" : made.standardError;
    }
    ~Namespace() { ProcessRunner::run({"ip", "netns", "del", name}); }
};

constexpr const char* daemonPlace = "usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension";

// Clears the immutable and append-only flags a test set, so that the tree can be removed.
void clearFlags(const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
}

struct PrivilegedHelperTest : ::testing::Test {
    fs::path dir, root, bin;
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Where the helper runs: the unit's daemon that the systemctl stand-in starts runs there too.
    std::optional<Namespace> space;

    // The systemctl stand-in logs its calls; like systemd it starts the unit's daemon (as the
    // unit names it, under the install root) on restart and stops it on stop and disable --now,
    // logging what the daemon writes where journalctl reads it.
    std::string systemctlText(const std::string& before = "") const {
        std::string text = R"sh(#!/bin/sh
echo "$*" >> '@DIR@/systemctl.log'
@BEFORE@
stop() {
  [ -s '@DIR@/unit.pid' ] || return 0
  p=$(cat '@DIR@/unit.pid'); rm -f '@DIR@/unit.pid'
  # Only the unit's daemon, never a process that took its number since it ended.
  case "$(readlink /proc/$p/exe)" in '@PROGRAM@'*) ;; *) return 0 ;; esac
  kill $p
  while [ -e /proc/$p ] && ! grep -q ') Z' /proc/$p/stat 2>/dev/null; do sleep 0.05; done
}
case "$1 $2" in
'restart '*) stop; mkdir -p '@ROOT@/run/tardigon'; . '@ROOT@/etc/tardigon/extension.conf'
  '@PROGRAM@' --allow-uid "$TARDIGON_ALLOW_UID" --state-dir '@ROOT@/var/lib/tardigon' \
    --control-socket '@ROOT@/run/tardigon/control.sock' </dev/null >>'@DIR@/unit.log' 2>&1 &
  echo $! > '@DIR@/unit.pid' ;;
'stop '*|'disable --now') stop ;;
esac
exit 0
)sh";
        for (auto [name, value] : {std::pair<std::string, std::string>{"@BEFORE@", before},
                                   {"@PROGRAM@", (root / daemonPlace).string()},
                                   {"@ROOT@", root.string()},
                                   {"@DIR@", dir.string()}})
            for (auto at = text.find(name); at != std::string::npos;
                 at = text.find(name, at + value.size()))
                text.replace(at, name.size(), value);
        return text;
    }
    void writeSystemctl(const std::string& text) {
        std::ofstream(bin / "systemctl", std::ios::trunc) << text;
        chmod((bin / "systemctl").c_str(), 0755);
    }

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the helper installs root-owned files: run as root";
        space.emplace("f");
        if (!space->problem.empty())
            GTEST_SKIP() << "cannot make a network namespace here: " << space->problem;
        std::string pattern = (fs::temp_directory_path() / "tardigon-helper-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        chmod(dir.c_str(), 0755);
        root = dir / "root";
        bin = dir / "bin";
        fs::create_directories(bin);
        writeSystemctl(systemctlText());
        std::ofstream(bin / "journalctl")
            << "#!/bin/sh\ncat '" << (dir / "unit.log").string() << "'\n";
        chmod((bin / "journalctl").c_str(), 0755);
        setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);
        unsetenv("SUDO_UID"); // a test run through sudo must not name a user by accident
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        unsetenv("PKEXEC_UID");
        unsetenv("SUDO_UID");
        if (dir.empty())
            return;
        // Any daemon a failed assertion left: those running a program under the test's folder.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            auto exe = fs::read_symlink(entry.path() / "exe", error).string();
            if (!error && exe.starts_with(dir.string() + "/"))
                kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
            ProcessRunner::run({"umount", "-l", mount->string()});
        for (const auto& entry : fs::recursive_directory_iterator(dir, error))
            clearFlags(entry.path());
        fs::remove_all(dir);
    }

    ProcessResult helper(std::vector<std::string> arguments, std::string program = HELPER_PATH) {
        return helperIn(space->name, std::move(arguments), std::move(program));
    }
    // The helper run in network namespace `space`, as a person runs it there.
    ProcessResult helperIn(const std::string& space, std::vector<std::string> arguments,
                           std::string program = HELPER_PATH) {
        arguments.insert(arguments.begin(), {"ip", "netns", "exec", space, program});
        return ProcessRunner::run(arguments, {}, std::chrono::seconds(60));
    }

    std::vector<fs::path> mounts;
    // Makes `folder` read-only (a read-only bind mount of itself) until the test ends.
    bool makeReadOnly(const fs::path& folder) {
        if (!ProcessRunner::run({"mount", "--bind", folder.string(), folder.string()}).succeeded())
            return false;
        mounts.push_back(folder);
        return ProcessRunner::run({"mount", "-o", "remount,bind,ro", folder.string()}).succeeded();
    }
    void unmount() {
        ASSERT_TRUE(ProcessRunner::run({"umount", mounts.back().string()}).succeeded());
        mounts.pop_back();
    }
};

// Every path under `root` with its type, mode and owner, one per line, sorted.
std::string listing(const fs::path& root) {
    std::set<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        lstat(entry.path().c_str(), &status);
        std::ostringstream line;
        line << entry.path().lexically_relative(root).string() << " " << std::oct << status.st_mode
             << std::dec << " " << status.st_uid;
        lines.insert(line.str());
    }
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// `text`, a listing, without the line of the helper's lock file, which a killed run leaves.
std::string withoutLock(std::string text) {
    if (auto lock = text.find("run/tardigon-helper.lock "); lock != std::string::npos)
        text.erase(lock, text.find('\n', lock) + 1 - lock);
    return text;
}

// The folders a system has before anything of the application is installed, and a saved
// configuration of an earlier install that removing must keep.
void makeSystemFolders(const fs::path& root) {
    for (const char* folder : {"usr/libexec", "etc/systemd/system/multi-user.target.wants",
                               "usr/share/polkit-1/actions", "run", "var/lib/tardigon"})
        fs::create_directories(root / folder);
    std::ofstream(root / "var/lib/tardigon/manager.json") << "{}";
}

void expectOwnedByRoot(const fs::path& path, mode_t mode) {
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
    EXPECT_EQ(status.st_uid, 0u) << path;
    EXPECT_EQ(status.st_gid, 0u) << path;
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
}

} // namespace

TEST_F(PrivilegedHelperTest, InstallsTheDaemonUnitAndPolicyRootOwned) {
    fs::create_directories(root / "run/systemd/system");
    setenv("PKEXEC_UID", "4242", 1);
    auto result = helper({"--root", root.string(), "install-extension"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    fs::path daemon = root / "usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension";
    expectOwnedByRoot(daemon, 0755);
    EXPECT_EQ(fs::file_size(daemon), fs::file_size(fs::path(HELPER_PATH).parent_path() /
                                                   "com.orvendal.Tardigon.ProxyExtension"));
    fs::path units = root / "etc/systemd/system";
    ASSERT_EQ(std::distance(fs::directory_iterator(units), fs::directory_iterator()), 1);
    fs::path unit = fs::directory_iterator(units)->path();
    expectOwnedByRoot(unit, 0644);
    std::string unitText = readFile(unit);
    EXPECT_NE(unitText.find("ExecStart=/usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension"),
              std::string::npos);
    expectOwnedByRoot(root / "usr/share/polkit-1/actions/com.orvendal.Tardigon.policy", 0644);
    EXPECT_NE(readFile(root / "usr/share/polkit-1/actions/com.orvendal.Tardigon.policy")
                  .find("com.orvendal.Tardigon.install-extension"),
              std::string::npos);

    // The user pkexec named is the one the daemon serves, through the unit's instance or its
    // environment file, whichever the unit uses.
    std::string unitName = unit.filename().string();
    std::string enabled = unitName;
    if (auto at = unitName.find("@."); at != std::string::npos) {
        enabled.insert(at + 1, "4242");
    } else {
        ASSERT_NE(unitText.find("EnvironmentFile="), std::string::npos);
        EXPECT_NE(unitText.find("--allow-uid ${TARDIGON_ALLOW_UID}"), std::string::npos);
        EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"), "TARDIGON_ALLOW_UID=4242\n");
        expectOwnedByRoot(root / "etc/tardigon/extension.conf", 0644);
    }
    // Restarted, not just started: a daemon running for another user must take the new one.
    EXPECT_EQ(readFile(dir / "systemctl.log"),
              "daemon-reload\nenable " + enabled + "\nrestart " + enabled + "\n");

    // Installing again replaces the files in place and leaves no temporary files.
    ASSERT_EQ(helper({"--root=" + root.string(), "install-extension"}).exitStatus, 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(PrivilegedHelperTest, RefusesAUserItCannotReadAndInstallsNothing) {
    fs::create_directories(root / "run/systemd/system");
    struct Row {
        const char* pkexecUid;
        std::vector<std::string> user; // the arguments after the verb
        int status;
        const char* says;
    };
    const Row rows[] = {
        {nullptr, {}, 64, "--user UID"},
        {"", {}, 1, "PKEXEC_UID names no user"},
        {"1000x", {}, 1, "PKEXEC_UID names no user"},
        {"-1", {}, 1, "PKEXEC_UID names no user"},
        {"4294967295", {}, 1, "PKEXEC_UID names no user"},
        {"1000", {"--user", ""}, 64, "--user needs the numeric ID"},
        {"1000", {"--user", "ann"}, 64, "--user needs the numeric ID"},
        {"1000", {"--user", "-1"}, 64, "--user needs the numeric ID"},
        {"1000", {"--user", "+1501"}, 64, "--user needs the numeric ID"},
        {"1000", {"--user", " 1501"}, 64, "--user needs the numeric ID"},
        {"1000", {"--user=1501x"}, 64, "--user needs the numeric ID"},
        {"1000", {"--user", "4294967295"}, 64, "--user needs the numeric ID"},
        {"1000", {"--user", "99999999999999999999"}, 64, "--user needs the numeric ID"},
        {"1000", {"--user"}, 64, "usage:"},
        {"1000", {"--user", "1501", "--user", "0"}, 64, "usage:"},
        {"1000", {"--user=1501", "--user=1501"}, 64, "usage:"},
        {"1000", {"--allow-uid", "0"}, 64, "usage:"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> arguments{"--root", root.string(), "install-extension"};
        arguments.insert(arguments.end(), row.user.begin(), row.user.end());
        SCOPED_TRACE(std::string(row.pkexecUid ? row.pkexecUid : "(none)") + " " +
                     (row.user.empty() ? "" : row.user.back()));
        if (row.pkexecUid)
            setenv("PKEXEC_UID", row.pkexecUid, 1);
        else
            unsetenv("PKEXEC_UID");
        auto result = helper(arguments);
        EXPECT_EQ(result.exitStatus, row.status);
        EXPECT_NE(result.standardError.find(row.says), std::string::npos) << result.standardError;
    }
    // --user belongs to install-extension alone, after it.
    setenv("PKEXEC_UID", "1000", 1);
    EXPECT_EQ(helper({"--uid", "0", "install-extension"}).exitStatus, 64);
    EXPECT_EQ(helper({"--root", root.string(), "--user", "0", "install-extension"}).exitStatus, 64);
    EXPECT_EQ(helper({"--root", root.string(), "remove-extension", "--user", "0"}).exitStatus, 64);
    EXPECT_EQ(helper({"--root", root.string(), "--root=/", "remove-extension"}).exitStatus, 64);
    EXPECT_FALSE(fs::exists(root / "usr"));
    EXPECT_FALSE(fs::exists(dir / "systemctl.log"));
}

// The command a person runs by hand where no polkit agent can ask for the password: --user names
// the user and wins over what pkexec or sudo say (in a root shell SUDO_UID is 0, or not set);
// without it pkexec's word wins over sudo's.
TEST_F(PrivilegedHelperTest, ServesTheUserNamedByUserThenPkexecThenSudo) {
    fs::create_directories(root / "run/systemd/system");
    struct Row {
        const char* pkexecUid;
        const char* sudoUid;
        const char* user;
        std::string served;
    };
    for (const Row& row :
         {Row{nullptr, "1000", nullptr, "1000"}, Row{"4242", "1000", nullptr, "4242"},
          Row{nullptr, "0", "1501", "1501"}, Row{nullptr, nullptr, "1501", "1501"},
          Row{"4242", "1000", "1501", "1501"}, Row{nullptr, nullptr, "0", "0"}}) {
        SCOPED_TRACE(row.served);
        fs::remove_all(root / "etc");
        fs::remove(dir / "systemctl.log");
        for (auto [name, value] :
             {std::pair{"PKEXEC_UID", row.pkexecUid}, {"SUDO_UID", row.sudoUid}})
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        std::vector<std::string> arguments{"--root", root.string(), "install-extension"};
        if (row.user)
            arguments.insert(arguments.end(), {"--user", row.user});
        auto result = helper(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const std::string log = readFile(dir / "systemctl.log");
        if (fs::exists(root / "etc/tardigon/extension.conf"))
            EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"),
                      "TARDIGON_ALLOW_UID=" + row.served + "\n");
        else
            EXPECT_NE(log.find("@" + row.served + "."), std::string::npos) << log;
    }
}

TEST_F(PrivilegedHelperTest, RefusesAnInstallFolderOthersCanChange) {
    fs::create_directories(root / "run/systemd/system");
    fs::create_directories(root / "usr/libexec");
    chmod((root / "usr/libexec").c_str(), 0777);
    setenv("PKEXEC_UID", "1000", 1);
    auto result = helper({"--root", root.string(), "install-extension"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("is not a folder that only root can change"),
              std::string::npos)
        << result.standardError;
    EXPECT_FALSE(fs::exists(root / "usr/libexec/tardigon/com.orvendal.Tardigon.ProxyExtension"));
}

TEST_F(PrivilegedHelperTest, RemoveUndoesTheInstallWithSystemdAndKeepsTheSavedConfiguration) {
    makeSystemFolders(root);
    fs::create_directories(root / "run/systemd/system");
    const std::string before = listing(root);
    auto installed = helper({"--root", root.string(), "install-extension", "--user", "1501"});
    ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
    ASSERT_NE(listing(root), before);
    fs::remove(dir / "systemctl.log");

    auto removed = helper({"--root", root.string(), "remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_EQ(listing(root), before);
    EXPECT_EQ(readFile(dir / "systemctl.log"),
              "disable --now com.orvendal.Tardigon.ProxyExtension.service\ndaemon-reload\n");
    EXPECT_NE(removed.standardOutput.find("/var/lib/tardigon stays"), std::string::npos);

    // Again: nothing there, nothing asked of systemd, and still a success.
    fs::remove(dir / "systemctl.log");
    removed = helper({"--root", root.string(), "remove-extension"});
    EXPECT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_NE(removed.standardOutput.find("Nothing of the extension is installed"),
              std::string::npos)
        << removed.standardOutput;
    EXPECT_FALSE(fs::exists(dir / "systemctl.log"));
    EXPECT_EQ(listing(root), before);
}

// A link at one of the installed paths, or in place of one of their folders, points somewhere
// the helper did not install: nothing is removed, there or elsewhere.
TEST_F(PrivilegedHelperTest, RemoveRefusesLinksAndRemovesNothing) {
    struct Row {
        const char* replaced; // under the root, made a link to a copy outside it
        const char* says;
    };
    for (const Row& row :
         {Row{"usr/share/polkit-1/actions/com.orvendal.Tardigon.policy", "symbolic link"},
          Row{"etc/tardigon", "is not a folder that only root can change"},
          Row{"usr/libexec/tardigon", "is not a folder that only root can change"}}) {
        SCOPED_TRACE(row.replaced);
        fs::remove_all(root);
        fs::remove_all(dir / "elsewhere");
        makeSystemFolders(root);
        fs::create_directories(root / "run/systemd/system");
        ASSERT_EQ(
            helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus, 0);
        fs::path outside = dir / "elsewhere" / fs::path(row.replaced).filename();
        fs::create_directories(outside.parent_path());
        fs::copy(root / row.replaced, outside, fs::copy_options::recursive);
        fs::remove_all(root / row.replaced);
        fs::create_symlink(outside, root / row.replaced);
        const std::string before = listing(root);
        const std::string elsewhere = listing(dir / "elsewhere");

        auto removed = helper({"--root", root.string(), "remove-extension"});
        EXPECT_EQ(removed.exitStatus, 1);
        EXPECT_NE(removed.standardError.find(row.says), std::string::npos) << removed.standardError;
        EXPECT_EQ(listing(root), before);
        EXPECT_EQ(listing(dir / "elsewhere"), elsewhere);
    }
}

namespace {

// The answer to one request on the control socket at `path`, or "" when none comes.
std::string ask(const fs::path& path, const std::string& request) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (answer.find('\n') == std::string::npos && poll(&ready, 1, 30000) == 1) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return answer;
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    return line.substr(line.rfind(')') + 1, 3) == " Z "; // ended, its parent not yet told
}

} // namespace

// Without systemd the helper starts the daemon itself, for the user named, detached: it returns
// while the daemon runs, though its output went to a pipe that an inherited descriptor (7 here)
// would hold open. A second install for another user replaces that daemon; remove stops it.
TEST_F(PrivilegedHelperTest, WithoutSystemdItStartsTheDaemonInTheBackgroundAndRemoveStopsIt) {
    Namespace space;
    if (!space.problem.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << space.problem;
    makeSystemFolders(root);
    fs::remove_all(root / "var/lib/tardigon");
    const std::string before = listing(root);
    const fs::path pidFile = root / "run/tardigon/extension.pid";
    const fs::path control = root / "run/tardigon/control.sock";

    auto install = [&](const char* user) {
        ProcessOptions options;
        options.timeLimit = std::chrono::seconds(60);
        return ProcessRunner::run({"ip", "netns", "exec", space.name, "sh", "-c",
                                   "exec \"$@\" 7>&1", "sh", HELPER_PATH, "--root", root.string(),
                                   "install-extension", "--user", user},
                                  options);
    };
    auto daemonPid = [&] {
        std::ifstream in(pidFile);
        pid_t pid = 0;
        in >> pid;
        return pid;
    };
    auto ownerOf = [](const fs::path& path) {
        struct stat status {};
        return stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_uid) : -1L;
    };

    auto first = install("1501");
    ASSERT_FALSE(first.timedOut) << "the helper held its output open";
    ASSERT_EQ(first.exitStatus, 0) << first.standardError;
    EXPECT_NE(first.standardOutput.find("runs for uid 1501"), std::string::npos);
    const pid_t firstPid = daemonPid();
    ASSERT_GT(firstPid, 1);
    EXPECT_FALSE(processGone(firstPid));
    EXPECT_EQ(getsid(firstPid), firstPid) << "not in a session of its own";
    std::error_code error;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(firstPid) + "/fd/0", error), "/dev/null");
    EXPECT_EQ(ownerOf(control), 1501) << "the socket is open to the user named";
    EXPECT_NE(ask(control, "{\"id\":1,\"op\":\"status\"}\n").find("\"status\""), std::string::npos);
    EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"), "TARDIGON_ALLOW_UID=1501\n");

    auto second = install("1502");
    ASSERT_FALSE(second.timedOut);
    ASSERT_EQ(second.exitStatus, 0) << second.standardError;
    const pid_t secondPid = daemonPid();
    EXPECT_NE(secondPid, firstPid);
    EXPECT_TRUE(processGone(firstPid));
    EXPECT_EQ(ownerOf(control), 1502);
    EXPECT_NE(ask(control, "{\"id\":1,\"op\":\"status\"}\n").find("\"status\""), std::string::npos);

    auto removed = helperIn(space.name, {"--root", root.string(), "remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_TRUE(processGone(secondPid));
    // The daemon made its state folder, which stays; nothing else is left, the socket's lock
    // file included.
    EXPECT_TRUE(fs::is_directory(root / "var/lib/tardigon"));
    fs::remove_all(root / "var/lib/tardigon");
    EXPECT_EQ(listing(root), before);
}

// A package put the helper and the daemon into the place the unit runs the daemon from: the
// install copied nothing there, and removing takes the unit and settings but keeps the
// package's daemon.
TEST_F(PrivilegedHelperTest, RemoveKeepsTheDaemonThatShipsBesideTheHelper) {
    makeSystemFolders(root);
    fs::create_directories(root / "run/systemd/system");
    const fs::path packaged = root / "usr/libexec/tardigon";
    fs::create_directories(packaged);
    fs::copy_file(HELPER_PATH, packaged / "tardigon-privileged-helper");
    fs::copy_file(fs::path(HELPER_PATH).parent_path() / "com.orvendal.Tardigon.ProxyExtension",
                  packaged / "com.orvendal.Tardigon.ProxyExtension");
    const std::string before = listing(root);
    auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--root", root.string()});
        return helper(arguments, (packaged / "tardigon-privileged-helper").string());
    };
    auto installed = run({"install-extension", "--user", "1501"});
    ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
    auto removed = run({"remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_EQ(listing(root), before);
}

namespace {

constexpr const char* unitName = "com.orvendal.Tardigon.ProxyExtension.service";

// The processes that run `program`, also after it was replaced on disk.
std::set<pid_t> running(const fs::path& program) {
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::error_code unreadable;
        auto exe = fs::read_symlink(entry.path() / "exe", unreadable).string();
        if (!unreadable && (exe == program.string() || exe == program.string() + " (deleted)"))
            found.insert(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// A daemon of `program` started by hand in network namespace `space`, with a socket and state
// folder of its own, as a person starts a second copy; waits until it listens.
pid_t startByHand(const std::string& space, const fs::path& program, const fs::path& folder,
                  const std::string& uid) {
    fs::create_directories(folder);
    const std::string socket = (folder / "control.sock").string();
    pid_t pid = fork();
    if (pid == 0) {
        int log = open((folder / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        setsid();
        execlp("ip", "ip", "netns", "exec", space.c_str(), program.c_str(), "--allow-uid",
               uid.c_str(), "--state-dir", (folder / "state").c_str(), "--control-socket",
               socket.c_str(), nullptr);
        _exit(127);
    }
    waitUntilListening(socket, std::chrono::seconds(30));
    return pid;
}

pid_t pidIn(const fs::path& pidFile) {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

} // namespace

// Remove finds the daemon of the installed program in its own network namespace (one runs per
// namespace) from the processes themselves, whatever the PID file says: also one whose program a
// re-install, stopped on its way, replaced since it started. A copy of the program a person
// started in another namespace is not the one installed here and keeps running, though the PID
// file names it.
TEST_F(PrivilegedHelperTest, RemoveStopsTheDaemonOfTheInstalledProgramHereAndNoOtherCopy) {
    Namespace here("h"), there("t");
    if (!here.problem.empty() || !there.problem.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << here.problem << there.problem;
    const fs::path program = root / daemonPlace;
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "the program replaced by a re-install since the daemon started"
                              : "in place");
        fs::remove_all(root);
        makeSystemFolders(root);
        auto installed =
            helperIn(here.name, {"--root", root.string(), "install-extension", "--user", "1501"});
        ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
        const pid_t installedPid = pidIn(root / "run/tardigon/extension.pid");
        const pid_t other = startByHand(there.name, program, dir / "other", "1503");
        ASSERT_EQ(running(program), (std::set<pid_t>{installedPid, other}));
        // The PID file names the other namespace's copy.
        std::ofstream(root / "run/tardigon/extension.pid") << other << "\n";
        if (replaced) {
            // Its first change puts the new program in place; the old one stays aside.
            ProcessOptions options;
            options.environment = {{"TARDIGON_HELPER_STOP_AFTER", "1"}};
            options.timeLimit = std::chrono::seconds(60);
            auto stopped =
                ProcessRunner::run({"ip", "netns", "exec", here.name, HELPER_PATH, "--root",
                                    root.string(), "install-extension", "--user", "1501"},
                                   options);
            ASSERT_EQ(stopped.exitStatus, 99) << stopped.standardError;
            std::error_code error;
            ASSERT_TRUE(fs::read_symlink("/proc/" + std::to_string(installedPid) + "/exe", error)
                            .string()
                            .ends_with(" (deleted)"));
        }

        auto removed = helperIn(here.name, {"--root", root.string(), "remove-extension"});
        ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
        EXPECT_NE(removed.standardOutput.find("Removed the extension daemon"), std::string::npos);
        EXPECT_TRUE(processGone(installedPid));
        EXPECT_FALSE(processGone(other));
        kill(other, SIGTERM);
        waitpid(other, nullptr, 0);
        fs::remove_all(dir / "other");
    }
}

// A daemon of the installed program that no PID file names (the install that started it was
// killed before writing it) holds the socket: a new install stops it and starts its own.
TEST_F(PrivilegedHelperTest, InstallStopsADaemonOfTheInstalledProgramThatNoPidFileNames) {
    Namespace space;
    if (!space.problem.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << space.problem;
    makeSystemFolders(root);
    ASSERT_EQ(helperIn(space.name, {"--root", root.string(), "install-extension", "--user", "1501"})
                  .exitStatus,
              0);
    const pid_t first = pidIn(root / "run/tardigon/extension.pid");
    fs::remove(root / "run/tardigon/extension.pid");

    auto again =
        helperIn(space.name, {"--root", root.string(), "install-extension", "--user", "1502"});
    ASSERT_EQ(again.exitStatus, 0) << again.standardError;
    EXPECT_TRUE(processGone(first));
    const pid_t second = pidIn(root / "run/tardigon/extension.pid");
    EXPECT_EQ(running(root / daemonPlace), std::set<pid_t>{second});
    struct stat status {};
    ASSERT_EQ(stat((root / "run/tardigon/control.sock").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1502u);
    EXPECT_EQ(helperIn(space.name, {"--root", root.string(), "remove-extension"}).exitStatus, 0);
    EXPECT_TRUE(processGone(second));
}

// A first install whose daemon cannot start (another daemon, started by hand from the build,
// holds the control socket) leaves nothing behind: no program, unit, settings, polkit action,
// log or PID file, and no daemon.
TEST_F(PrivilegedHelperTest, AFailedInstallRemovesWhatItWrote) {
    Namespace space;
    if (!space.problem.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << space.problem;
    makeSystemFolders(root);
    const fs::path built =
        fs::path(HELPER_PATH).parent_path() / "com.orvendal.Tardigon.ProxyExtension";
    fs::create_directories(root / "run/tardigon");
    pid_t holder = fork();
    if (holder == 0) {
        execlp("ip", "ip", "netns", "exec", space.name.c_str(), built.c_str(), "--allow-uid", "0",
               "--state-dir", (dir / "holder-state").c_str(), "--control-socket",
               (root / "run/tardigon/control.sock").c_str(), nullptr);
        _exit(127);
    }
    ASSERT_TRUE(waitUntilListening((root / "run/tardigon/control.sock").string(),
                                   std::chrono::seconds(30)));
    const std::string before = listing(root);

    auto installed =
        helperIn(space.name, {"--root", root.string(), "install-extension", "--user", "1501"});
    EXPECT_EQ(installed.exitStatus, 1);
    EXPECT_NE(installed.standardError.find("ended at once"), std::string::npos)
        << installed.standardError;
    EXPECT_EQ(listing(root), before);
    EXPECT_TRUE(running(root / daemonPlace).empty());
    EXPECT_FALSE(processGone(holder));
    kill(holder, SIGTERM);
    waitpid(holder, nullptr, 0);
}

// A re-install that cannot write its files (a read-only or full folder) fails before it touches
// the daemon that works: it still runs for its user, and every file is as it was.
TEST_F(PrivilegedHelperTest, AFailedReinstallKeepsTheWorkingDaemonAndItsFiles) {
    Namespace space;
    if (!space.problem.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << space.problem;
    makeSystemFolders(root);
    // /run is a small file system of its own, to fill.
    ASSERT_TRUE(ProcessRunner::run({"mount", "-t", "tmpfs", "-o", "size=256k,mode=755",
                                    "tardigon-test", (root / "run").string()})
                    .succeeded());
    mounts.push_back(root / "run");
    ASSERT_EQ(helperIn(space.name, {"--root", root.string(), "install-extension", "--user", "1501"})
                  .exitStatus,
              0);
    const pid_t working = pidIn(root / "run/tardigon/extension.pid");
    const fs::path control = root / "run/tardigon/control.sock";
    for (const char* folder :
         {"usr/libexec/tardigon", "etc/tardigon", "run/tardigon", "run (full)"}) {
        SCOPED_TRACE(folder);
        const bool full = std::string_view(folder) == "run (full)";
        if (full) {
            ProcessRunner::run({"dd", "if=/dev/zero", "of=" + (root / "run/filler").string(),
                                "bs=4k", "count=1000"});
        } else {
            ASSERT_TRUE(makeReadOnly(root / folder));
        }
        const std::string before = listing(root);
        auto again =
            helperIn(space.name, {"--root", root.string(), "install-extension", "--user", "1502"});
        EXPECT_EQ(again.exitStatus, 1);
        EXPECT_EQ(listing(root), before);
        EXPECT_EQ(running(root / daemonPlace), std::set<pid_t>{working});
        EXPECT_NE(ask(control, "{\"id\":1,\"op\":\"status\"}\n").find("\"status\""),
                  std::string::npos);
        struct stat status {};
        ASSERT_EQ(stat(control.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 1501u);
        if (full)
            fs::remove(root / "run/filler");
        else
            unmount();
    }
    EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"), "TARDIGON_ALLOW_UID=1501\n");
    ASSERT_EQ(helperIn(space.name, {"--root", root.string(), "remove-extension"}).exitStatus, 0);
    EXPECT_TRUE(processGone(working));
}

// Remove checks every path before it changes anything: a link at the PID file, a read-only /etc,
// or a file or folder the kernel keeps (immutable, append-only), be it one of the install's or
// one that holds an install's folder, stops it before systemd is asked to disable the unit and
// before any file goes.
TEST_F(PrivilegedHelperTest, RemoveChecksEveryPathBeforeItChangesAnything) {
    const std::map<std::string, std::pair<fs::path, int>> kept{
        {"an immutable polkit action",
         {"usr/share/polkit-1/actions/com.orvendal.Tardigon.policy", FS_IMMUTABLE_FL}},
        {"an append-only daemon program", {daemonPlace, FS_APPEND_FL}},
        {"an append-only etc/tardigon", {"etc/tardigon", FS_APPEND_FL}},
        {"an immutable etc", {"etc", FS_IMMUTABLE_FL}},
        {"an immutable usr/libexec", {"usr/libexec", FS_IMMUTABLE_FL}},
        {"an append-only run", {"run", FS_APPEND_FL}}};
    for (const char* row :
         {"a link at the PID file", "a read-only /etc", "an immutable polkit action",
          "an append-only daemon program", "an append-only etc/tardigon", "an immutable etc",
          "an immutable usr/libexec", "an append-only run"}) {
        SCOPED_TRACE(row);
        fs::remove_all(root);
        makeSystemFolders(root);
        fs::create_directories(root / "run/systemd/system");
        ASSERT_EQ(
            helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus, 0);
        if (std::string_view(row) == "a link at the PID file") {
            fs::create_directories(root / "run/tardigon");
            std::ofstream(dir / "elsewhere.pid") << "1\n";
            fs::create_symlink(dir / "elsewhere.pid", root / "run/tardigon/extension.pid");
        } else if (auto flagged = kept.find(row); flagged != kept.end()) {
            int fd = open((root / flagged->second.first).c_str(), O_RDONLY | O_CLOEXEC);
            int flags = 0;
            ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
            flags |= flagged->second.second;
            ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
            close(fd);
        } else {
            ASSERT_TRUE(makeReadOnly(root / "etc"));
        }
        const std::string before = listing(root);
        fs::remove(dir / "systemctl.log");

        auto removed = helper({"--root", root.string(), "remove-extension"});
        EXPECT_EQ(removed.exitStatus, 1);
        // The run's own lock file cannot go from an append-only run either.
        EXPECT_EQ(withoutLock(listing(root)), before);
        EXPECT_FALSE(fs::exists(dir / "systemctl.log")) << readFile(dir / "systemctl.log");
        if (auto flagged = kept.find(row); flagged != kept.end()) {
            EXPECT_NE(removed.standardError.find("immutable or append-only"), std::string::npos)
                << removed.standardError;
            clearFlags(root / flagged->second.first);
        }
        if (!mounts.empty())
            unmount();
    }
}

// Where systemd ran at the install and runs no more (a rescue shell, a chroot), remove still
// stops the daemon and takes the link that enabled the unit; another unit's link stays.
TEST_F(PrivilegedHelperTest, WithoutSystemdNowRemoveStopsTheDaemonAndTakesTheUnitsLink) {
    Namespace space;
    if (!space.problem.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << space.problem;
    makeSystemFolders(root);
    const fs::path wants = root / "etc/systemd/system/multi-user.target.wants";
    fs::create_symlink("/lib/systemd/system/other.service", wants / "other.service");
    fs::remove_all(root / "var/lib/tardigon");
    const std::string before = listing(root);
    ASSERT_EQ(helperIn(space.name, {"--root", root.string(), "install-extension", "--user", "1501"})
                  .exitStatus,
              0);
    const pid_t daemon = pidIn(root / "run/tardigon/extension.pid");
    // What `systemctl enable` made while systemd ran.
    fs::create_symlink(fs::path("/etc/systemd/system") / unitName, wants / unitName);
    fs::remove(root / "run/tardigon/extension.pid");

    auto removed = helperIn(space.name, {"--root", root.string(), "remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_TRUE(processGone(daemon));
    fs::remove_all(root / "var/lib/tardigon");
    EXPECT_EQ(listing(root), before);
}

// An install killed while it wrote leaves its temporary files; the next install and the next
// remove clear those, and only those.
TEST_F(PrivilegedHelperTest, InstallAndRemoveClearTheTemporaryFilesOfAKilledRun) {
    makeSystemFolders(root);
    fs::create_directories(root / "run/systemd/system");
    const std::vector<fs::path> left{
        root / "usr/libexec/tardigon/.com.orvendal.Tardigon.ProxyExtension.Ab12Cd",
        root / "usr/libexec/tardigon/.tardigon-privileged-helper.x9Y8z7",
        root / "run/tardigon/.extension.pid.QwErTy", root / "etc/tardigon/.extension.conf.000000",
        root / "etc/systemd/system/.com.orvendal.Tardigon.ProxyExtension.service.aaaaaa"};
    const std::vector<fs::path> kept{root / "usr/libexec/tardigon/.com.orvendal.Tardigon.keep",
                                     root / "run/tardigon/.extension.pid.toolong1",
                                     root / "etc/tardigon/notes"};
    auto plant = [&] {
        for (const auto& files : {left, kept})
            for (const auto& file : files) {
                fs::create_directories(file.parent_path());
                std::ofstream(file) << "x";
            }
    };
    for (const char* verb : {"install-extension", "remove-extension"}) {
        SCOPED_TRACE(verb);
        plant();
        std::vector<std::string> arguments{"--root", root.string(), verb};
        if (std::string_view(verb) == "install-extension")
            arguments.insert(arguments.end(), {"--user", "1501"});
        auto result = helper(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        for (const auto& file : left)
            EXPECT_FALSE(fs::exists(file)) << file;
        for (const auto& file : kept)
            EXPECT_TRUE(fs::exists(file)) << file;
    }
}

// The helper installs itself where the polkit action names it, so that the extension can be
// removed when the build or the application is gone; that installed helper installs again and
// removes everything the install made, itself included, and the saved configuration stays.
TEST_F(PrivilegedHelperTest, TheInstalledHelperRemovesTheExtensionAndItself) {
    makeSystemFolders(root);
    fs::create_directories(root / "run/systemd/system");
    const std::string before = listing(root);
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    const fs::path installed = root / "usr/libexec/tardigon/tardigon-privileged-helper";
    expectOwnedByRoot(installed, 0755);
    EXPECT_EQ(fs::file_size(installed), fs::file_size(HELPER_PATH));
    EXPECT_NE(readFile(root / "usr/share/polkit-1/actions/com.orvendal.Tardigon.policy")
                  .find(">/usr/libexec/tardigon/tardigon-privileged-helper<"),
              std::string::npos);

    auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--root", root.string()});
        return helper(arguments, installed.string());
    };
    auto again = run({"install-extension", "--user", "1502"});
    ASSERT_EQ(again.exitStatus, 0) << again.standardError;
    auto removed = run({"remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_NE(removed.standardOutput.find("No such file or directory"), std::string::npos)
        << removed.standardOutput;
    EXPECT_EQ(listing(root), before);
    EXPECT_TRUE(fs::exists(root / "var/lib/tardigon/manager.json"));
}

// Where systemd cannot start the new daemon, the install puts the files back as they were and
// tells systemd so: a first install leaves nothing and no enabled unit, a re-install the files,
// the enabled unit and the running daemon of the install before.
TEST_F(PrivilegedHelperTest, WhereSystemdCannotStartTheDaemonTheInstallPutsBackWhatWasThere) {
    const fs::path failedOnce = dir / "failed-once";
    const std::string failing = "[ \"$1\" != restart ] || [ -e '" + failedOnce.string() +
                                "' ] || { touch '" + failedOnce.string() +
                                "'; echo 'Job failed.' >&2; exit 1; }\n";
    const fs::path control = root / "run/tardigon/control.sock";
    for (bool again : {false, true}) {
        SCOPED_TRACE(again ? "a re-install" : "a first install");
        fs::remove_all(root);
        makeSystemFolders(root);
        fs::create_directories(root / "run/systemd/system");
        writeSystemctl(systemctlText());
        if (again) {
            ASSERT_EQ(
                helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
                0);
            fs::create_symlink(fs::path("/etc/systemd/system") / unitName,
                               root / "etc/systemd/system/multi-user.target.wants" / unitName);
        }
        const std::string before = listing(root);
        fs::remove(failedOnce);
        writeSystemctl(systemctlText(failing));
        fs::remove(dir / "systemctl.log");

        auto installed = helper({"--root", root.string(), "install-extension", "--user", "1502"});
        EXPECT_EQ(installed.exitStatus, 1);
        EXPECT_NE(installed.standardError.find("Job failed."), std::string::npos);
        const std::string unit = unitName;
        EXPECT_EQ(readFile(dir / "systemctl.log"),
                  "daemon-reload\nenable " + unit + "\nrestart " + unit + "\n" +
                      (again ? "daemon-reload\nrestart " + unit + "\n"
                             : "stop " + unit + "\ndaemon-reload\ndisable " + unit + "\n"));
        if (again) {
            EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"), "TARDIGON_ALLOW_UID=1501\n");
            ASSERT_TRUE(waitUntilListening(control.string(), std::chrono::seconds(30)));
            struct stat status {};
            ASSERT_EQ(stat(control.c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 1501u);
        }
        EXPECT_EQ(listing(root), before);
    }
}

namespace {

// The helper run with test seams set in its environment.
ProcessResult helperWith(const std::string& space, std::vector<std::string> arguments,
                         std::map<std::string, std::string> environment,
                         std::string program = HELPER_PATH) {
    arguments.insert(arguments.begin(), {"ip", "netns", "exec", space, program});
    ProcessOptions options;
    options.environment = std::move(environment);
    options.timeLimit = std::chrono::seconds(60);
    return ProcessRunner::run(arguments, options);
}

// The helper started in the background in `space`, with `environment` added, its output in `log`.
pid_t startHelper(const std::string& space, std::vector<std::string> arguments,
                  const std::map<std::string, std::string>& environment, const fs::path& log) {
    arguments.insert(arguments.begin(), {"ip", "netns", "exec", space, HELPER_PATH});
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int exitStatusOf(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class Condition> bool waitFor(Condition condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

constexpr const char* nothingInstalled = "Nothing of the extension is installed.\n";

} // namespace

// A run killed after any of its changes (an install on its way, or a remove) leaves what the
// next remove takes whole: nothing but the saved configuration stays, and no remove says that
// nothing was there while something was.
TEST_F(PrivilegedHelperTest, ARunKilledAfterAnyChangeIsFinishedByTheNextRemove) {
    for (const char* verb : {"install-extension", "remove-extension"}) {
        bool finished = false;
        for (int step = 1; !finished && step < 40; ++step) {
            SCOPED_TRACE(std::string(verb) + " killed after change " + std::to_string(step));
            fs::remove_all(root);
            makeSystemFolders(root);
            fs::create_directories(root / "run/systemd/system");
            const std::string before = listing(root);
            const std::vector<std::string> install{"--root", root.string(), "install-extension",
                                                   "--user", "1501"};
            const std::vector<std::string> remove{"--root", root.string(), "remove-extension"};
            const bool removing = std::string_view(verb) == "remove-extension";
            if (removing) {
                ASSERT_EQ(helper(install).exitStatus, 0);
            }
            auto killed = helperWith(space->name, removing ? remove : install,
                                     {{"TARDIGON_HELPER_STOP_AFTER", std::to_string(step)}});
            finished = killed.exitStatus == 0;
            if (!finished) {
                ASSERT_EQ(killed.exitStatus, 99) << killed.standardError;
            }
            // Besides the lock file of the killed run, which is the helper's own.
            std::string after = listing(root);
            if (auto lock = after.find("run/tardigon-helper.lock "); lock != std::string::npos)
                after.erase(lock, after.find('\n', lock) + 1 - lock);
            const bool left = after != before;
            const bool whole =
                fs::exists(root / "etc/systemd/system" / unitName) &&
                fs::exists(root / daemonPlace) &&
                fs::exists(root / "etc/tardigon/extension.conf") &&
                fs::exists(root / "usr/share/polkit-1/actions/com.orvendal.Tardigon.policy");

            auto removed = helper(remove);
            ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
            EXPECT_EQ(listing(root), before);
            EXPECT_TRUE(running(root / daemonPlace).empty());
            if (left) {
                EXPECT_NE(removed.standardOutput, nothingInstalled);
            }
            // Less than a whole install is told as what a killed run left, path by path, never
            // as the extension daemon, its unit and its settings.
            if (left && !whole) {
                const std::string& told = removed.standardOutput;
                EXPECT_NE(told.find("interrupted"), std::string::npos) << told;
                EXPECT_EQ(told.find("Removed the extension daemon"), std::string::npos) << told;
                auto paths = [](const std::string& text) {
                    std::set<std::string> found;
                    std::istringstream lines(text);
                    for (std::string line; std::getline(lines, line);)
                        found.insert(line.substr(0, line.find(' ')));
                    return found;
                };
                const auto there = paths(before);
                for (const auto& path : paths(after)) {
                    const std::string named = (root / path).string();
                    if (!there.contains(path)) {
                        EXPECT_TRUE(told.find(named + " ") != std::string::npos ||
                                    told.find(named + ".") != std::string::npos ||
                                    told.find(named + "\n") != std::string::npos)
                            << path << " in: " << told;
                    }
                }
            }
        }
        EXPECT_TRUE(finished) << verb << " never ran to its end";
    }
}

// A plain user's process that runs a program from the installed path (here the installed daemon
// itself, held by a trace where it starts) is not the daemon: install and remove neither signal
// it nor wait for it, nor count it as a daemon that still runs.
TEST_F(PrivilegedHelperTest, AUsersProcessOfTheInstalledProgramIsNotTheDaemon) {
    makeSystemFolders(root);
    fs::create_directories(root / "run/systemd/system");
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    const fs::path program = root / daemonPlace;
    int netns = open(("/run/netns/" + space->name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(netns, 0);
    pid_t user = fork();
    if (user == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || setns(netns, CLONE_NEWNET) != 0 ||
            setgroups(0, nullptr) != 0 || setresgid(1501, 1501, 1501) != 0 ||
            setresuid(1501, 1501, 1501) != 0)
            _exit(127);
        execl(program.c_str(), program.c_str(), nullptr);
        _exit(127);
    }
    close(netns);
    struct Ender {
        pid_t pid;
        ~Ender() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } ender{user};
    int status = 0;
    ASSERT_EQ(waitpid(user, &status, 0), user);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(running(program).count(user), 1u);
    auto terminationPending = [&] {
        std::ifstream in("/proc/" + std::to_string(user) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
                if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1)))
                    return true;
        return false;
    };

    for (const char* verb : {"install-extension", "remove-extension"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> arguments{"--root", root.string(), verb};
        if (std::string_view(verb) == "install-extension")
            arguments.insert(arguments.end(), {"--user", "1502"});
        auto result = helper(arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_FALSE(processGone(user));
        EXPECT_FALSE(terminationPending());
    }
}

// Two runs at once are held apart: while one holds the lock (paused with its files staged),
// another waits for it, or, once its wait is over, fails having changed nothing; each run then
// finds the state the other left.
TEST_F(PrivilegedHelperTest, TwoRunsAtOnceAreHeldApart) {
    makeSystemFolders(root);
    fs::create_directories(root / "run/systemd/system");
    const fs::path pause = dir / "pause";
    const pid_t first =
        startHelper(space->name, {"--root", root.string(), "install-extension", "--user", "1501"},
                    {{"TARDIGON_HELPER_PAUSE", pause.string()}}, dir / "first.log");
    ASSERT_TRUE(waitFor([&] { return fs::exists(pause); }));
    const std::string staged = listing(root);

    auto refused = helperWith(space->name, {"--root", root.string(), "remove-extension"},
                              {{"TARDIGON_HELPER_LOCK_WAIT", "1"}});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.standardError.find(
                  "Another run of tardigon-privileged-helper has not finished within 1 seconds"),
              std::string::npos)
        << refused.standardError;
    EXPECT_EQ(listing(root), staged);

    const pid_t second =
        startHelper(space->name, {"--root", root.string(), "install-extension", "--user", "1502"},
                    {}, dir / "second.log");
    EXPECT_TRUE(waitFor([&] {
        return readFile(dir / "second.log").find("Waiting for another run") != std::string::npos;
    }));
    EXPECT_EQ(listing(root), staged);
    fs::remove(pause);
    EXPECT_EQ(exitStatusOf(first), 0) << readFile(dir / "first.log");
    EXPECT_EQ(exitStatusOf(second), 0) << readFile(dir / "second.log");
    EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"), "TARDIGON_ALLOW_UID=1502\n");
    const fs::path control = root / "run/tardigon/control.sock";
    struct stat status {};
    ASSERT_EQ(stat(control.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1502u);
    EXPECT_NE(ask(control, "{\"id\":1,\"op\":\"status\"}\n").find("\"status\""), std::string::npos);
}

// Under systemd the install waits until the unit's daemon answers. One that ends at once (here
// another daemon, started by hand from the build, holds the control socket and answers, but is
// not the unit's) fails the install with what the daemon wrote, naming the process that holds
// the namespace, and everything is put back.
TEST_F(PrivilegedHelperTest, UnderSystemdADaemonThatEndsAtOnceFailsTheInstall) {
    makeSystemFolders(root);
    fs::create_directories(root / "run/systemd/system");
    const fs::path built =
        fs::path(HELPER_PATH).parent_path() / "com.orvendal.Tardigon.ProxyExtension";
    fs::create_directories(root / "run/tardigon");
    pid_t holder = fork();
    if (holder == 0) {
        execlp("ip", "ip", "netns", "exec", space->name.c_str(), built.c_str(), "--allow-uid", "0",
               "--state-dir", (dir / "holder-state").c_str(), "--control-socket",
               (root / "run/tardigon/control.sock").c_str(), nullptr);
        _exit(127);
    }
    StopOnExit guard{{&holder}};
    ASSERT_TRUE(waitUntilListening((root / "run/tardigon/control.sock").string(),
                                   std::chrono::seconds(30)));
    const std::string before = listing(root);

    auto installed = helper({"--root", root.string(), "install-extension", "--user", "1501"});
    EXPECT_EQ(installed.exitStatus, 1);
    EXPECT_NE(installed.standardError.find("did not answer"), std::string::npos)
        << installed.standardError;
    EXPECT_NE(installed.standardError.find("already running"), std::string::npos)
        << installed.standardError;
    // The one that holds the namespace, named by its process and user.
    EXPECT_NE(installed.standardError.find("process " + std::to_string(holder) + " (" +
                                           built.string() + ") of user root (uid 0)"),
              std::string::npos)
        << installed.standardError;
    EXPECT_EQ(listing(root), before);
    const std::string unit = unitName;
    EXPECT_EQ(readFile(dir / "systemctl.log"), "daemon-reload\nenable " + unit + "\nrestart " +
                                                   unit + "\nstop " + unit +
                                                   "\ndaemon-reload\ndisable " + unit + "\n");
    EXPECT_TRUE(running(root / daemonPlace).empty());
    EXPECT_FALSE(processGone(holder));
}

// A new daemon that never answers is ended when the install gives up on it, not left running as
// root; the install fails and puts back what was there.
TEST_F(PrivilegedHelperTest, ADaemonThatNeverAnswersIsEndedWhenTheInstallGivesUp) {
    makeSystemFolders(root);
    const fs::path fake = dir / "fake";
    fs::create_directories(fake);
    fs::copy_file(HELPER_PATH, fake / "tardigon-privileged-helper");
    const fs::path started = dir / "started.pid";
    std::ofstream(fake / "com.orvendal.Tardigon.ProxyExtension")
        << "#!/bin/sh\necho $$ > '" << started.string() << "'\nexec sleep 300\n";
    chmod((fake / "com.orvendal.Tardigon.ProxyExtension").c_str(), 0755);
    const std::string before = listing(root);

    auto installed = helper({"--root", root.string(), "install-extension", "--user", "1501"},
                            (fake / "tardigon-privileged-helper").string());
    EXPECT_EQ(installed.exitStatus, 1);
    EXPECT_NE(installed.standardError.find("did not answer"), std::string::npos)
        << installed.standardError;
    const pid_t pid = pidIn(started);
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(processGone(pid));
    if (!processGone(pid))
        kill(pid, SIGKILL);
    EXPECT_EQ(listing(root), before);
}

// Without systemd, a re-install whose new daemon cannot start once the new files are in place
// puts the files back and starts the daemon that ran before again, for its user; a re-install
// stopped while it puts its files in place has not stopped that daemon yet.
TEST_F(PrivilegedHelperTest, WithoutSystemdAFailedReinstallStartsTheDaemonBeforeAgain) {
    makeSystemFolders(root);
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    const fs::path fake = dir / "fake";
    fs::create_directories(fake);
    fs::copy_file(HELPER_PATH, fake / "tardigon-privileged-helper");
    std::ofstream(fake / "com.orvendal.Tardigon.ProxyExtension")
        << "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n";
    chmod((fake / "com.orvendal.Tardigon.ProxyExtension").c_str(), 0755);
    const std::string fakeHelper = (fake / "tardigon-privileged-helper").string();
    const std::vector<std::string> reinstall{"--root", root.string(), "install-extension", "--user",
                                             "1502"};
    const fs::path control = root / "run/tardigon/control.sock";
    const std::string before = listing(root);

    auto failed = helper(reinstall, fakeHelper);
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_NE(failed.standardError.find("ended at once"), std::string::npos)
        << failed.standardError;
    const auto daemons = running(root / daemonPlace);
    ASSERT_EQ(daemons.size(), 1u);
    const pid_t restarted = *daemons.begin();
    EXPECT_NE(ask(control, "{\"id\":1,\"op\":\"status\"}\n").find("\"status\""), std::string::npos);
    struct stat status {};
    ASSERT_EQ(stat(control.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1501u);
    EXPECT_EQ(readFile(root / "etc/tardigon/extension.conf"), "TARDIGON_ALLOW_UID=1501\n");
    EXPECT_EQ(listing(root), before);

    for (int step = 1; step <= 3; ++step) {
        SCOPED_TRACE("stopped after change " + std::to_string(step));
        auto killed =
            helperWith(space->name, reinstall,
                       {{"TARDIGON_HELPER_STOP_AFTER", std::to_string(step)}}, fakeHelper);
        ASSERT_EQ(killed.exitStatus, 99) << killed.standardError;
        EXPECT_EQ(running(root / daemonPlace), std::set<pid_t>{restarted});
    }
}

// A plain user of the daemon's network namespace can bind any abstract socket name there, also
// the one older daemons claimed the namespace with: one holds it from before the install,
// another, started once a daemon runs, retries every millisecond to take it the moment it is
// free (while a re-install has the old daemon stopped). Neither keeps an install or a re-install
// for another user from starting its daemon, with systemd or without; the user's process is left
// alone.
TEST_F(PrivilegedHelperTest, APlainUsersSocketNameNeverKeepsTheDaemonFromStarting) {
    const std::string name = "com.orvendal.Tardigon.ProxyExtension";
    for (bool systemd : {false, true}) {
        for (bool retrying : {false, true}) {
            SCOPED_TRACE(std::string(systemd ? "with systemd, " : "without systemd, ") +
                         (retrying ? "taken as soon as free" : "held from before"));
            fs::remove_all(root);
            makeSystemFolders(root);
            if (systemd)
                fs::create_directories(root / "run/systemd/system");
            const fs::path control = root / "run/tardigon/control.sock";
            std::optional<pid_t> user;
            struct Ender {
                std::optional<pid_t>& pid;
                ~Ender() {
                    if (pid) {
                        kill(*pid, SIGKILL);
                        waitpid(*pid, nullptr, 0);
                    }
                }
            } ender{user};
            // The user's process, in the namespace as uid 1501. Holding the name from before, it
            // says when it holds it; retrying, it may not get it while an older daemon runs.
            auto startUser = [&] {
                int netns = open(("/run/netns/" + space->name).c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(netns, 0);
                int ready[2];
                ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
                pid_t pid = fork();
                if (pid == 0) {
                    if (setns(netns, CLONE_NEWNET) != 0 || setgroups(0, nullptr) != 0 ||
                        setresgid(1501, 1501, 1501) != 0 || setresuid(1501, 1501, 1501) != 0)
                        _exit(127);
                    close(ready[0]);
                    signal(SIGPIPE, SIG_IGN); // nobody may read that it holds the name
                    sockaddr_un address{};
                    address.sun_family = AF_UNIX;
                    std::memcpy(address.sun_path + 1, name.data(), name.size());
                    const auto length =
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
                    for (;;) {
                        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
                            (void)!write(ready[1], "x", 1);
                            close(ready[1]);
                            for (;;)
                                pause();
                        }
                        close(fd);
                        usleep(1000);
                    }
                }
                close(netns);
                close(ready[1]);
                user = pid;
                if (!retrying) {
                    char byte = 0;
                    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the user never held the name";
                }
                close(ready[0]);
            };
            if (!retrying) {
                ASSERT_NO_FATAL_FAILURE(startUser());
            }

            for (const char* uid : {"1501", "1502"}) {
                SCOPED_TRACE(std::string("install for ") + uid);
                auto installed =
                    helper({"--root", root.string(), "install-extension", "--user", uid});
                ASSERT_EQ(installed.exitStatus, 0) << installed.standardError;
                EXPECT_EQ(running(root / daemonPlace).size(), 1u);
                EXPECT_NE(ask(control, "{\"id\":1,\"op\":\"status\"}\n")
                              .find(std::string("\"servedUid\":") + uid),
                          std::string::npos);
                if (!user) {
                    ASSERT_NO_FATAL_FAILURE(startUser());
                }
                EXPECT_FALSE(processGone(*user));
            }
            auto removed = helper({"--root", root.string(), "remove-extension"});
            EXPECT_EQ(removed.exitStatus, 0) << removed.standardError;
        }
    }
}

// A daemon killed without its stop leaves its control socket and lock file: remove clears them
// and their folder, and says what it cleared; a socket that a daemon serves stays.
TEST_F(PrivilegedHelperTest, RemoveClearsWhatAKilledDaemonLeftAndKeepsALiveSocket) {
    makeSystemFolders(root);
    fs::remove_all(root / "var/lib/tardigon");
    const std::string before = listing(root);
    const fs::path control = root / "run/tardigon/control.sock";
    const fs::path lock = root / "run/tardigon/control.sock.lock";
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    const pid_t daemon = pidIn(root / "run/tardigon/extension.pid");
    kill(daemon, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return processGone(daemon); }));
    ASSERT_TRUE(fs::exists(control));
    ASSERT_TRUE(fs::exists(lock));
    auto removed = helper({"--root", root.string(), "remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    fs::remove_all(root / "var/lib/tardigon");
    EXPECT_EQ(listing(root), before);

    auto bound = [&](bool listening) {
        fs::create_directories(root / "run/tardigon");
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, control.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
        return fd;
    };
    // Only what a killed daemon left: remove says what it cleared.
    close(bound(false));
    std::ofstream(lock) << "";
    removed = helper({"--root", root.string(), "remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_NE(removed.standardOutput, nothingInstalled);
    EXPECT_NE(removed.standardOutput.find(control.string()), std::string::npos)
        << removed.standardOutput;
    EXPECT_EQ(listing(root), before);

    // A daemon that serves the socket holds its lock: both stay.
    int listener = bound(true);
    int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    removed = helper({"--root", root.string(), "remove-extension"});
    EXPECT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_TRUE(fs::exists(control));
    EXPECT_TRUE(fs::exists(lock));
    close(held);
    close(listener);
}

// The command-line tool that install-tool put in place goes with remove-extension, which says
// so; a tool put there otherwise stays, and so does one in a folder a user can change, while
// everything else goes.
TEST_F(PrivilegedHelperTest, RemoveTakesTheCommandLineToolTheHelperInstalled) {
    makeSystemFolders(root);
    fs::create_directories(root / "usr/local/bin");
    fs::create_directories(root / "run/systemd/system");
    const fs::path tool = root / "usr/local/bin/tardigon";
    const std::string before = listing(root);
    auto installTool = [&] {
        ProcessOptions options;
        options.standardInput = "#!/bin/sh\necho tool\n";
        options.timeLimit = std::chrono::seconds(60);
        return ProcessRunner::run({"ip", "netns", "exec", space->name, HELPER_PATH, "--root",
                                   root.string(), "install-tool"},
                                  options);
    };
    auto installedTool = installTool();
    ASSERT_EQ(installedTool.exitStatus, 0) << installedTool.standardError;
    expectOwnedByRoot(tool, 0755);
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    auto removed = helper({"--root", root.string(), "remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_NE(removed.standardOutput.find("/usr/local/bin/tardigon was removed too"),
              std::string::npos)
        << removed.standardOutput;
    EXPECT_EQ(listing(root), before);

    std::ofstream(tool) << "#!/bin/sh\n";
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    removed = helper({"--root", root.string(), "remove-extension"});
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_TRUE(fs::exists(tool));

    fs::remove(tool);
    ASSERT_EQ(installTool().exitStatus, 0);
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    ASSERT_EQ(chown((root / "usr/local/bin").c_str(), 1501, 1501), 0);
    removed = helper({"--root", root.string(), "remove-extension"});
    ASSERT_EQ(chown((root / "usr/local/bin").c_str(), 0, 0), 0);
    ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
    EXPECT_TRUE(fs::exists(tool));
    EXPECT_NE(removed.standardOutput.find("Removed the extension daemon"), std::string::npos)
        << removed.standardOutput;
    EXPECT_EQ(removed.standardOutput.find("was removed too"), std::string::npos)
        << removed.standardOutput;
    EXPECT_NE(removed.standardOutput.find("sudo rm " + tool.string()), std::string::npos)
        << removed.standardOutput;
    fs::remove(tool);
    EXPECT_EQ(listing(root), before);
}

// An install from before the record was kept, then install-tool: the record it starts names the
// programs found in place too, and remove takes them all. Where a record names only the tool (as
// one was started before), the daemon's program stays, and remove says so rather than that it
// removed the daemon.
TEST_F(PrivilegedHelperTest, ARecordThatInstallToolStartsNamesTheProgramsInPlace) {
    makeSystemFolders(root);
    fs::create_directories(root / "usr/local/bin");
    fs::create_directories(root / "run/systemd/system");
    const std::string before = listing(root);
    const fs::path record = root / "etc/tardigon/installed-programs";
    for (bool onlyTheTool : {false, true}) {
        SCOPED_TRACE(onlyTheTool ? "a record naming only the tool" : "no record before the tool");
        ASSERT_EQ(
            helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus, 0);
        fs::remove(record);
        if (onlyTheTool) {
            std::ofstream(record) << "/usr/local/bin/tardigon\n";
        }
        ProcessOptions options;
        options.standardInput = "#!/bin/sh\necho tool\n";
        options.timeLimit = std::chrono::seconds(60);
        auto tool = ProcessRunner::run({"ip", "netns", "exec", space->name, HELPER_PATH, "--root",
                                        root.string(), "install-tool"},
                                       options);
        ASSERT_EQ(tool.exitStatus, 0) << tool.standardError;

        auto removed = helper({"--root", root.string(), "remove-extension"});
        ASSERT_EQ(removed.exitStatus, 0) << removed.standardError;
        const std::string& told = removed.standardOutput;
        EXPECT_FALSE(fs::exists(root / "usr/local/bin/tardigon"));
        if (onlyTheTool) {
            EXPECT_TRUE(fs::exists(root / daemonPlace));
            EXPECT_EQ(told.find("Removed the extension daemon"), std::string::npos) << told;
            EXPECT_NE(told.find((root / daemonPlace).string() + " stays"), std::string::npos)
                << told;
            fs::remove_all(root / "usr/libexec/tardigon");
        } else {
            EXPECT_NE(told.find("Removed the extension daemon"), std::string::npos) << told;
            EXPECT_NE(told.find("So was the installed remover"), std::string::npos) << told;
        }
        EXPECT_EQ(listing(root), before);
    }
}

namespace {

fs::path sleepProgram() {
    return fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
}

bool signalPending(pid_t pid, int signal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
            if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (signal - 1)))
                return true;
    return false;
}

// A child with PID `pid`, which no process holds, as fork() makes one.
pid_t forkAt(pid_t pid) {
    struct {
        std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
            setTidSize;
    } arguments{};
    arguments.exitSignal = SIGCHLD;
    arguments.setTid = reinterpret_cast<std::uintptr_t>(&pid);
    arguments.setTidSize = 1;
    return static_cast<pid_t>(syscall(SYS_clone3, &arguments, sizeof arguments));
}

// `program` run with the argument 300 (a copy of sleep, or sleep), as `uid`, in the network
// namespace open at `netns`, SIGTERM blocked if `holdTerm` (so that it stays pending and shows);
// with PID `at` where given.
pid_t startIn(int netns, const fs::path& program, uid_t uid, bool holdTerm, pid_t at = 0) {
    const pid_t pid = at ? forkAt(at) : fork();
    if (pid == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (setns(netns, CLONE_NEWNET) != 0 ||
            (holdTerm && sigprocmask(SIG_BLOCK, &term, nullptr) != 0) ||
            (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                          setresuid(uid, uid, uid) != 0)))
            _exit(127);
        execl(program.c_str(), program.c_str(), "300", nullptr);
        _exit(127);
    }
    return pid;
}

struct EndOnExit {
    std::vector<pid_t*> pids;
    ~EndOnExit() {
        for (pid_t* pid : pids)
            if (*pid > 0) {
                kill(*pid, SIGKILL);
                waitpid(*pid, nullptr, 0);
            }
    }
};

} // namespace

// A root process of another mount namespace (a container sharing the network) that runs another
// file at the installed program's path is not the daemon: install and remove neither signal it
// nor wait for it, while they stop the daemon.
TEST_F(PrivilegedHelperTest, ARootProcessOfAnotherFileAtTheProgramsPathIsNotTheDaemon) {
    makeSystemFolders(root);
    ASSERT_EQ(helper({"--root", root.string(), "install-extension", "--user", "1501"}).exitStatus,
              0);
    const fs::path program = root / daemonPlace;
    // Its own folder over the program's: replacing or removing the program here leaves it be.
    const fs::path other = dir / "other";
    fs::create_directories(other);
    fs::copy_file(sleepProgram(), other / program.filename());
    int netns = open(("/run/netns/" + space->name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(netns, 0);
    pid_t stranger = fork();
    if (stranger == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(other.c_str(), program.parent_path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            setns(netns, CLONE_NEWNET) != 0 || sigprocmask(SIG_BLOCK, &term, nullptr) != 0)
            _exit(127);
        execl(program.c_str(), program.c_str(), "300", nullptr);
        _exit(127);
    }
    close(netns);
    EndOnExit ender{{&stranger}};
    ASSERT_TRUE(waitFor([&] { return running(program).count(stranger) == 1; }));

    for (const char* verb : {"install-extension", "remove-extension"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> arguments{"--root", root.string(), verb};
        if (std::string_view(verb) == "install-extension")
            arguments.insert(arguments.end(), {"--user", "1502"});
        auto result = helper(arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_FALSE(processGone(stranger));
        EXPECT_FALSE(signalPending(stranger, SIGTERM));
    }
    // The daemons are gone. (Once the program's folder is removed here, the stranger's mount
    // over it goes too, and its path reads otherwise.)
    auto left = running(program);
    left.erase(stranger);
    EXPECT_TRUE(left.empty());
}

// The daemon ends and its PID goes to another process before remove signals it: that process is
// never signalled, whether a pidfd holds the PID (checked again once it does: the program and
// root's uid) or there is none (checked again just before each signal, and while remove waits
// for the daemon to end). The installed program here is a copy of sleep, the daemon root's
// process of it; the PID goes to a user's process of that program or root's process of another.
TEST_F(PrivilegedHelperTest, AProcessThatTookTheDaemonsPidIsNeverSignalled) {
    struct Row {
        bool pidfd;
        bool whileWaiting; // after SIGTERM, rather than before the first signal
        bool usersCopy;    // else root's process of another program
        const char* name;
    };
    const Row rows[] = {
        {true, false, true, "pidfd, before the first signal, a user's process of the program"},
        {true, false, false, "pidfd, before the first signal, root's process of another program"},
        {false, false, true, "no pidfd, before the first signal, a user's process of the program"},
        {false, false, false, "no pidfd, before the first signal, root's process of another"},
        {false, true, false, "no pidfd, while remove waits after SIGTERM, root's other process"},
    };
    const fs::path program = root / daemonPlace;
    const fs::path pause = dir / "pause";
    int netns = open(("/run/netns/" + space->name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(netns, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{netns};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root);
        makeSystemFolders(root);
        fs::create_directories(program.parent_path());
        fs::copy_file(sleepProgram(), program);
        pid_t daemon = startIn(netns, program, 0, row.whileWaiting);
        pid_t taker = -1, removing = -1;
        EndOnExit ender{{&daemon, &taker, &removing}};
        ASSERT_TRUE(waitFor([&] { return running(program).count(daemon) == 1; }));
        std::map<std::string, std::string> environment{
            {"TARDIGON_HELPER_PAUSE_STOP", pause.string()}};
        if (!row.pidfd)
            environment["TARDIGON_HELPER_NO_PIDFD"] = "1";
        fs::remove(dir / "remove.log");
        removing = startHelper(space->name, {"--root", root.string(), "remove-extension"},
                               environment, dir / "remove.log");
        ASSERT_TRUE(waitFor([&] { return fs::exists(pause); }));
        if (row.whileWaiting) {
            fs::remove(pause);
            ASSERT_TRUE(waitFor([&] { return signalPending(daemon, SIGTERM); }));
        }
        const pid_t pid = daemon;
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        daemon = -1;
        const fs::path taken = row.usersCopy ? program : sleepProgram();
        taker = startIn(netns, taken, row.usersCopy ? 1501 : 0, false, pid);
        if (taker < 0 && errno == EPERM) {
            fs::remove(pause);
            exitStatusOf(removing);
            removing = -1;
            GTEST_SKIP() << "cannot choose a child's PID here";
        }
        ASSERT_EQ(taker, pid);
        ASSERT_TRUE(waitFor([&] { return running(taken).count(taker) == 1; }));
        // No later pause is due; one a faulty run makes is let go, so that it signals at once.
        int status = 0;
        ASSERT_TRUE(waitFor([&] {
            fs::remove(pause);
            return waitpid(removing, &status, WNOHANG) == removing;
        }));
        removing = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(dir / "remove.log");
        EXPECT_FALSE(processGone(taker));
        EXPECT_FALSE(fs::exists(program));
    }
}
