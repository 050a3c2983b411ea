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

// Answers every line on the control socket with a status (and the version, when given); or, as
// a daemon that serves another user does, refuses each connection with an id-less error line
// and closes it without reading.
class FakeDaemon {
public:
    struct Refusing {};
    FakeDaemon(std::string path, Refusing) : FakeDaemon(std::move(path), std::nullopt, true) {}
    FakeDaemon(std::string path, std::optional<std::string> version, bool refuses = false,
               std::optional<uid_t> servedUid = std::nullopt)
        : path_(std::move(path)) {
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
        if (servedUid)
            answer += ",\"servedUid\":" + std::to_string(*servedUid);
        answer += "}\n";
        if (refuses)
            answer = "{\"id\":null,\"error\":\"Not allowed to control Tardigon.\"}\n";
        thread_ = std::thread([this, answer, refuses] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
                int peer = accept(fd_, nullptr, nullptr);
                ++accepted;
                char buffer[256];
                if (refuses || recv(peer, buffer, sizeof buffer, 0) > 0)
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

    std::atomic<int> accepted{0};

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

    std::shared_ptr<ExtensionActivationRequest> lastRequest;

    // `approved`: the request comes from a click that was the answer to the install.
    std::shared_ptr<Recorder>
    activate(ExtensionActivator& activator,
             ExtensionReplacementAction answer = ExtensionReplacementAction::replace,
             bool approved = false) {
        auto recorder = std::make_shared<Recorder>();
        recorder->replaceAnswer = answer;
        auto request =
            ExtensionActivationRequest::activationRequest("com.orvendal.Tardigon.ProxyExtension");
        request->setDelegate(recorder);
        if (approved)
            request->approveInstall();
        lastRequest = request;
        activator.submitRequest(request);
        return recorder;
    }
    // A helper stand-in that notes each run in helper.log, then does `then`.
    void recordingHelper(const std::string& then) {
        writeScript("helper", "echo \"$* PKEXEC_UID=$PKEXEC_UID\" >> '" +
                                  (dir / "helper.log").string() + "'\n" + then);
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

// A second request while the first waits for pkexec: the first fails with code 12 and hears
// nothing after it, the second gets the outcome of the one pkexec run both share. Whether the
// first's approval reached its delegate before the newer request came decides whether the first
// heard it at all: both orders are forced, by running the delegates' queue or not before it.
TEST_F(ExtensionActivatorTest, ANewerRequestSupersedesTheOlder) {
    const std::string superseded = "failed 12: The request was replaced by a newer one.";
    for (bool approvalHeardFirst : {true, false}) {
        SCOPED_TRACE(approvalHeardFirst ? "the approval heard before the newer request"
                                        : "the newer request before the approval was heard");
        fs::remove(dir / "pkexec.log");
        fs::remove(dir / "go");
        fakePkexec("while [ ! -e '" + (dir / "go").string() + "' ]; do sleep 0.02; done\nexit 0\n");
        ExtensionActivator activator(options);
        auto first = activate(activator);
        if (approvalHeardFirst) {
            ASSERT_TRUE(loop->runUntil([&] { return fs::exists(dir / "pkexec.log"); }));
            ASSERT_TRUE(loop->runUntil([&] { return !first->events.empty(); }));
        } else {
            // pkexec runs once the approval is queued for the delegate: the queue is not run
            // until the newer request took over.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!fs::exists(dir / "pkexec.log") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(fs::exists(dir / "pkexec.log"));
            ASSERT_TRUE(first->events.empty());
        }
        auto second = activate(activator);
        ASSERT_TRUE(loop->runUntil([&] { return first->answered(); }));
        EXPECT_EQ(first->events.back(), superseded);
        ASSERT_TRUE(loop->runUntil([&] { return !second->events.empty(); }));
        {
            FakeDaemon daemon(options.socketPath, "1.0.0");
            std::ofstream(dir / "go") << "";
            ASSERT_TRUE(loop->runUntil([&] { return second->answered(); }));
        }
        EXPECT_EQ(second->events, (std::vector<std::string>{"approval", "completed"}));
        loop->runFor(100ms);
        EXPECT_EQ(first->events, approvalHeardFirst
                                     ? (std::vector<std::string>{"approval", superseded})
                                     : (std::vector<std::string>{superseded}));
        EXPECT_EQ(pkexecCalls().size(), 1u);
    }
}

// As root the helper itself runs, with the same argument after it and the user's id where pkexec
// would put it; pkexec is never started, and a request the user approved before it was submitted
// (a click under a text that says what is installed) asks nothing more. Its failures (systemd not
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
        recordingHelper(row.script);
        ExtensionActivator activator(options);
        auto recorder = activate(activator, ExtensionReplacementAction::replace, true);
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
    auto recorder = activate(activator, ExtensionReplacementAction::replace, true);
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

// As root no password prompt asks, so the request asks the application and waits: nothing runs
// until the user agrees; Install runs the helper once; Not Now runs nothing and fails as
// canceled; a newer request (a click that is the answer) takes the waiting one's place. A daemon
// that answers already is taken as it is, with no question.
TEST_F(ExtensionActivatorTest, AsRootNothingIsInstalledUntilTheUserAgrees) {
    options.isRoot = [] { return true; };
    options.answerWait = 3s;
    fakePkexec("exit 0\n");
    recordingHelper("exit 0\n");
    enum class Answer { install, notNow, newerClick };
    for (Answer answer : {Answer::install, Answer::notNow, Answer::newerClick}) {
        SCOPED_TRACE(static_cast<int>(answer));
        fs::remove(dir / "helper.log");
        ExtensionActivator activator(options);
        auto recorder = activate(activator);
        auto asked = lastRequest;
        ASSERT_TRUE(loop->runUntil([&] { return !recorder->events.empty(); }));
        EXPECT_EQ(recorder->events, std::vector<std::string>{"approval"});
        EXPECT_TRUE(asked->awaitsInstallAnswer());
        loop->runFor(200ms); // time enough for a helper that would run unasked
        EXPECT_FALSE(fs::exists(dir / "helper.log"));
        std::unique_ptr<FakeDaemon> daemon;
        auto installedAnswers = [&] {
            if (!daemon && fs::exists(dir / "helper.log"))
                daemon = std::make_unique<FakeDaemon>(options.socketPath, "1.0.0");
        };
        switch (answer) {
        case Answer::install:
            asked->approveInstall();
            EXPECT_FALSE(asked->awaitsInstallAnswer());
            ASSERT_TRUE(loop->runUntil([&] {
                installedAnswers();
                return recorder->answered();
            }));
            EXPECT_EQ(recorder->events, (std::vector<std::string>{"approval", "completed"}));
            EXPECT_EQ(readFile(dir / "helper.log"),
                      "install-extension PKEXEC_UID=" + std::to_string(getuid()) + "\n");
            break;
        case Answer::notNow:
            asked->declineInstall();
            asked->approveInstall(); // the first answer counts
            ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
            EXPECT_EQ(recorder->events,
                      (std::vector<std::string>{"approval",
                                                "failed 11: The extension was not installed."}));
            loop->runFor(100ms);
            EXPECT_FALSE(fs::exists(dir / "helper.log"));
            break;
        case Answer::newerClick: {
            auto click = activate(activator, ExtensionReplacementAction::replace, true);
            ASSERT_TRUE(loop->runUntil([&] {
                installedAnswers();
                return click->answered() && recorder->answered();
            }));
            EXPECT_EQ(click->events, std::vector<std::string>{"completed"});
            EXPECT_EQ(recorder->events.back(),
                      "failed 12: The request was replaced by a newer one.");
            EXPECT_EQ(readFile(dir / "helper.log"),
                      "install-extension PKEXEC_UID=" + std::to_string(getuid()) + "\n");
            break;
        }
        }
    }

    // A daemon that answers already: nothing asked, nothing run.
    fs::remove(dir / "helper.log");
    FakeDaemon running(options.socketPath, "1.0.0");
    ExtensionActivator activator(options);
    auto recorder = activate(activator);
    ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
    EXPECT_EQ(recorder->events, std::vector<std::string>{"completed"});
    EXPECT_FALSE(fs::exists(dir / "helper.log"));
}

// A daemon that refuses this user is told apart from one that is not there, and a failed install
// says first that the extension runs for another user: the reason the application stays out.
TEST_F(ExtensionActivatorTest, ADaemonThatRefusesThisUserIsSaidFirst) {
    EXPECT_EQ(ExtensionActivator::runningDaemon(options.socketPath, 500ms).kind,
              RunningDaemon::Kind::none);
    FakeDaemon refusing(options.socketPath, FakeDaemon::Refusing{});
    EXPECT_EQ(ExtensionActivator::runningDaemon(options.socketPath, 500ms).kind,
              RunningDaemon::Kind::refuses);
    EXPECT_EQ(ExtensionActivator::runningVersion(options.socketPath, 500ms), std::nullopt);
    ExtensionActivator probe(options);
    EXPECT_NE(probe.look(), DaemonSighting::takes);

    struct Row {
        std::string pkexec;
        std::string last;
    };
    const Row rows[] = {
        {"exit 126\n", "failed 11: A Tardigon extension is running for another user. The "
                       "extension was not installed: the password prompt was dismissed."},
        {"echo 'Error executing command as another user: No authentication agent found.' >&2; "
         "exit 127\n",
         "failed 1: A Tardigon extension is running for another user. Error executing command as "
         "another user: No authentication agent found."},
        // Installed, and still refused: installing over it did not take it over.
        {"exit 0\n", "failed 1: A Tardigon extension is running for another user. The extension "
                     "was installed but does not answer."},
    };
    options.answerWait = 300ms;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pkexec);
        fakePkexec(row.pkexec);
        ExtensionActivator activator(options);
        auto recorder = activate(activator);
        ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
        EXPECT_EQ(recorder->events, (std::vector<std::string>{"approval", row.last}));
    }
}

TEST_F(ExtensionActivatorTest, TakesWithoutInstallOnlyADaemonAsNewAsTheApplication) {
    struct Row {
        std::optional<std::string> version;
        bool answers;
    };
    for (const Row& row :
         {Row{"1.0.0", true}, Row{"1.1", true}, Row{"0.9", false}, Row{std::nullopt, false}}) {
        SCOPED_TRACE(row.version.value_or("none"));
        FakeDaemon daemon(options.socketPath, row.version);
        EXPECT_EQ(ExtensionActivator(options).look() == DaemonSighting::takes, row.answers);
    }
    EXPECT_EQ(ExtensionActivator(options).look(), DaemonSighting::nothing); // nothing there
}

// A request that only takes a running daemon (the watch's) never installs, replaces or asks, as
// a user or as root: with no daemon to take as it is it fails as not found.
TEST_F(ExtensionActivatorTest, ARequestThatOnlyTakesARunningDaemonNeverInstallsOrAsks) {
    fakePkexec("exit 0\n");
    recordingHelper("exit 0\n");
    struct Row {
        std::optional<std::string> running; // none: nothing listens
        bool refusing;
        std::string last;
    };
    const Row rows[] = {
        {"1.0.0", false, "completed"},
        {std::nullopt, false, "failed 4: No extension answers to take."},
        {"0.9", false, "failed 4: No extension answers to take."},
        {"", false, "failed 4: No extension answers to take."},
        {"1.0.0", true, "failed 4: No extension answers to take."},
    };
    for (bool root : {false, true})
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(root ? "root " : "user ") + row.running.value_or("none") +
                         (row.refusing ? " refusing" : ""));
            options.isRoot = [root] { return root; };
            std::unique_ptr<FakeDaemon> daemon;
            if (row.refusing)
                daemon = std::make_unique<FakeDaemon>(options.socketPath, FakeDaemon::Refusing{});
            else if (row.running)
                daemon = std::make_unique<FakeDaemon>(
                    options.socketPath,
                    row.running->empty() ? std::nullopt : std::optional(*row.running));
            ExtensionActivator activator(options);
            auto recorder = std::make_shared<Recorder>();
            auto request = ExtensionActivationRequest::activationRequest(
                "com.orvendal.Tardigon.ProxyExtension");
            request->setDelegate(recorder);
            request->takeRunningOnly();
            activator.submitRequest(request);
            ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
            loop->runFor(100ms);
            EXPECT_EQ(recorder->events, std::vector<std::string>{row.last});
        }
    EXPECT_TRUE(pkexecCalls().empty());
    EXPECT_FALSE(fs::exists(dir / "helper.log"));
}

// A request that only takes a running daemon leaves a request that waits for the root question
// alone when it finds none, and takes its place when it finds one.
TEST_F(ExtensionActivatorTest, ARequestThatOnlyTakesSupersedesOnlyWhenItTakes) {
    options.isRoot = [] { return true; };
    recordingHelper("exit 0\n");
    ExtensionActivator activator(options);
    auto asking = activate(activator);
    auto asked = lastRequest;
    ASSERT_TRUE(loop->runUntil([&] { return !asking->events.empty(); }));
    ASSERT_TRUE(asked->awaitsInstallAnswer());
    auto take = [&] {
        auto recorder = std::make_shared<Recorder>();
        auto request =
            ExtensionActivationRequest::activationRequest("com.orvendal.Tardigon.ProxyExtension");
        request->setDelegate(recorder);
        request->takeRunningOnly();
        activator.submitRequest(request);
        EXPECT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
        return recorder->events;
    };
    EXPECT_EQ(take(), std::vector<std::string>{"failed 4: No extension answers to take."});
    loop->runFor(100ms);
    EXPECT_EQ(asking->events, std::vector<std::string>{"approval"});
    EXPECT_TRUE(asked->awaitsInstallAnswer());

    FakeDaemon daemon(options.socketPath, "1.0.0");
    EXPECT_EQ(take(), std::vector<std::string>{"completed"});
    ASSERT_TRUE(loop->runUntil([&] { return asking->answered(); }));
    EXPECT_EQ(asking->events,
              (std::vector<std::string>{"approval",
                                        "failed 12: The request was replaced by a newer one."}));
    asked->approveInstall(); // an answer that comes too late runs nothing
    loop->runFor(200ms);
    EXPECT_FALSE(fs::exists(dir / "helper.log"));
}

// The watch's look asks a socket only when there is one it has not asked since it changed: a
// socket file that stays as it was is not connected to again until its answer is old.
TEST_F(ExtensionActivatorTest, TheWatchsLookAsksOnlyASocketThatChanged) {
    options.lookAgainAfter = 60s;
    ExtensionActivator activator(options);
    EXPECT_EQ(activator.look(), DaemonSighting::nothing); // no socket: nothing to ask
    // A socket file the look keeps an answer of is older than the time a daemon has to answer.
    auto settled = [&] {
        struct stat file {};
        return stat(options.socketPath.c_str(), &file) == 0 &&
               std::chrono::system_clock::now() -
                       std::chrono::system_clock::time_point(
                           std::chrono::seconds(file.st_ctim.tv_sec) +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::nanoseconds(file.st_ctim.tv_nsec))) >
                   options.statusDeadline + 100ms;
    };
    struct Row {
        std::optional<std::string> version;
        bool refusing;
        DaemonSighting sighting;
    };
    for (const Row& row : {Row{"0.9", false, DaemonSighting::nothing},
                           Row{std::nullopt, true, DaemonSighting::refuses}}) {
        SCOPED_TRACE(static_cast<int>(row.sighting));
        auto daemon = row.refusing
                          ? std::make_unique<FakeDaemon>(options.socketPath, FakeDaemon::Refusing{})
                          : std::make_unique<FakeDaemon>(options.socketPath, row.version);
        EXPECT_TRUE(loop->runUntil(settled));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(activator.look(), row.sighting);
        EXPECT_EQ(daemon->accepted, 1);
        // A daemon started in its place binds a socket of its own: asked at once.
        daemon.reset();
        FakeDaemon current(options.socketPath, "1.0.0");
        EXPECT_EQ(activator.look(), DaemonSighting::takes);
        EXPECT_EQ(activator.look(), DaemonSighting::takes) << "a daemon taken is asked again";
        EXPECT_EQ(current.accepted, 2);
    }

    // An answer kept for its while is asked for again after it.
    options.lookAgainAfter = 200ms;
    ExtensionActivator again(options);
    FakeDaemon older(options.socketPath, "0.9");
    EXPECT_TRUE(loop->runUntil(settled));
    EXPECT_EQ(again.look(), DaemonSighting::nothing);
    EXPECT_TRUE(loop->runUntil([&] {
        again.look();
        return older.accepted >= 2;
    }));
}

// A launch that finds a daemon serving another user leaves it to that user: no password prompt,
// no question, no helper run, and the failure says why (the window then offers the install and
// the command); a click's request beside the same daemon runs the install. A daemon that serves
// another user refuses this one, or says so in its status (beside root's app too).
TEST_F(ExtensionActivatorTest, ALaunchBesideAnotherUsersDaemonAsksAndInstallsNothing) {
    fakePkexec("exit 126\n");
    recordingHelper("exit 1\n");
    struct Row {
        std::string name;
        bool refusalLine;
        bool root;
    };
    for (const Row& row :
         {Row{"refusal line", true, false}, Row{"status of another user", false, false},
          Row{"status of another user, root's app", false, true}}) {
        SCOPED_TRACE(row.name);
        fs::remove(dir / "pkexec.log");
        fs::remove(dir / "helper.log");
        FakeDaemon other(options.socketPath, "1.0.0", row.refusalLine, getuid() + 1);
        EXPECT_EQ(ExtensionActivator::runningDaemon(options.socketPath, 500ms).kind,
                  RunningDaemon::Kind::refuses);
        options.isRoot = [root = row.root] { return root; };
        ExtensionActivator activator(options);
        EXPECT_EQ(activator.look(), DaemonSighting::refuses);

        auto recorder = std::make_shared<Recorder>();
        auto request =
            ExtensionActivationRequest::activationRequest("com.orvendal.Tardigon.ProxyExtension");
        request->setDelegate(recorder);
        request->leaveAnotherUsersDaemon();
        activator.submitRequest(request);
        ASSERT_TRUE(loop->runUntil([&] { return recorder->answered(); }));
        EXPECT_EQ(recorder->events, (std::vector<std::string>{
                                        "failed 13: A Tardigon extension is running for another "
                                        "user."}));
        loop->runFor(200ms);
        EXPECT_TRUE(pkexecCalls().empty());
        EXPECT_FALSE(fs::exists(dir / "helper.log"));

        // A click asks (the password prompt, or as root the question it answered).
        auto clicked = activate(activator, ExtensionReplacementAction::replace, true);
        ASSERT_TRUE(loop->runUntil([&] { return clicked->answered(); }));
        EXPECT_EQ(pkexecCalls().size() + (fs::exists(dir / "helper.log") ? 1u : 0u), 1u);
    }
}
