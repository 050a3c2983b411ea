// The application's side of the control socket (ProxyManager, ProviderSession, ControlClient)
// against the real daemon: ExtensionDaemon with a recording host, unprivileged, in a child
// process on a temporary socket, so that it can be killed and started again.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

#include "extension/ChildDaemon.h"
#include "platform/Bundle.h"
#include "platform/ExtensionActivator.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/ProxyManager.h"

using namespace tardigon;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* daemonDirectoryVariable = "TARDIGON_TEST_CONTROL_DAEMON_DIR";

// Answers every message with what it saw, except "stall", which it never answers.
class EchoProvider : public ProxyProvider {
public:
    void startProxy(const std::map<std::string, std::string>&,
                    StartCompletion completion) override {
        setTunnelNetworkSettings(NetworkSettings{},
                                 [completion](auto error) { completion(error); });
    }
    void stopProxy(ProviderStopReason, StopCompletion completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>&) override { return false; }
    void handleAppMessage(Bytes message, MessageCompletion completion) override {
        std::string text(message.begin(), message.end());
        if (text == "\"stall\"")
            return;
        std::string reply = "{\"saw\":" + text + "}";
        if (completion)
            completion(Bytes(reply.begin(), reply.end()));
    }
};

const bool startedAsDaemon =
    serveAsChildDaemon(daemonDirectoryVariable, [] { return std::make_shared<EchoProvider>(); });

struct ProxyManagerTest : ::testing::Test {
    fs::path directory;
    std::shared_ptr<AsioMainQueue> loop = std::make_shared<AsioMainQueue>();
    ChildDaemon daemon{daemonDirectoryVariable};
    std::vector<VPNStatus> notified;
    NotificationObserverToken observer;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tardigon-control-XXXXXX").string();
        directory = mkdtemp(pattern.data());
        MainQueue::setBackend(loop);
    }
    void TearDown() override {
        daemon.kill();
        if (observer)
            NotificationCenter::defaultCenter().removeObserver(observer);
        MainQueue::setBackend(nullptr);
        fs::remove_all(directory);
    }

    std::shared_ptr<ControlClient> client(ControlClient::Options options = {}) {
        options.socketPath = (directory / "control.sock").string();
        if (options.firstRetryDelay == ControlClient::Options().firstRetryDelay) {
            options.firstRetryDelay = 20ms;
            options.longestRetryDelay = 200ms;
        }
        return ControlClient::make(options);
    }

    // Records every status posted for `session`, on the main queue.
    void follow(const std::shared_ptr<ProviderSession>& session) {
        observer = NotificationCenter::defaultCenter().addObserver(
            std::string(ProviderSession::statusDidChangeNotification), session.get(),
            [this, session](const Notification&) {
                EXPECT_TRUE(MainQueue::isCurrent());
                notified.push_back(session->status());
            });
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout = 10s) {
        return loop->runUntil(condition, timeout);
    }

    std::pair<std::vector<std::shared_ptr<ProxyManager>>, std::optional<PlatformError>>
    loadAll(const std::shared_ptr<ControlClient>& c) {
        std::optional<
            std::pair<std::vector<std::shared_ptr<ProxyManager>>, std::optional<PlatformError>>>
            result;
        ProxyManager::loadAllFromPreferences(
            [&](auto managers, auto error) { result.emplace(managers, error); }, c);
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return result.value_or(decltype(result)::value_type{});
    }

    std::optional<PlatformError>
    wait(const std::function<void(ProxyManager::Completion)>& operation) {
        bool done = false;
        std::optional<PlatformError> result;
        operation([&](std::optional<PlatformError> error) {
            EXPECT_TRUE(MainQueue::isCurrent());
            result = error;
            done = true;
        });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return result;
    }

    std::optional<Bytes> message(const std::shared_ptr<ProviderSession>& session,
                                 const std::string& text) {
        auto answer = std::make_shared<std::promise<std::optional<Bytes>>>();
        auto error = session->sendProviderMessage(
            Bytes(text.begin(), text.end()),
            [answer](std::optional<Bytes> bytes) { answer->set_value(bytes); });
        EXPECT_FALSE(error);
        auto future = answer->get_future();
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    }

    std::shared_ptr<ProxyManager> configuredManager(const std::shared_ptr<ControlClient>& c) {
        auto manager = ProxyManager::make(c);
        manager->protocolConfiguration =
            TunnelProviderProtocol{"com.orvendal.Tardigon.ProxyExtension",
                                   "Tardigon",
                                   {{"configuration", Bytes{'{', '}', 0, 0xff}},
                                    {"note", std::string("text stays text")}}};
        manager->localizedDescription = "Tardigon";
        manager->isEnabled = true;
        manager->isOnDemandEnabled = true;
        manager->onDemandRules = {OnDemandRule{}};
        return manager;
    }

    std::shared_ptr<ProxyManager> savedManager(const std::shared_ptr<ControlClient>& c) {
        auto manager = configuredManager(c);
        EXPECT_FALSE(wait([&](auto done) { manager->saveToPreferences(done); }));
        return manager;
    }
};

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

} // namespace

TEST_F(ProxyManagerTest, NoDaemonMeansNoSavedManagers) {
    auto c = client();
    auto [managers, error] = loadAll(c); // no socket at all
    EXPECT_TRUE(managers.empty());
    EXPECT_FALSE(error);

    // A socket file that nobody listens on refuses the connection: the same.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (directory / "control.sock").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    std::tie(managers, error) = loadAll(c);
    EXPECT_TRUE(managers.empty());
    EXPECT_FALSE(error);

    // Other operations do fail, with the system's reason.
    auto manager = configuredManager(c);
    auto saveError = wait([&](auto done) { manager->saveToPreferences(done); });
    ASSERT_TRUE(saveError);
    EXPECT_TRUE(saveError->isPOSIX(ECONNREFUSED)) << saveError->text;
}

TEST_F(ProxyManagerTest, EveryOperationAgainstTheDaemon) {
    daemon.start(directory);
    auto c = client();
    auto [none, noError] = loadAll(c);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(noError);

    auto manager = savedManager(c);
    auto session = manager->connection();
    follow(session);

    // A second load sees the same configuration; bytes stay bytes and text stays text.
    auto [managers, error] = loadAll(c);
    ASSERT_FALSE(error);
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0]->protocolConfiguration, manager->protocolConfiguration);
    EXPECT_EQ(managers[0]->localizedDescription, "Tardigon");
    EXPECT_TRUE(managers[0]->isEnabled);
    EXPECT_TRUE(managers[0]->isOnDemandEnabled);
    EXPECT_EQ(managers[0]->connection(), session); // one daemon, one session

    auto fresh = ProxyManager::make(c);
    EXPECT_FALSE(wait([&](auto done) { fresh->loadFromPreferences(done); }));
    EXPECT_EQ(fresh->protocolConfiguration, manager->protocolConfiguration);

    // While stopped, a message gets no answer.
    EXPECT_FALSE(message(session, "{\"requestStats\":{}}"));

    EXPECT_FALSE(wait([&](auto done) { session->startVPNTunnel(done); }));
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::connected; }));
    ASSERT_TRUE(
        waitFor([&] { return !notified.empty() && notified.back() == VPNStatus::connected; }));
    ASSERT_TRUE(session->connectedDate());
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *session->connectedDate()), 60s);

    EXPECT_EQ(message(session, "{\"requestStats\":{}}"),
              bytesOf("{\"saw\":{\"requestStats\":{}}}"));
    EXPECT_TRUE(session->sendProviderMessage(Bytes{0xff, 0xfe}, [](auto) { ADD_FAILURE(); }));

    EXPECT_FALSE(wait([&](auto done) { session->stopVPNTunnel(done); }));
    ASSERT_TRUE(waitFor([&] { return notified.back() == VPNStatus::disconnected; }));
    EXPECT_FALSE(session->connectedDate());

    // The daemon's refusal reaches the caller as the request's failure, in its own words.
    manager->isEnabled = false;
    EXPECT_FALSE(wait([&](auto done) { manager->saveToPreferences(done); }));
    auto startError = wait([&](auto done) { session->startVPNTunnel(done); });
    ASSERT_TRUE(startError);
    EXPECT_EQ(startError->domain, extensionControlErrorDomain);
    EXPECT_EQ(startError->text, "The proxy configuration is not enabled.");

    // A manager without a protocol configuration is not sent.
    auto empty = ProxyManager::make(c);
    EXPECT_TRUE(wait([&](auto done) { empty->saveToPreferences(done); }));
}

// Against a socket that takes the connection and never answers, so that only the client's own
// deadline can end the request: the daemon would answer a stalled provider at its deadline.
// Nothing else has to happen within the deadline, so a short one holds on a busy machine; the
// failure may come as late as scheduling makes it.
TEST_F(ProxyManagerTest, ARequestPastItsDeadlineFails) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (directory / "control.sock").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 8), 0); // the kernel completes the connection; nobody reads it

    ControlClient::Options options;
    options.requestDeadline = 300ms;
    auto c = client(options);
    auto answer = std::make_shared<std::promise<std::optional<PlatformError>>>();
    auto started = std::chrono::steady_clock::now();
    c->request(Json{{"op", "status"}},
               [answer](auto, auto error) { answer->set_value(std::move(error)); });
    auto future = answer->get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready) << "the deadline never fired";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    auto error = future.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, extensionControlErrorDomain);
    EXPECT_EQ(error->code, static_cast<std::int64_t>(ExtensionControlErrorCode::timedOut));
    c->close();
    close(fd);
}

TEST_F(ProxyManagerTest, ReconnectsAndSubscribesAgainAfterTheDaemonIsKilled) {
    daemon.start(directory);
    auto c = client();
    auto manager = savedManager(c); // enabled with on demand: a restarted daemon starts by itself
    auto session = manager->connection();
    follow(session);
    EXPECT_FALSE(wait([&](auto done) { session->startVPNTunnel(done); }));
    ASSERT_TRUE(
        waitFor([&] { return !notified.empty() && notified.back() == VPNStatus::connected; }));

    // A request in flight when the daemon dies fails at once, not at its deadline.
    auto stalled = std::make_shared<std::promise<std::optional<Bytes>>>();
    ASSERT_FALSE(session->sendProviderMessage(
        bytesOf("\"stall\""), [stalled](auto bytes) { stalled->set_value(bytes); }));
    // The daemon reads one connection's lines in order: once a later message is answered, the
    // stalled one has reached it.
    EXPECT_EQ(message(session, "3"), bytesOf("{\"saw\":3}"));
    auto killedAt = std::chrono::steady_clock::now();
    daemon.kill();
    auto future = stalled->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 10s);
    ASSERT_TRUE(waitFor([&] { return notified.back() == VPNStatus::disconnected; }));

    // Nothing but the restart: the client comes back by itself and follows the new daemon.
    manager->isOnDemandEnabled = false; // changed locally; the reconnection's load restores it
    notified.clear();
    daemon.start(directory);
    // The daemon is this test program started again: on two busy cores that alone can take
    // seconds before it answers, then it starts the proxy on demand.
    ASSERT_TRUE(
        waitFor([&] { return !notified.empty() && notified.back() == VPNStatus::connected; }, 30s));
    ASSERT_TRUE(waitFor([&] { return manager->isOnDemandEnabled; }));
    EXPECT_EQ(message(session, "1"), bytesOf("{\"saw\":1}"));
}

TEST_F(ProxyManagerTest, ALineOverTheCapDropsTheConnectionWhichComesBack) {
    daemon.start(directory);
    ControlClient::Options options;
    options.maximumLineLength = 400;
    auto c = client(options);
    auto manager = savedManager(c);
    auto session = manager->connection();
    EXPECT_FALSE(wait([&](auto done) { session->startVPNTunnel(done); }));
    ASSERT_TRUE(waitFor([&] { return session->status() == VPNStatus::connected; }));

    std::string big = "\"" + std::string(600, 'x') + "\""; // its echo is longer than the cap
    EXPECT_FALSE(message(session, big));
    EXPECT_EQ(message(session, "2"), bytesOf("{\"saw\":2}"));
}

// A control socket served by someone else (here a process of uid 65534) is not the daemon:
// nothing is sent to it and the load fails rather than reporting "no daemon".
TEST_F(ProxyManagerTest, RefusesAPeerOfAnotherUser) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to start a process of another user";
    fs::permissions(directory, fs::perms::all);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (directory / "control.sock").c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 8) != 0)
            _exit(3);
        (void)!write(ready[1], "x", 1);
        for (;;) {
            int peer = accept(fd, nullptr, nullptr);
            const char reply[] =
                "{\"id\":1,\"manager\":null}\n{\"id\":2,\"status\":\"connected\"}\n";
            (void)!write(peer, reply, sizeof reply - 1);
        }
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    auto [managers, error] = loadAll(client());
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(managers.empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, extensionControlErrorDomain);
    EXPECT_EQ(error->code, static_cast<std::int64_t>(ExtensionControlErrorCode::untrustedPeer));
}

// What the activator reads to decide whether the running daemon is older than the application.
TEST_F(ProxyManagerTest, TheDaemonReportsTheApplicationsVersion) {
    EXPECT_FALSE(ExtensionActivator::runningVersion((directory / "control.sock").string(), 500ms));
    daemon.start(directory);
    Bundle application(fs::path(), fs::path(TARDIGON_SOURCE_DIR) / "Tardigon/resources");
    ASSERT_FALSE(application.version().empty());
    EXPECT_EQ(ExtensionActivator::runningVersion((directory / "control.sock").string(), 2s),
              application.version());
}
