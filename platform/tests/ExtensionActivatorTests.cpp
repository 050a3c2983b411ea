#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/ExtensionActivator.h"
#include "platform/MainQueue.h"

using namespace tardigon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Answers every line on the control socket with a status (and the version, when given).
class FakeDaemon {
public:
    FakeDaemon(std::string path, std::optional<std::string> version) : path_(std::move(path)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        unlink(path_.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        std::string answer = "{\"id\":1,\"status\":\"disconnected\"";
        if (version)
            answer += ",\"version\":\"" + *version + "\"";
        answer += "}\n";
        thread_ = std::thread([this, answer] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
                int peer = accept(fd_, nullptr, nullptr);
                char buffer[256];
                if (recv(peer, buffer, sizeof buffer, 0) > 0)
                    (void)!send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(peer);
            }
        });
    }
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
        close(fd_);
        unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Recorder : ExtensionActivationRequestDelegate {
    std::vector<std::string> events;
    ExtensionReplacementAction replaceAnswer = ExtensionReplacementAction::replace;
    ExtensionReplacementAction
    actionForReplacingExtension(const ExtensionActivationRequest&,
                                const ExtensionProperties& existing,
                                const ExtensionProperties& extension) override {
        EXPECT_TRUE(MainQueue::isCurrent());
        events.push_back("replace " + existing.bundleVersion + " with " + extension.bundleVersion);
        return replaceAnswer;
    }
    void requestNeedsUserApproval(const ExtensionActivationRequest&) override {
        events.push_back("approval");
    }
    void requestDidFinishWithResult(const ExtensionActivationRequest&,
                                    ExtensionActivationResult result) override {
        EXPECT_TRUE(MainQueue::isCurrent());
        events.push_back(result == ExtensionActivationResult::completed ? "completed" : "reboot");
    }
    void requestDidFailWithError(const ExtensionActivationRequest&,
                                 const PlatformError& error) override {
        EXPECT_TRUE(MainQueue::isCurrent());
        events.push_back("failed " + std::to_string(error.code) + ": " + error.text);
    }
    bool answered() const {
        return !events.empty() &&
               (events.back() == "completed" || events.back().starts_with("failed"));
    }
};

struct ExtensionActivatorTest : ::testing::Test {
    fs::path dir;
    std::shared_ptr<AsioMainQueue> loop = std::make_shared<AsioMainQueue>();
    ExtensionActivator::Options options;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tardigon-activator-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        MainQueue::setBackend(loop);
        options.socketPath = (dir / "control.sock").string();
        options.helperPath = (dir / "helper").string();
        options.pkexec = (dir / "pkexec").string();
        options.version = "1.0.0";
        options.statusDeadline = 500ms;
        options.answerWait = 5s;
        options.answerPoll = 20ms;
        options.isRoot = [] { return false; }; // the tests run as root; most play a user
        writeScript("helper", "exit 99\n");    // never run: pkexec is fake
    }
    void TearDown() override {
        MainQueue::setBackend(nullptr);
        fs::remove_all(dir);
    }

    void writeScript(const std::string& name, const std::string& body) {
        std::ofstream(dir / name) << "#!/bin/sh\n" << body;
        chmod((dir / name).c_str(), 0755);
    }
    // A pkexec that logs its arguments and PKEXEC_UID-free environment, then does `then`.
    void fakePkexec(const std::string& then) {
        writeScript("pkexec", "echo \"$*\" >> '" + (dir / "pkexec.log").string() + "'\n" + then);
    }
    std::vector<std::string> pkexecCalls() {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir / "pkexec.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::shared_ptr<Recorder>
    activate(ExtensionActivator& activator,
             ExtensionReplacementAction answer = ExtensionReplacementAction::replace) {
        auto recorder = std::make_shared<Recorder>();
        recorder->replaceAnswer = answer;
        auto request =
            ExtensionActivationRequest::activationRequest("com.orvendal.Tardigon.ProxyExtension");
        request->setDelegate(recorder);
        activator.submitRequest(request);
        return recorder;
    }
};

} // namespace

TEST_F(ExtensionActivatorTest, ACurrentDaemonThatAnswersIsActivatedWithoutPkexec) {
    fakePkexec("exit 0\n");
    for (const char* version : {"1.0.0", "1.2"}) {
        FakeDaemon daemon(options.socketPath, version);
        ExtensionActivator activator(options);
        auto recorder = activate(activator);
        ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
        EXPECT_EQ(recorder->events, std::vector<std::string>{"completed"});
    }
    EXPECT_TRUE(pkexecCalls().empty());
}

// What pkexec's exit status turns into (126: the prompt was dismissed; 127: not authorized, or
// the helper's own failure, which it prints).
TEST_F(ExtensionActivatorTest, PkexecOutcomes) {
    struct Row {
        std::string script;
        bool daemonAfterwards;
        std::string last;
    };
    const Row rows[] = {
        {"exit 0\n", true, "completed"},
        {"exit 0\n", false, "failed 1: The extension was installed but does not answer."},
        {"exit 126\n", false,
         "failed 11: The extension was not installed: the password prompt was dismissed."},
        {"echo '  Error executing command as another user: Not authorized\n' >&2; exit 127\n",
         false, "failed 1: Error executing command as another user: Not authorized"},
        {"echo 'systemd is not running here.' >&2; exit 3\n", false,
         "failed 1: systemd is not running here."},
        // No polkit in reach at all: pkexec's own words reach the window as they are.
        {"echo 'Error getting authority: Error initializing authority: Could not connect: No "
         "such file or directory' >&2; exit 127\n",
         false,
         "failed 1: Error getting authority: Error initializing authority: Could not connect: No "
         "such file or directory"},
        {"exit 5\n", false, "failed 1: Installing the extension failed (status 5)."},
    };
    options.answerWait = 300ms;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        fs::remove(dir / "pkexec.log");
        fakePkexec(row.script);
        ExtensionActivator activator(options);
        auto recorder = activate(activator);
        std::unique_ptr<FakeDaemon> daemon;
        ASSERT_TRUE(loop->runUntil([&] {
            if (row.daemonAfterwards && !daemon && fs::exists(dir / "pkexec.log"))
                daemon = std::make_unique<FakeDaemon>(options.socketPath, "1.0.0");
            return recorder->answered();
        }));
        EXPECT_EQ(recorder->events, (std::vector<std::string>{"approval", row.last}));
        // An argument vector, no shell: the helper's path and the verb, nothing else.
        EXPECT_EQ(pkexecCalls(),
                  std::vector<std::string>{options.helperPath + " install-extension"});
    }
}

TEST_F(ExtensionActivatorTest, WithoutPkexecTheFailureNamesThePackage) {
    options.pkexec = (dir / "missing" / "pkexec").string();
    ExtensionActivator activator(options);
    auto recorder = activate(activator);
    ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
    EXPECT_NE(recorder->events.back().find("Install the package pkexec (policykit-1)"),
              std::string::npos)
        << recorder->events.back();
}

TEST_F(ExtensionActivatorTest, AnOlderDaemonIsReplacedWhenTheDelegateAgrees) {
    struct Row {
        std::optional<std::string> running;
        ExtensionReplacementAction answer;
        std::vector<std::string> events;
        std::size_t pkexecRuns;
    };
    const Row rows[] = {
        {"0.9.5",
         ExtensionReplacementAction::replace,
         {"replace 0.9.5 with 1.0.0", "approval", "completed"},
         1},
        {std::nullopt,
         ExtensionReplacementAction::replace,
         {"replace  with 1.0.0", "approval", "completed"},
         1},
        {"0.9.5",
         ExtensionReplacementAction::cancel,
         {"replace 0.9.5 with 1.0.0", "failed 11: The installed extension was not replaced."},
         0},
    };
    for (const auto& row : rows) {
        fs::remove(dir / "pkexec.log");
        auto daemon = std::make_unique<FakeDaemon>(options.socketPath, row.running);
        fakePkexec("exit 0\n");
        ExtensionActivator activator(options);
        auto recorder = activate(activator, row.answer);
        ASSERT_TRUE(loop->runUntil([&] {
            if (daemon && fs::exists(dir / "pkexec.log")) // the installed one answers in its place
                daemon = std::make_unique<FakeDaemon>(options.socketPath, "1.0.0");
            return recorder->answered();
        }));
        EXPECT_EQ(recorder->events, row.events);
        EXPECT_EQ(pkexecCalls().size(), row.pkexecRuns);
    }
}

// A second request while the first waits for pkexec: the first fails with code 12, the second
// gets the outcome of the one pkexec run both share.
TEST_F(ExtensionActivatorTest, ANewerRequestSupersedesTheOlder) {
    fakePkexec("while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.02; done\nexit 0\n");
    ExtensionActivator activator(options);
    auto first = activate(activator);
    ASSERT_TRUE(loop->runUntil([&] { return fs::exists(dir / "pkexec.log"); }));
    auto second = activate(activator);
    ASSERT_TRUE(loop->runUntil([&] { return first->answered(); }));
    EXPECT_EQ(first->events.back(), "failed 12: The request was replaced by a newer one.");
    ASSERT_TRUE(loop->runUntil([&] { return !second->events.empty(); }));
    FakeDaemon daemon(options.socketPath, "1.0.0");
    std::ofstream(dir / "go") << "";
    ASSERT_TRUE(loop->runUntil([&] { return second->answered(); }));
    EXPECT_EQ(second->events, (std::vector<std::string>{"approval", "completed"}));
    loop->runFor(100ms);
    EXPECT_EQ(first->events,
              (std::vector<std::string>{"approval",
                                        "failed 12: The request was replaced by a newer one."}));
    EXPECT_EQ(pkexecCalls().size(), 1u);
}

// As root the helper itself runs, with the same argument after it and the user's id where pkexec
// would put it; pkexec is never started and no approval is asked for. Its failures (systemd not
// there, in a container) are reported in its own words, and a status pkexec keeps for a dismissed
// prompt means nothing of the kind here.
TEST_F(ExtensionActivatorTest, AsRootTheHelperRunsDirectlyWithoutPkexec) {
    struct Row {
        std::string script;
        bool daemonAfterwards;
        std::string last;
    };
    const Row rows[] = {
        {"exit 0\n", true, "completed"},
        {"echo 'The extension was installed, but systemd is not running here to start it.' >&2; "
         "exit 3\n",
         false,
         "failed 1: The extension was installed, but systemd is not running here to start it."},
        {"exit 126\n", false, "failed 1: Installing the extension failed (status 126)."},
    };
    options.isRoot = [] { return true; };
    EXPECT_TRUE(ExtensionActivator(options).installsAsRoot());
    options.answerWait = 300ms;
    fakePkexec("exit 0\n");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.script);
        fs::remove(dir / "helper.log");
        writeScript("helper", "echo \"$* PKEXEC_UID=$PKEXEC_UID\" >> '" +
                                  (dir / "helper.log").string() + "'\n" + row.script);
        ExtensionActivator activator(options);
        auto recorder = activate(activator);
        std::unique_ptr<FakeDaemon> daemon;
        ASSERT_TRUE(loop->runUntil([&] {
            if (row.daemonAfterwards && !daemon && fs::exists(dir / "helper.log"))
                daemon = std::make_unique<FakeDaemon>(options.socketPath, "1.0.0");
            return recorder->answered();
        }));
        EXPECT_EQ(recorder->events, std::vector<std::string>{row.last});
        EXPECT_EQ(readFile(dir / "helper.log"),
                  "install-extension PKEXEC_UID=" + std::to_string(getuid()) + "\n");
    }
    EXPECT_TRUE(pkexecCalls().empty());
}

// Which path is taken follows the process's own user when nothing is injected: the tests run as
// root, so the helper runs even where no pkexec exists; a test that runs the program as root asks
// its pkexec stand-in instead through TARDIGON_INSTALL_THROUGH_PKEXEC.
TEST_F(ExtensionActivatorTest, WithoutAnInjectedCheckTheEffectiveUserDecides) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    options.isRoot = nullptr;
    options.pkexec = (dir / "missing" / "pkexec").string();
    writeScript("helper", "echo ran > '" + (dir / "helper.log").string() + "'\nexit 5\n");
    ExtensionActivator activator(options);
    EXPECT_TRUE(activator.installsAsRoot()); // what the windows word their steps by
    auto recorder = activate(activator);
    ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
    EXPECT_EQ(recorder->events,
              std::vector<std::string>{"failed 1: Installing the extension failed (status 5)."});
    EXPECT_EQ(readFile(dir / "helper.log"), "ran\n");

    fs::remove(dir / "helper.log");
    options.pkexec = (dir / "pkexec").string();
    fakePkexec("exit 126\n");
    setenv("TARDIGON_INSTALL_THROUGH_PKEXEC", "1", 1);
    ExtensionActivator throughPkexec(options);
    const bool saysRoot = throughPkexec.installsAsRoot();
    recorder = activate(throughPkexec);
    const bool answered = loop->runUntil([&] { return recorder->answered(); });
    unsetenv("TARDIGON_INSTALL_THROUGH_PKEXEC");
    EXPECT_FALSE(saysRoot);
    ASSERT_TRUE(answered);
    EXPECT_EQ(pkexecCalls(), std::vector<std::string>{options.helperPath + " install-extension"});
    EXPECT_FALSE(fs::exists(dir / "helper.log"));
}
