// The proxy controller against the extension daemon: ExtensionDaemon with the real provider and
// a host that records the network settings instead of changing the packet filter, unprivileged,
// in a child process on a temporary socket.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "TransparentProxyProvider.h"
#include "core/proxy/ProxyController.h"
#include "extension/ChildDaemon.h"
#include "model/Base64.h"
#include "platform/Logger.h"
#include "platform/MainQueue.h"

using namespace tardigon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* daemonDirectoryVariable = "TARDIGON_TEST_CONTROLLER_DAEMON_DIR";

// The real provider; the host appends "on" or "off" to <dir>/settings for each network setting
// the provider hands over.
const bool startedAsDaemon = serveAsChildDaemon(
    daemonDirectoryVariable, [] { return TransparentProxyProvider::make(); },
    [](const std::string& directory, const std::optional<NetworkSettings>& settings) {
        std::ofstream(directory + "/settings", std::ios::app) << (settings ? "on\n" : "off\n");
    });

struct CountingDelegate : ProxyControllerDelegate {
    int calls = 0;
    void proxyControllerDidChange(ProxyController&) override { ++calls; }
};

AppRule rule(bool enabled, std::string app = "curl") {
    AppRule r;
    r.id = UUID::random();
    r.appIdentifier = std::move(app);
    r.displayName = r.appIdentifier;
    r.isEnabled = enabled;
    r.profile = ThrottleProfile::defaultProfile();
    return r;
}

ThrottleConfiguration configuration(std::vector<AppRule> rules) {
    return ThrottleConfiguration{std::move(rules), std::nullopt};
}

// Stands between the client and the daemon on <folder>/relay.sock: every connection is passed on
// to the daemon's socket line by line, the saves among them counted; drop() cuts the connections
// that run, as a daemon that restarts at once does, while new ones still reach the daemon.
// holdSaves() keeps a client's save, and whatever that client sends after it, from the daemon
// (`held` counts those saves) until release(), as a daemon slow to answer does.
class Relay {
public:
    explicit Relay(fs::path folder) : folder_(std::move(folder)) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path().copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0)
            std::abort();
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stopping_ = true;
        thread_.join();
        close(listener_);
        for (auto [a, b] : pairs_) {
            close(a);
            close(b);
        }
    }
    std::string path() const { return (folder_ / "relay.sock").string(); }
    void drop() { dropping_ = true; }
    void holdSaves() { holding_ = true; }
    void release() { releasing_ = true; }
    std::atomic<int> saves{0};
    std::atomic<int> held{0};

private:
    void run() {
        std::map<int, std::string> pending; // per client side: what was read of a line
        std::map<int, std::string> kept;    // per client side: what is held from the daemon
        while (!stopping_) {
            if (releasing_.exchange(false)) {
                holding_ = false;
                for (auto [a, b] : pairs_)
                    if (auto it = kept.find(a); it != kept.end())
                        (void)!send(b, it->second.data(), it->second.size(), MSG_NOSIGNAL);
                kept.clear();
            }
            if (dropping_.exchange(false)) {
                for (auto [a, b] : pairs_) {
                    close(a);
                    close(b);
                }
                pairs_.clear();
                pending.clear();
                kept.clear();
            }
            std::vector<pollfd> polls{{listener_, POLLIN, 0}};
            for (auto [a, b] : pairs_) {
                polls.push_back({a, POLLIN, 0});
                polls.push_back({b, POLLIN, 0});
            }
            if (poll(polls.data(), polls.size(), 20) <= 0)
                continue;
            if (polls[0].revents & POLLIN) {
                int a = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                int b = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                (folder_ / "control.sock")
                    .string()
                    .copy(address.sun_path, sizeof address.sun_path - 1);
                if (connect(b, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    close(a);
                    close(b);
                } else {
                    pairs_.emplace_back(a, b);
                }
                continue;
            }
            for (std::size_t i = 1; i < polls.size(); ++i) {
                if (!polls[i].revents)
                    continue;
                auto [a, b] = pairs_[(i - 1) / 2];
                const bool fromClient = polls[i].fd == a;
                char buffer[65536];
                ssize_t n = recv(polls[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    close(a);
                    close(b);
                    pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>((i - 1) / 2));
                    pending.erase(a);
                    kept.erase(a);
                    break;
                }
                if (fromClient) {
                    std::string& line = pending[a];
                    line.append(buffer, static_cast<std::size_t>(n));
                    bool save = false;
                    for (auto end = line.find('\n'); end != std::string::npos;
                         end = line.find('\n')) {
                        if (line.substr(0, end).find("\"op\":\"save\"") != std::string::npos) {
                            ++saves;
                            save = true;
                        }
                        line.erase(0, end + 1);
                    }
                    if (holding_ && (save || kept.count(a))) {
                        held += save ? 1 : 0;
                        kept[a].append(buffer, static_cast<std::size_t>(n));
                        break;
                    }
                }
                (void)!send(fromClient ? b : a, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                break;
            }
        }
    }

    fs::path folder_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false}, dropping_{false}, holding_{false}, releasing_{false};
    std::vector<std::pair<int, int>> pairs_; // client side, daemon side; the thread's alone
    std::thread thread_;
};

struct ProxyControllerTest : ::testing::Test {
    fs::path directory;
    std::shared_ptr<AsioMainQueue> loop = std::make_shared<AsioMainQueue>();
    ChildDaemon daemon{daemonDirectoryVariable};
    std::shared_ptr<ControlClient> client;
    std::shared_ptr<ControlClient> observer; // the test's own look at the daemon
    std::shared_ptr<ProxyController> controller;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::vector<std::shared_ptr<ExtensionActivationRequest>> submitted;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tardigon-controller-XXXXXX").string();
        directory = mkdtemp(pattern.data());
        MainQueue::setBackend(loop);
        ControlClient::Options options;
        options.socketPath = (directory / "control.sock").string();
        options.firstRetryDelay = 20ms;
        options.longestRetryDelay = 200ms;
        client = ControlClient::make(options);
        observer = ControlClient::make(options);
        controller = ProxyController::make(
            {client, [this](auto request) { submitted.push_back(std::move(request)); }});
        controller->delegate = delegate;
    }
    void TearDown() override {
        controller.reset();
        client->close();
        observer->close();
        daemon.kill();
        MainQueue::setBackend(nullptr);
        fs::remove_all(directory);
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = 15s) {
        return loop->runUntil(condition, timeout);
    }
    // Lets the main queue run what is due; for checks that nothing happens.
    void settle() { loop->runFor(300ms); }

    // `controller` ready, with `only` as its one rule and its proxy connected, and quiet since.
    bool connects(ProxyController& controller, const AppRule& only) {
        controller.handleActivationResult(ExtensionActivationResult::completed);
        controller.apply(configuration({only}));
        const bool connected =
            waitFor([&] { return controller.proxyStatus == VPNStatus::connected; });
        settle();
        return connected;
    }

    Json ask(const std::string& op) {
        auto answer = std::make_shared<std::promise<Json>>();
        observer->request(Json{{"op", op}}, [answer](auto json, auto error) {
            answer->set_value(error ? Json{{"error", error->text}} : *json);
        });
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(15s), std::future_status::ready);
        return future.get();
    }
    Json savedManager() { return ask("load")["manager"]; }
    // The rules the daemon keeps in its saved provider configuration, as python would see them.
    Json savedRules() {
        Json manager = savedManager();
        if (manager.is_null())
            return nullptr;
        auto bytes = base64Decode(
            manager["providerConfiguration"]["configuration"]["data"].get<std::string>());
        return Json::parse(std::string(bytes->begin(), bytes->end()));
    }
    std::string settingsLog() {
        std::ifstream in(directory / "settings");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    std::vector<RuleStats> stats() {
        std::optional<std::vector<RuleStats>> result;
        controller->requestStats([&](auto s) { result = std::move(s); });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return result.value_or(std::vector<RuleStats>{});
    }
    static bool hasStats(const std::vector<RuleStats>& stats, const UUID& id) {
        return std::any_of(stats.begin(), stats.end(),
                           [&](const RuleStats& s) { return s.ruleID == id; });
    }
    void makeReady() {
        controller->handleActivationResult(ExtensionActivationResult::completed);
        ASSERT_TRUE(waitFor([&] { return controller->manager != nullptr; }));
    }
};

} // namespace

TEST_F(ProxyControllerTest, ActivationStateMachine) {
    using State = ProxyController::ExtensionState;
    EXPECT_EQ(controller->extensionState, State{State::Unknown{}});

    int posted = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        std::string(ProxyController::didChangeNotification), controller.get(),
        [&](const Notification&) { ++posted; });
    // The state is activating when the one notification goes out, before the request.
    controller->delegate.reset();
    struct Seen : ProxyControllerDelegate {
        std::vector<std::pair<bool, std::size_t>> calls; // activating?, requests submitted then
        std::vector<std::shared_ptr<ExtensionActivationRequest>>* submitted;
        void proxyControllerDidChange(ProxyController& c) override {
            calls.emplace_back(c.extensionState.is<State::Activating>(), submitted->size());
        }
    };
    auto seen = std::make_shared<Seen>();
    seen->submitted = &submitted;
    controller->delegate = seen;
    controller->activateExtension();
    EXPECT_EQ(seen->calls, (std::vector<std::pair<bool, std::size_t>>{{true, 0}}));
    ASSERT_EQ(submitted.size(), 1u);
    EXPECT_EQ(submitted[0]->identifier(), "com.orvendal.Tardigon.ProxyExtension");
    // The system answers through the request's delegate: the controller.
    const auto& request = *submitted[0];
    const ExtensionProperties existing{"com.orvendal.Tardigon.ProxyExtension", "0.9"};
    const ExtensionProperties replacement{"com.orvendal.Tardigon.ProxyExtension", "1.0"};
    EXPECT_EQ(posted, 1);

    struct Step {
        std::function<void()> event;
        State state;
        int notifications;
    };
    const PlatformError superseded{"system-extension", 12, "superseded"};
    const Step steps[] = {
        {[&] {
             EXPECT_EQ(controller->actionForReplacingExtension(request, existing, replacement),
                       ExtensionReplacementAction::replace);
         },
         {State::Activating{}},
         0},
        {[&] { controller->requestNeedsUserApproval(request); }, {State::NeedsApproval{}}, 1},
        {[&] { controller->requestNeedsUserApproval(request); }, {State::NeedsApproval{}}, 1},
        {[&] {
             controller->handleActivationResult(ExtensionActivationResult::willCompleteAfterReboot);
         },
         {State::Failed{"Restart your computer to finish installing the extension."}},
         1},
        {[&] { controller->requestDidFailWithError(request, superseded); },
         {State::Failed{"Restart your computer to finish installing the extension."}},
         0},
        {[&] {
             controller->requestDidFailWithError(request,
                                                 {"system-extension", 4, "Extension not found."});
         },
         {State::Failed{"Extension not found."}},
         1},
        {[&] {
             controller->requestDidFailWithError(request, {"posix", 12, "Cannot allocate memory"});
         },
         {State::Failed{"Cannot allocate memory"}},
         1},
        {[&] { controller->activateExtension(); }, {State::Activating{}}, 1},
        {[&] {
             controller->requestDidFinishWithResult(request, ExtensionActivationResult::completed);
         },
         {State::Ready{}},
         1},
        {[&] { controller->requestDidFailWithError(request, superseded); }, {State::Ready{}}, 0},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        int before = posted;
        steps[i].event();
        EXPECT_EQ(controller->extensionState, steps[i].state) << "step " << i;
        EXPECT_EQ(posted - before, steps[i].notifications) << "step " << i;
    }
    EXPECT_EQ(submitted.size(), 2u);

    EXPECT_EQ((State{State::Failed{"a"}}), (State{State::Failed{"a"}}));
    EXPECT_NE((State{State::Failed{"a"}}), (State{State::Failed{"b"}}));
    EXPECT_NE((State{State::Failed{""}}), (State{State::Unknown{}}));
    EXPECT_NE((State{State::Ready{}}), (State{State::NeedsApproval{}}));

    // A completed activation without a daemon: no configuration yet, and no error.
    ASSERT_TRUE(waitFor([&] { return controller->manager != nullptr; }));
    settle();
    EXPECT_FALSE(controller->hasConfiguration);
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_EQ(controller->proxyStatus, VPNStatus::invalid);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ProxyControllerTest, ApplyBeforeReadyOnlyTracksWhetherTheProxyIsNeeded) {
    daemon.start(directory);
    struct Step {
        std::vector<AppRule> rules;
        bool needed;
        int notifications;
    };
    const Step steps[] = {
        {{rule(false)}, false, 0},
        {{rule(false), rule(true)}, true, 1},
        {{rule(true)}, true, 0},
        {{}, false, 1},
    };
    for (const auto& s : steps) {
        int before = delegate->calls;
        controller->apply(configuration(s.rules));
        EXPECT_EQ(controller->isNeeded, s.needed);
        EXPECT_EQ(delegate->calls - before, s.notifications);
    }
    controller->activateExtension(); // activating is not ready either
    controller->apply(configuration({rule(true)}));
    settle();
    EXPECT_EQ(controller->manager, nullptr) << "the platform was asked";
    EXPECT_TRUE(savedManager().is_null());
    EXPECT_FALSE(controller->isIdle());
}

TEST_F(ProxyControllerTest, ApplyFollowsTheRulesRowByRow) {
    daemon.start(directory);
    makeReady();
    EXPECT_FALSE(controller->hasConfiguration);
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::disconnected; }));
    EXPECT_TRUE(controller->isIdle());

    // Ready, no enabled rule, no configuration saved: nothing.
    controller->apply(configuration({rule(false)}));
    settle();
    EXPECT_TRUE(savedManager().is_null());

    // Ready, a rule enabled, not connected: the whole configuration saved and started, with
    // the disabled rules, the controller's simulator map and not the one handed in.
    AppRule first = rule(true);
    AppRule off = rule(false, "wget");
    controller->simulatorBundleIdentifiers = {{"ABCDE12345.com.example.App", "com.example.App"}};
    ThrottleConfiguration handedIn = configuration({first, off});
    handedIn.simulatorBundleIdentifiers = std::map<std::string, std::string>{{"x", "y"}};
    controller->apply(handedIn);
    EXPECT_TRUE(controller->isStarting) << "a reply sent now says starting, not off";
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::connected; }));
    EXPECT_FALSE(controller->isStarting);
    Json manager = savedManager();
    EXPECT_EQ(manager["enabled"], true);
    EXPECT_EQ(manager["onDemandEnabled"], true);
    EXPECT_EQ(manager["providerBundleIdentifier"], "com.orvendal.Tardigon.ProxyExtension");
    EXPECT_EQ(manager["serverAddress"], "Tardigon");
    EXPECT_EQ(manager["localizedDescription"], "Tardigon");
    EXPECT_EQ(manager["providerConfiguration"].size(), 1u);
    Json rules = savedRules();
    EXPECT_EQ(rules["rules"].size(), 2u);
    EXPECT_EQ(rules["rules"][1]["isEnabled"], false);
    EXPECT_EQ(rules["simulatorBundleIdentifiers"],
              (Json{{"ABCDE12345.com.example.App", "com.example.App"}}));
    EXPECT_EQ(settingsLog(), "on\n");
    EXPECT_TRUE(controller->connectedSince());
    EXPECT_FALSE(controller->isIdle());

    // Connected, running with on-demand on: the rules go as a message and are saved (a daemon
    // started again runs them), without starting the proxy again; without a simulator map
    // neither carries one.
    controller->simulatorBundleIdentifiers.clear();
    AppRule second = rule(true, "python3");
    controller->apply(configuration({first, second}));
    std::vector<RuleStats> current;
    ASSERT_TRUE(waitFor([&] {
        current = stats();
        return hasStats(current, second.id);
    }));
    EXPECT_TRUE(hasStats(current, first.id));
    EXPECT_FALSE(hasStats(current, off.id));
    EXPECT_TRUE(waitFor([&] { return controller->hasConfiguration; }))
        << "refreshed by the load before the save";
    ASSERT_TRUE(waitFor([&] {
        return savedRules()["rules"].size() == 2 &&
               savedRules()["rules"][1]["appIdentifier"] == "python3";
    })) << savedRules().dump();
    rules = savedRules();
    EXPECT_FALSE(rules.contains("simulatorBundleIdentifiers"));
    EXPECT_EQ(savedManager()["onDemandEnabled"], true);
    settle();
    EXPECT_EQ(settingsLog(), "on\n");

    // Replies of the running provider reach their callers on the main queue.
    std::optional<std::optional<ConnectionActivity>> activity;
    controller->requestActivity(first.id, [&](auto a) {
        EXPECT_TRUE(MainQueue::isCurrent());
        activity = a;
    });
    EXPECT_FALSE(activity) << "answered before the provider could";
    ASSERT_TRUE(waitFor([&] { return activity.has_value(); }));
    ASSERT_TRUE(*activity);
    EXPECT_TRUE((*activity)->connections.empty());
    bool cleared = false;
    controller->clearActivity(first.id, [&] { cleared = true; });
    EXPECT_FALSE(cleared);
    ASSERT_TRUE(waitFor([&] { return cleared; }));

    // The last enabled rule off: on-demand off, saved, the proxy stopped; the rules stay.
    controller->apply(configuration({first, second}));
    AppRule firstOff = first, secondOff = second;
    firstOff.isEnabled = secondOff.isEnabled = false;
    controller->apply(configuration({firstOff, secondOff}));
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::disconnected; }));
    manager = savedManager();
    EXPECT_EQ(manager["onDemandEnabled"], false);
    EXPECT_EQ(manager["enabled"], true);
    EXPECT_EQ(savedRules(), rules);
    EXPECT_EQ(settingsLog(), "on\noff\n");
    ASSERT_TRUE(waitFor([&] { return controller->isIdle(); }));
    EXPECT_FALSE(controller->connectedSince());

    // Stopped with on-demand off: nothing more.
    controller->apply(configuration({firstOff}));
    settle();
    EXPECT_EQ(savedManager(), manager);
    EXPECT_EQ(settingsLog(), "on\noff\n");

    // Not connected: every message operation answers at once, empty.
    bool statsCalled = false, activityCalled = false, clearCalled = false;
    controller->requestStats([&](auto s) { statsCalled = s.empty(); });
    controller->requestActivity(first.id, [&](auto a) { activityCalled = !a; });
    controller->clearActivity(first.id, [&] { clearCalled = true; });
    EXPECT_TRUE(statsCalled && activityCalled && clearCalled);

    // Enabled again, not connected, configuration present but on-demand off: saved and started.
    controller->apply(configuration({first}));
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::connected; }));
    EXPECT_EQ(savedRules()["rules"].size(), 1u);
    EXPECT_EQ(savedManager()["onDemandEnabled"], true);
    EXPECT_EQ(controller->lastError, std::nullopt);
}

TEST_F(ProxyControllerTest, LastErrorHoldsTheFailureUntilTheNextFullSave) {
    ScopedLogCapture log;
    using State = ProxyController::ExtensionState;
    // A completed activation whose daemon is gone when it is asked: the extension waits again,
    // saying why, and a rule turned on meanwhile sends nothing and reports no error of a socket
    // nobody serves.
    makeReady();
    ASSERT_TRUE(waitFor([&] { return controller->extensionState.is<State::Failed>(); }));
    EXPECT_EQ(
        controller->extensionState,
        (State{State::Failed{ProxyController::extensionStoppedText(controller->systemdRuns)}}));
    controller->apply(configuration({rule(true)}));
    settle();
    EXPECT_EQ(controller->lastError, std::nullopt);
    EXPECT_FALSE(controller->hasConfiguration);

    // The daemon cannot store the configuration: its own words, and nothing started; a start
    // that failed is not still starting.
    daemon.start(directory);
    fs::remove_all(directory / "state");
    std::ofstream(directory / "state") << "";
    makeReady();
    controller->apply(configuration({rule(true)}));
    EXPECT_TRUE(controller->isStarting);
    ASSERT_TRUE(waitFor([&] { return controller->lastError.has_value(); }));
    EXPECT_FALSE(controller->isStarting) << "a start that failed is not still starting";
    controller->saveConfiguration(configuration({rule(true)}));
    EXPECT_EQ(controller->lastError, std::nullopt) << "a full save clears the error at once";
    ASSERT_TRUE(waitFor([&] { return controller->lastError.has_value(); }));
    EXPECT_NE(*controller->lastError, PlatformError::posix(ENOENT).text);
    settle();
    EXPECT_TRUE(controller->lastError) << "kept until the next full save";
    EXPECT_EQ(settingsLog(), "");

    // Rules that cannot be encoded are reported, and neither saved nor started.
    fs::remove(directory / "state");
    fs::create_directories(directory / "state");
    controller->saveConfiguration(configuration({rule(false)}));
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::connected; }));
    controller->disable();
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::disconnected; }));
    Json before = savedManager();
    AppRule broken = rule(true);
    NetworkConditions conditions;
    conditions.latencyMs = std::numeric_limits<double>::infinity();
    broken.profile = ThrottleProfile{ConstantShape{conditions}};
    controller->saveConfiguration(configuration({broken}));
    ASSERT_TRUE(waitFor([&] { return controller->lastError.has_value(); }));
    EXPECT_NE(controller->lastError->find("could not be handed to the extension"),
              std::string::npos);
    settle();
    EXPECT_EQ(savedManager(), before);
    EXPECT_EQ(settingsLog(), "on\noff\n");

    // The next good save clears it and starts the proxy.
    controller->saveConfiguration(configuration({rule(true)}));
    EXPECT_EQ(controller->lastError, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::connected; }));
    settle();
    EXPECT_EQ(controller->lastError, std::nullopt);
    // Every failure was one error line with the description.
    auto errors = log.sink().messages(LogLevel::error);
    EXPECT_GE(errors.size(), 3u);
}

TEST_F(ProxyControllerTest, TheManagerIsAdoptedOnceAndObservedOnce) {
    daemon.start(directory);
    controller->loadManager([](const auto&) {}); // the launch
    makeReady();                                 // and the completed activation
    auto adopted = controller->manager;
    bool continued = false;
    controller->loadManager([&](const auto& m) { continued = m == adopted; });
    ASSERT_TRUE(waitFor([&] { return continued; }));

    // One controller notification for each status the session posts.
    int sessionPosts = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        std::string(ProviderSession::statusDidChangeNotification), adopted->connection().get(),
        [&](const Notification&) { ++sessionPosts; });
    settle();
    int before = delegate->calls;
    sessionPosts = 0;
    controller->saveConfiguration(configuration({rule(true)}));
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::connected; }));
    settle();
    // The save itself notifies twice (error cleared, manager loaded); the rest are statuses.
    EXPECT_GT(sessionPosts, 0);
    EXPECT_EQ(delegate->calls - before, 2 + sessionPosts);
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(ProxyControllerTest, AnAnswerThatNeverComesIsAnAbsentReplyOnTheMainQueue) {
    daemon.start(directory);
    makeReady();
    controller->apply(configuration({rule(true)}));
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::connected; }));

    // The daemon dies with the controller still connected: the request fails, later.
    daemon.kill();
    std::optional<std::vector<RuleStats>> result;
    controller->requestStats([&](auto s) {
        EXPECT_TRUE(MainQueue::isCurrent());
        result = s;
    });
    EXPECT_FALSE(result) << "a sent request answers later";
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_TRUE(result->empty());
    ASSERT_TRUE(waitFor([&] { return controller->proxyStatus == VPNStatus::disconnected; }));
}

// While the extension is not ready and no click's request runs, the controller looks for a daemon
// every interval, off the main queue and always on the same one thread; one that answers is
// taken with a request that only takes it, which leaves the state as it was until it answers:
// taken, the extension is ready; gone again, the watch goes on. Looking stops while a click's
// request runs and once ready.
TEST(ProxyControllerWatch, LooksOnlyWhileWaitingAndTakesWhatItFinds) {
    auto loop = std::make_shared<AsioMainQueue>();
    MainQueue::setBackend(loop);
    {
        std::atomic<int> looks{0};
        std::atomic<DaemonSighting> sighting{DaemonSighting::nothing};
        std::atomic<bool> lookedOnMain{false};
        std::mutex threadsMutex;
        std::set<std::thread::id> threads;
        std::vector<std::shared_ptr<ExtensionActivationRequest>> submitted;
        // A socket that takes connections and answers nothing: once ready, the extension stays
        // so, as no daemon's going is seen.
        std::string pattern = (fs::temp_directory_path() / "tardigon-watch-XXXXXX").string();
        const fs::path folder = mkdtemp(pattern.data());
        const std::string socketPath = (folder / "control.sock").string();
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        ProxyController::Options options;
        options.client = ControlClient::make(ControlClient::Options{socketPath});
        options.submitActivation = [&](auto request) { submitted.push_back(std::move(request)); };
        options.lookForDaemon = [&] {
            lookedOnMain = lookedOnMain || MainQueue::isCurrent();
            {
                std::lock_guard lock(threadsMutex);
                threads.insert(std::this_thread::get_id());
            }
            ++looks;
            return sighting.load();
        };
        options.watchInterval = 20ms;
        auto controller = ProxyController::make(options);
        using State = ProxyController::ExtensionState;

        controller->watchForExtension(); // not activated yet
        ASSERT_TRUE(loop->runUntil([&] { return looks >= 3; }));
        EXPECT_TRUE(submitted.empty());

        controller->activateExtension(); // a click's request runs: no looking meanwhile
        loop->runFor(20ms);
        int before = looks;
        loop->runFor(300ms);
        EXPECT_EQ(looks, before);

        controller->handleActivationError(PlatformError{"system-extension", 1, "failed"});
        ASSERT_TRUE(loop->runUntil([&] { return looks >= before + 2; }));
        EXPECT_EQ(submitted.size(), 1u);

        // Found, and gone again before the request takes it: nothing changes, the watch goes on.
        const State failed{State::Failed{"failed"}};
        sighting = DaemonSighting::takes;
        ASSERT_TRUE(loop->runUntil([&] { return submitted.size() == 2; }));
        EXPECT_TRUE(submitted[1]->takesRunningOnly());
        EXPECT_FALSE(submitted[0]->takesRunningOnly());
        EXPECT_EQ(controller->extensionState, failed);
        before = looks;
        loop->runFor(200ms);
        EXPECT_EQ(looks, before) << "looked while its request ran";
        sighting = DaemonSighting::nothing;
        controller->requestDidFailWithError(
            *submitted[1], PlatformError{"system-extension", 4, "No extension answers to take."});
        EXPECT_EQ(controller->extensionState, failed);
        ASSERT_TRUE(loop->runUntil([&] { return looks >= before + 2; }));

        // Found and taken: ready, and no more looking.
        sighting = DaemonSighting::takes;
        ASSERT_TRUE(loop->runUntil([&] { return submitted.size() == 3; }));
        EXPECT_TRUE(submitted[2]->takesRunningOnly());
        controller->requestDidFinishWithResult(*submitted[2], ExtensionActivationResult::completed);
        EXPECT_TRUE(controller->extensionState.is<State::Ready>());
        loop->runFor(20ms);
        before = looks;
        loop->runFor(300ms);
        EXPECT_EQ(looks, before);
        EXPECT_EQ(submitted.size(), 3u);
        EXPECT_FALSE(lookedOnMain);
        EXPECT_EQ(threads.size(), 1u) << "a thread of its own for each look";
        options.client->close();
        close(listener);
        fs::remove_all(folder);
    }
    loop->runFor(50ms);
    MainQueue::setBackend(nullptr);
}

namespace {

// A controller that activates through a real activator and looks with its look, on
// <folder>/control.sock; pkexec and the helper are stand-ins that note each run in runs.log,
// wait for <folder>/go when told to, and fail as a dismissed password prompt does.
struct RealActivation {
    fs::path folder;
    std::shared_ptr<ExtensionActivator> activator;
    std::shared_ptr<ControlClient> client;
    std::shared_ptr<ProxyController> controller;
    std::atomic<int> looks{0};

    RealActivation(const fs::path& where, bool root, bool waitForGo = false,
                   std::chrono::milliseconds reasonDeadline = 2000ms)
        : folder(where) {
        std::ofstream(folder / "installer")
            << "#!/bin/sh\necho $$ > '" << (folder / "installer.pid").string() << "'\n"
            << "echo \"$*\" >> '" << (folder / "runs.log").string() << "'\n"
            << (waitForGo
                    ? "while [ ! -e '" + (folder / "go").string() + "' ]; do sleep 0.02; done\n"
                    : "")
            << "exit 126\n";
        fs::permissions(folder / "installer", fs::perms::owner_all);
        ExtensionActivator::Options activation;
        activation.socketPath = (folder / "control.sock").string();
        activation.pkexec = (folder / "installer").string();
        activation.helperPath = (folder / "installer").string();
        activation.version = "0.0.1"; // any daemon of this build is as new
        activation.isRoot = [root] { return root; };
        activation.statusDeadline = 1s;
        activation.answerWait = 200ms;
        activator = std::make_shared<ExtensionActivator>(activation);
        ControlClient::Options clientOptions;
        clientOptions.socketPath = activation.socketPath;
        clientOptions.firstRetryDelay = 20ms;
        client = ControlClient::make(clientOptions);
        ProxyController::Options options;
        options.client = client;
        options.submitActivation = [activator = activator](auto request) {
            activator->submitRequest(std::move(request));
        };
        options.lookForDaemon = [activator = activator, this] {
            ++looks;
            return activator->look();
        };
        options.watchInterval = 50ms;
        // Installed, as far as the watch can tell, unless a test removes it.
        std::ofstream(folder / "installed") << "";
        options.installedFiles = {(folder / "installed").string()};
        options.reasonDeadline = reasonDeadline;
        controller = ProxyController::make(options);
    }
    ~RealActivation() { client->close(); }
    int runs() const {
        std::ifstream in(folder / "runs.log");
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    }
};

// Notes every state the controller shows.
struct StateLog : ProxyControllerDelegate {
    bool asked = false; // the application asked to install, or a password prompt was up
    void proxyControllerDidChange(ProxyController& c) override {
        asked = asked || c.asksToInstall ||
                c.extensionState.is<ProxyController::ExtensionState::NeedsApproval>();
    }
};

} // namespace

// A daemon the watch sees and that is gone before it is taken (a stand-in that answers one status
// and leaves) makes nobody install or ask, as a user or as root after Not Now: the extension
// stays as it was, and the watch goes on.
TEST_F(ProxyControllerTest, ADaemonGoneBeforeTheWatchTakesItInstallsAndAsksNothing) {
    for (bool root : {false, true}) {
        SCOPED_TRACE(root ? "root" : "user");
        fs::remove(directory / "runs.log");
        RealActivation app(directory, root);
        auto log = std::make_shared<StateLog>();
        app.controller->delegate = log;
        const PlatformError notNow{"system-extension", 11, "The extension was not installed."};
        app.controller->handleActivationError(notNow);
        const auto waiting = app.controller->extensionState;
        app.controller->watchForExtension();

        const std::string path = (directory / "control.sock").string();
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        std::atomic<bool> answered{false};
        std::thread standIn([&] {
            int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char buffer[256];
            (void)!recv(peer, buffer, sizeof buffer, 0);
            const std::string status =
                "{\"id\":1,\"status\":\"disconnected\",\"version\":\"1.0.0\"}\n";
            (void)!send(peer, status.data(), status.size(), MSG_NOSIGNAL);
            close(peer);
            close(listener); // gone; its socket file stays
            answered = true;
        });
        ASSERT_TRUE(waitFor([&] { return answered.load(); }));
        standIn.join();
        // The look after the one that saw it comes once the request that took it answered.
        const int seen = app.looks;
        ASSERT_TRUE(waitFor([&] { return app.looks >= seen + 3; }));
        EXPECT_EQ(app.controller->extensionState, waiting);
        EXPECT_FALSE(log->asked);
        EXPECT_FALSE(app.controller->asksToInstall);
        EXPECT_EQ(app.runs(), 0);
        fs::remove(path);
    }
}

// While an install runs, a second click (at once, or as the install's answer is on its way)
// joins it: one helper run, one answer. As root an approving click answers the question.
TEST_F(ProxyControllerTest, AClickWhileAnInstallRunsJoinsItWithNoSecondHelperRun) {
    using State = ProxyController::ExtensionState;
    for (bool root : {false, true}) {
        SCOPED_TRACE(root ? "root" : "user");
        fs::remove(directory / "runs.log");
        fs::remove(directory / "go");
        RealActivation app(directory, root, true);
        auto& controller = *app.controller;
        controller.activateExtension();
        if (root) {
            ASSERT_TRUE(waitFor([&] { return controller.asksToInstall; }));
            controller.activateExtension(true); // the step's button: the answer
            EXPECT_FALSE(controller.asksToInstall);
        }
        ASSERT_TRUE(waitFor([&] { return app.runs() == 1; }));
        controller.activateExtension();
        controller.activateExtension(true);
        // The run ends and its answer is on its way to the main queue when the next click
        // comes.
        std::ofstream(directory / "go") << "";
        std::string pid;
        std::ifstream(directory / "installer.pid") >> pid;
        auto until = std::chrono::steady_clock::now() + 15s;
        while (fs::exists("/proc/" + pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms); // time for the answer to be sent, not yet read
        controller.activateExtension();
        ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Failed>(); }));
        settle();
        EXPECT_TRUE(controller.extensionState.is<State::Failed>());
        EXPECT_EQ(app.runs(), 1);
    }
}

// A ready extension whose daemon goes, or comes back serving another user, waits again within a
// moment, saying why, with no error of the old daemon left; the daemon back for this user is
// found without a click and the extension is ready again.
TEST_F(ProxyControllerTest, ADaemonThatGoesOrServesAnotherUserPutsTheExtensionBackToWaiting) {
    using State = ProxyController::ExtensionState;
    daemon.start(directory);
    RealActivation app(directory, false);
    auto& controller = *app.controller;
    controller.watchForExtension();
    controller.activateExtension();
    ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Ready>(); }));
    // An error of the daemon that is there: the rules cannot be stored.
    fs::remove_all(directory / "state");
    std::ofstream(directory / "state") << "";
    controller.apply(configuration({rule(true)}));
    ASSERT_TRUE(waitFor([&] { return controller.lastError.has_value(); }));
    fs::remove(directory / "state");

    // In the daemon's place, one that turns this user away.
    const std::string refusal =
        Json{{"id", nullptr}, {"error", "Not allowed to control Tardigon."}}.dump() + "\n";
    std::atomic<bool> stopping{false};
    std::thread standIn;
    auto startRefusing = [&] {
        int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (directory / "control.sock").string();
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        stopping = false;
        standIn = std::thread([&, listener] {
            while (!stopping) {
                pollfd ready{listener, POLLIN, 0};
                if (poll(&ready, 1, 20) != 1)
                    continue;
                int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                (void)!send(peer, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                close(peer);
            }
            close(listener);
        });
    };
    auto stopRefusing = [&] {
        stopping = true;
        if (standIn.joinable())
            standIn.join();
        fs::remove(directory / "control.sock");
    };
    struct Ending {
        std::function<void()> end;
        ~Ending() { end(); }
    } ending{stopRefusing}; // also when an assertion returns early
    const State stopped{
        State::Failed{ProxyController::extensionStoppedText(controller.systemdRuns)}};
    const State anotherUser{State::Failed{std::string(ProxyController::servesAnotherUserText)}};
    enum class Way { gone, anotherUserAtOnce, anotherUserWhileWaiting };
    for (Way way : {Way::gone, Way::anotherUserAtOnce, Way::anotherUserWhileWaiting}) {
        SCOPED_TRACE(static_cast<int>(way));
        daemon.kill();
        fs::remove(directory / "control.sock");
        if (way == Way::anotherUserAtOnce)
            startRefusing();
        const State& waiting = way == Way::anotherUserAtOnce ? anotherUser : stopped;
        ASSERT_TRUE(waitFor([&] { return controller.extensionState == waiting; }))
            << (controller.extensionState.is<State::Ready>() ? "still ready" : "");
        EXPECT_EQ(controller.lastError, std::nullopt);
        // Rule changes while it waits send nothing and fail with nothing; the failure of a step
        // still on its way to the daemon that went says nothing the state does not.
        controller.apply(configuration({rule(true), rule(true, "wget")}));
        controller.report(PlatformError::posix(ENOENT));
        settle();
        EXPECT_EQ(controller.extensionState, waiting);
        EXPECT_EQ(controller.lastError, std::nullopt);
        if (way == Way::anotherUserWhileWaiting) {
            // The watch keeps the reason the one that holds now.
            startRefusing();
            ASSERT_TRUE(waitFor([&] { return controller.extensionState == anotherUser; }));
            stopRefusing();
            ASSERT_TRUE(waitFor([&] { return controller.extensionState == stopped; }));
        }
        stopRefusing();
        daemon.start(directory);
        ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Ready>(); }));
        EXPECT_EQ(controller.lastError, std::nullopt);
        controller.apply(configuration({rule(true)}));
        ASSERT_TRUE(waitFor([&] { return controller.proxyStatus == VPNStatus::connected; }));
        EXPECT_EQ(controller.lastError, std::nullopt);
    }
    EXPECT_EQ(app.runs(), 0);
}

// The text of a daemon that went names systemctl only where systemd runs, as the folder that
// systemd makes at boot tells.
TEST(ProxyControllerTexts, TheStoppedTextNamesSystemctlOnlyWhereSystemdRuns) {
    std::string pattern = (fs::temp_directory_path() / "tardigon-systemd-XXXXXX").string();
    const fs::path folder = mkdtemp(pattern.data());
    for (bool systemd : {true, false}) {
        SCOPED_TRACE(systemd);
        ProxyController::Options options;
        options.client = ControlClient::make(ControlClient::Options{"/nonexistent/control.sock"});
        options.submitActivation = [](auto) {};
        options.systemdFolder = (folder / (systemd ? "" : "missing")).string();
        auto controller = ProxyController::make(options);
        EXPECT_EQ(controller->systemdRuns, systemd);
        EXPECT_EQ(ProxyController::extensionStoppedText(systemd).find("systemctl") !=
                      std::string::npos,
                  systemd);
        options.client->close();
    }
    fs::remove_all(folder);
}

namespace {

// A controller of its own that reaches the daemon through `relay`.
struct RelayedController {
    std::shared_ptr<ControlClient> client;
    std::shared_ptr<ProxyController> controller;
    explicit RelayedController(const Relay& relay) {
        ControlClient::Options options;
        options.socketPath = relay.path();
        options.firstRetryDelay = 20ms;
        options.longestRetryDelay = 200ms;
        client = ControlClient::make(options);
        controller = ProxyController::make({client, [](auto) {}});
    }
    ~RelayedController() { client->close(); }
};

AppRule named(AppRule base, std::string name) {
    base.displayName = std::move(name);
    return base;
}

} // namespace

// What a daemon started again runs is what the user set last: every rule change while the proxy
// runs is saved as well as sent, a burst of changes as one save of the last, without starting the
// proxy again; a change made while the extension waits is saved once it is ready again; and every
// rule turned off meanwhile turns on-demand off in what is saved, and stops the proxy that the
// daemon started again by itself.
TEST_F(ProxyControllerTest, RuleChangesAreSavedCoalescedAlsoThoseMadeWhileTheExtensionWaits) {
    daemon.start(directory);
    Relay relay(directory);
    RelayedController app(relay);
    auto& controller = *app.controller;
    const AppRule curl = rule(true);
    ASSERT_TRUE(connects(controller, curl));
    const int savesBefore = relay.saves;

    for (int i = 0; i < 20; ++i)
        controller.apply(configuration({named(curl, "burst " + std::to_string(i))}));
    ASSERT_TRUE(waitFor([&] { return savedRules()["rules"][0]["displayName"] == "burst 19"; }))
        << savedRules().dump();
    settle();
    EXPECT_EQ(relay.saves - savesBefore, 1) << "a burst of changes is one save";
    EXPECT_EQ(savedManager()["onDemandEnabled"], true);
    EXPECT_EQ(settingsLog(), "on\n") << "started again for a change of its rules";
    // The same rules again (a window that applies them as it opens) save nothing more.
    controller.apply(configuration({named(curl, "burst 19")}));
    settle();
    EXPECT_EQ(relay.saves - savesBefore, 1);

    // Changed while the daemon is away; found again (as the watch finds it): saved then.
    using State = ProxyController::ExtensionState;
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "changed" : "every rule off");
        daemon.kill();
        fs::remove(directory / "control.sock");
        ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Failed>(); }));
        AppRule changed = named(curl, enabled ? "while waiting" : "off while waiting");
        changed.isEnabled = enabled;
        controller.apply(configuration({changed}));
        settle();
        daemon.start(directory);
        // Started again with on-demand on, it runs the rules saved before by itself.
        ASSERT_TRUE(waitFor([&] { return ask("status")["status"] == "connected"; }));
        controller.handleActivationResult(ExtensionActivationResult::completed);
        if (enabled) {
            ASSERT_TRUE(waitFor([&] {
                return savedRules()["rules"][0]["displayName"] == "while waiting";
            })) << savedRules().dump();
            EXPECT_EQ(savedManager()["onDemandEnabled"], true);
        } else {
            ASSERT_TRUE(waitFor([&] { return savedManager()["onDemandEnabled"] == false; }));
            ASSERT_TRUE(waitFor([&] { return ask("status")["status"] == "disconnected"; }));
        }
        EXPECT_EQ(controller.lastError, std::nullopt);
    }
}

// A rule change made while the save of the change before it is on its way (the daemon slow to
// answer) is saved after it: what the daemon keeps, and runs once started again, is the last.
TEST_F(ProxyControllerTest, ARuleChangeMadeWhileTheSaveBeforeItIsOnItsWayIsSavedLast) {
    daemon.start(directory);
    Relay relay(directory);
    RelayedController app(relay);
    auto& controller = *app.controller;
    const AppRule curl = rule(true);
    ASSERT_TRUE(connects(controller, curl));

    relay.holdSaves();
    controller.apply(configuration({named(curl, "first")}));
    ASSERT_TRUE(waitFor([&] { return relay.held == 1; })) << "the first change was not saved";
    controller.apply(configuration({named(curl, "second")}));
    settle();
    relay.release();
    ASSERT_TRUE(waitFor([&] { return savedRules()["rules"][0]["displayName"] == "second"; }))
        << savedRules().dump();
    settle();
    EXPECT_EQ(savedRules()["rules"][0]["displayName"], "second");
    EXPECT_EQ(controller.lastError, std::nullopt);
}

// A link that drops and is made again at once (a daemon restarted quickly, a connection cut) does
// not put a ready extension back to waiting: only a link that cannot be made again does. A failure
// of a request to the daemon that went, on its way when the daemon was found again, is not shown
// as the last error.
TEST_F(ProxyControllerTest, ADroppedLinkMadeAgainAndAStaleFailureLeaveTheExtensionAsItIs) {
    using State = ProxyController::ExtensionState;
    daemon.start(directory);
    Relay relay(directory);
    RelayedController app(relay);
    auto& controller = *app.controller;
    struct Seen : ProxyControllerDelegate {
        bool failed = false;
        void proxyControllerDidChange(ProxyController& c) override {
            failed = failed || c.extensionState.is<State::Failed>();
        }
    };
    auto seen = std::make_shared<Seen>();
    controller.delegate = seen;
    controller.handleActivationResult(ExtensionActivationResult::completed);
    controller.apply(configuration({rule(true)}));
    ASSERT_TRUE(waitFor([&] { return controller.proxyStatus == VPNStatus::connected; }));
    settle();
    for (int round = 0; round < 3; ++round) {
        relay.drop();
        ASSERT_TRUE(waitFor([&] { return controller.proxyStatus != VPNStatus::connected; }));
        ASSERT_TRUE(waitFor([&] { return controller.proxyStatus == VPNStatus::connected; }));
    }
    settle();
    EXPECT_FALSE(seen->failed) << "a dropped link made again at once flipped the extension";
    EXPECT_TRUE(controller.extensionState.is<State::Ready>());

    // The daemon goes and comes back; a failure of a request to the one that went is reported
    // as it is found again, before the failure would show.
    daemon.kill();
    fs::remove(directory / "control.sock");
    ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Failed>(); }));
    daemon.start(directory);
    controller.report(extensionControlError(ExtensionControlErrorCode::connectionLost,
                                            "The connection to the extension was lost."));
    controller.handleActivationResult(ExtensionActivationResult::completed);
    settle();
    EXPECT_TRUE(controller.extensionState.is<State::Ready>());
    EXPECT_EQ(controller.lastError, std::nullopt) << "a stale failure shows";
    // One reported while the daemon stays is shown.
    controller.report(PlatformError::posix(ENOSPC));
    ASSERT_TRUE(waitFor([&] { return controller.lastError.has_value(); }));
}

// A daemon that goes with what the install put in place gone (its program, or its unit) was
// removed: the waiting extension says so, not that it stopped; put back, it says stopped again.
TEST_F(ProxyControllerTest, ADaemonGoneWithItsInstalledFilesSaysTheExtensionWasRemoved) {
    using State = ProxyController::ExtensionState;
    daemon.start(directory);
    RealActivation app(directory, false);
    auto& controller = *app.controller;
    controller.watchForExtension();
    controller.activateExtension();
    ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Ready>(); }));
    const State stopped{
        State::Failed{ProxyController::extensionStoppedText(controller.systemdRuns)}};
    const State removed{State::Failed{std::string(ProxyController::extensionRemovedText)}};
    EXPECT_EQ(std::string(ProxyController::extensionRemovedText).find("systemctl"),
              std::string::npos);
    daemon.kill();
    fs::remove(directory / "control.sock");
    ASSERT_TRUE(waitFor([&] { return controller.extensionState == stopped; }));
    fs::remove(directory / "installed");
    ASSERT_TRUE(waitFor([&] { return controller.extensionState == removed; }));
    std::ofstream(directory / "installed") << "";
    ASSERT_TRUE(waitFor([&] { return controller.extensionState == stopped; }));
    fs::remove(directory / "installed");
    ASSERT_TRUE(waitFor([&] { return controller.extensionState == removed; }));
    daemon.start(directory);
    ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Ready>(); }));
    EXPECT_EQ(app.runs(), 0);
}

// A daemon that served with none of what an install puts in place there (one started from the
// build, as root's scripts/run starts it) was not installed: when it goes, the extension stopped,
// and the watch's looks never say it was removed.
TEST_F(ProxyControllerTest, ADaemonThatNoInstallPutInPlaceIsNotSaidRemovedWhenItGoes) {
    using State = ProxyController::ExtensionState;
    daemon.start(directory);
    RealActivation app(directory, true);
    fs::remove(directory / "installed");
    auto& controller = *app.controller;
    controller.watchForExtension();
    ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Ready>(); }));
    const State stopped{
        State::Failed{ProxyController::extensionStoppedText(controller.systemdRuns)}};
    daemon.kill();
    fs::remove(directory / "control.sock");
    ASSERT_TRUE(waitFor([&] { return controller.extensionState == stopped; }));
    // Each look starts once the one before was seen.
    const int looked = app.looks;
    ASSERT_TRUE(waitFor([&] { return app.looks >= looked + 3; }));
    EXPECT_EQ(controller.extensionState, stopped);
    EXPECT_EQ(app.runs(), 0);
}

namespace {

// Another user's daemon in this one's place: on <path>, it answers every connection with its
// refusal of this user, until it is destroyed.
class RefusingDaemon {
public:
    explicit RefusingDaemon(const fs::path& path) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 8) != 0)
            std::abort();
        thread_ = std::thread([this] {
            const std::string refusal =
                Json{{"id", nullptr}, {"error", "Not allowed to control Tardigon."}}.dump() + "\n";
            while (!stopping_) {
                pollfd ready{listener_, POLLIN, 0};
                if (poll(&ready, 1, 20) != 1)
                    continue;
                int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0)
                    continue;
                (void)!send(peer, refusal.data(), refusal.size(), MSG_NOSIGNAL);
                close(peer);
            }
        });
    }
    ~RefusingDaemon() {
        stopping_ = true;
        thread_.join();
        close(listener_);
    }

private:
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Notes the failures the controller shows, as they change, and those a reader is told: the ones
// it shows with why the daemon went known, each once while it stays.
struct ReasonLog : ProxyControllerDelegate {
    std::vector<std::string> shown, told;
    void proxyControllerDidChange(ProxyController& c) override {
        const auto* failed =
            std::get_if<ProxyController::ExtensionState::Failed>(&c.extensionState.value);
        if (!failed)
            return;
        if (shown.empty() || shown.back() != failed->message)
            shown.push_back(failed->message);
        if (!c.reasonPending && (told.empty() || told.back() != failed->message))
            told.push_back(failed->message);
    }
};

} // namespace

// Why a ready extension's daemon went is told once, in the words the window ends on: removed,
// with its files gone before it stops or only after; another user's, with that user's daemon
// there before the link is made again or only after; and stopped or removed once that user's
// daemon stops or goes too. A daemon the watch took while its files were missing, stopping after
// they came back, stopped: it is not shown as removed on the way.
TEST_F(ProxyControllerTest, WhyTheDaemonWentIsToldOnceInTheWordsTheWindowEndsOn) {
    using State = ProxyController::ExtensionState;
    using Texts = std::vector<std::string>;
    RealActivation app(directory, false, false, 3s);
    auto& controller = *app.controller;
    auto log = std::make_shared<ReasonLog>();
    controller.delegate = log;
    const std::string stopped = ProxyController::extensionStoppedText(controller.systemdRuns);
    const std::string removed(ProxyController::extensionRemovedText);
    const std::string anotherUser(ProxyController::servesAnotherUserText);
    const fs::path installed = directory / "installed";
    const fs::path socketPath = directory / "control.sock";
    // What was told once `count` reasons were and the last is settled, and a while after.
    auto told = [&](std::size_t count) {
        EXPECT_TRUE(waitFor([&] { return log->told.size() >= count && !controller.reasonPending; }))
            << testing::PrintToString(log->shown);
        loop->runFor(1s);
        return log->told;
    };

    fs::remove(installed);
    daemon.start(directory);
    controller.watchForExtension();
    ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Ready>(); }));
    std::ofstream(installed) << "";
    daemon.kill();
    fs::remove(socketPath);
    EXPECT_EQ(told(1), Texts{stopped});
    EXPECT_EQ(log->shown, Texts{stopped});

    enum class Way { removedFirst, removedAfter, anotherUserFirst, anotherUserAfter };
    for (Way way :
         {Way::removedFirst, Way::removedAfter, Way::anotherUserFirst, Way::anotherUserAfter}) {
        SCOPED_TRACE(static_cast<int>(way));
        daemon.start(directory);
        ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Ready>(); }));
        // The controller's link made to this daemon, so that its going is heard on that link.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        app.client->request(Json{{"op", "status"}}, [answered](auto answer, auto) {
            if (answer)
                *answered = true;
        });
        ASSERT_TRUE(waitFor([&] { return answered->load(); }));
        log->shown.clear();
        log->told.clear();
        std::optional<RefusingDaemon> other;
        switch (way) {
        case Way::removedFirst:
            fs::remove(installed);
            daemon.kill();
            fs::remove(socketPath);
            break;
        case Way::removedAfter: // as the remover does
            daemon.kill();
            fs::remove(socketPath);
            ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Failed>(); }));
            fs::remove(installed);
            break;
        case Way::anotherUserFirst:
            // In place before this user's daemon stops: the link made again meets it.
            other.emplace(directory / "other.sock");
            fs::rename(directory / "other.sock", socketPath);
            daemon.kill();
            break;
        case Way::anotherUserAfter:
            daemon.kill();
            fs::remove(socketPath);
            ASSERT_TRUE(waitFor([&] { return controller.extensionState.is<State::Failed>(); }));
            other.emplace(socketPath);
            break;
        }
        if (way == Way::removedFirst || way == Way::removedAfter) {
            EXPECT_EQ(told(1), Texts{removed});
            EXPECT_EQ(log->shown, (Texts{stopped, removed}));
        } else {
            EXPECT_EQ(told(1), Texts{anotherUser});
            // Refused on the link made again, or found by the watch after "stopped" showed.
            EXPECT_EQ(log->shown, way == Way::anotherUserFirst ? Texts{anotherUser}
                                                               : (Texts{stopped, anotherUser}));
            // That user's daemon stops; or is removed.
            other.reset();
            fs::remove(socketPath);
            const bool remove = way == Way::anotherUserAfter;
            if (remove)
                fs::remove(installed);
            EXPECT_EQ(told(2), (Texts{anotherUser, remove ? removed : stopped}));
        }
        std::ofstream(installed) << "";
    }
    EXPECT_EQ(app.runs(), 0);
}

// A look that never answers leaves no reason open for good: once the controller has waited its
// while, "stopped" holds and is told.
TEST_F(ProxyControllerTest, WhyTheDaemonWentSettlesAsStoppedWhenNoLookAnswers) {
    daemon.start(directory);
    auto stuck = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = stuck->get_future().share();
    ProxyController::Options options;
    options.client = client;
    options.submitActivation = [](auto) {};
    options.lookForDaemon = [released] {
        released.wait();
        return DaemonSighting::nothing;
    };
    options.watchInterval = 20ms;
    options.installedFiles = {};
    options.reasonDeadline = 300ms;
    controller = ProxyController::make(options);
    struct Released {
        std::shared_ptr<std::promise<void>> stuck;
        ~Released() { stuck->set_value(); } // the watch's thread is the process's
    } release{stuck};
    makeReady();
    daemon.kill();
    fs::remove(directory / "control.sock");
    using State = ProxyController::ExtensionState;
    ASSERT_TRUE(waitFor([&] { return controller->extensionState.is<State::Failed>(); }));
    EXPECT_TRUE(controller->reasonPending);
    ASSERT_TRUE(waitFor([&] { return !controller->reasonPending; }));
    EXPECT_EQ(controller->extensionState,
              State{State::Failed{ProxyController::extensionStoppedText(controller->systemdRuns)}});
}
