#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon/ExtensionDaemon.h"
#include "platform/ThreadPool.h"

namespace extension_daemon_tests {

using namespace tardigon;

namespace {

class RecordingHost : public ProviderHost {
public:
    std::function<std::optional<TunnelProviderProtocol>()> configuration;
    std::mutex mutex;
    std::vector<std::optional<NetworkSettings>> applied;
    std::optional<PlatformError> refusal; // what applying settings fails with
    int delayMilliseconds = 0;            // before the answer

    void applyNetworkSettings(std::optional<NetworkSettings> settings,
                              SettingsCompletion completion) override {
        std::optional<PlatformError> error;
        {
            std::lock_guard lock(mutex);
            applied.push_back(settings);
            if (settings)
                error = refusal;
        }
        asio::post(ThreadPool::shared().context(), [completion, error, delay = delayMilliseconds] {
            if (delay)
                usleep(delay * 1000);
            completion(error);
        });
    }
    std::optional<TunnelProviderProtocol> protocolConfiguration() const override {
        return configuration();
    }
};

// Starts by handing settings to its host, answers every message with what it saw.
class EchoProvider : public ProxyProvider {
public:
    std::optional<TunnelProviderProtocol> seenAtStart;
    bool startHangs = false; // the start never completes
    std::mutex mutex;
    std::vector<MessageCompletion> unanswered; // of the messages that say "silent"

    void startProxy(const std::map<std::string, std::string>&,
                    StartCompletion completion) override {
        seenAtStart = protocolConfiguration();
        if (startHangs)
            return;
        NetworkSettings settings;
        settings.tunnelRemoteAddress = "127.0.0.1";
        setTunnelNetworkSettings(settings, [completion](auto error) { completion(error); });
    }
    void stopProxy(ProviderStopReason, StopCompletion completion) override { completion(); }
    bool handleNewFlow(const std::shared_ptr<AppProxyFlow>&) override { return false; }
    void handleAppMessage(Bytes message, MessageCompletion completion) override {
        std::string text = "{\"saw\":" + std::string(message.begin(), message.end()) + "}";
        if (!completion)
            return;
        if (text.find("\"silent\"") != std::string::npos) {
            std::lock_guard lock(mutex);
            unanswered.push_back(std::move(completion));
            return;
        }
        if (text.find("\"slow\"") == std::string::npos)
            return completion(Bytes(text.begin(), text.end()));
        // A provider that takes three seconds to answer this one.
        auto timer = std::make_shared<asio::steady_timer>(ThreadPool::shared().context(),
                                                          std::chrono::seconds(3));
        timer->async_wait([timer, completion, text](const asio::error_code&) {
            completion(Bytes(text.begin(), text.end()));
        });
    }
};

class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~Client() { close(fd_); }

    Json call(const std::string& line) {
        sendLine(line);
        return next();
    }
    void sendLine(const std::string& line) {
        std::string text = line + "\n";
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // The next line, skipping pushed events unless asked for them; null after `waitMs` of silence.
    Json next(bool events = false, int waitMs = 3000) {
        for (;;) {
            auto end = pending_.find('\n');
            if (end != std::string::npos) {
                Json message = Json::parse(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                if (!events && message.contains("event")) {
                    events_.push_back(message);
                    continue;
                }
                return message;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, waitMs) != 1)
                return Json();
            char buffer[4096];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return Json();
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void finishSending() { shutdown(fd_, SHUT_WR); }
    // The next pushed event, in order, whether it came before or after the answers read since.
    Json nextEvent() {
        if (!events_.empty()) {
            Json event = events_.front();
            events_.erase(events_.begin());
            return event;
        }
        return next(true);
    }
    // Waits for a pushed status.
    bool sawStatus(const std::string& status) {
        for (int i = 0; i < 20; ++i) {
            for (auto& e : events_)
                if (e["status"] == status)
                    return true;
            Json message = next(true);
            if (message.is_null())
                return false;
            if (message.contains("event"))
                events_.push_back(message);
        }
        return false;
    }

private:
    int fd_;
    std::string pending_;
    std::vector<Json> events_;
};

struct Daemon {
    std::shared_ptr<EchoProvider> provider = std::make_shared<EchoProvider>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::unique_ptr<ExtensionDaemon> daemon;

    std::optional<std::string> startError;

    explicit Daemon(const std::string& directory, bool expectStart = true,
                    const std::function<void(DaemonOptions&, EchoProvider&)>& adjust = {}) {
        DaemonOptions options;
        options.stateDirectory = directory + "/state";
        options.controlSocket = directory + "/run/control.sock";
        if (adjust)
            adjust(options, *provider);
        daemon = std::make_unique<ExtensionDaemon>(options, provider, host);
        host->configuration = [this] { return daemon->protocolConfiguration(); };
        provider->setHost(host);
        startError = daemon->start();
        if (expectStart) {
            EXPECT_FALSE(startError) << *startError;
        }
    }
};

std::string managerJSON(bool enabled, bool onDemand) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"onDemandEnabled":)" +
           (onDemand ? "true" : "false") +
           R"(,"providerBundleIdentifier":"com.orvendal.Tardigon.ProxyExtension","serverAddress":"Tardigon","localizedDescription":"Tardigon","providerConfiguration":{"configuration":{"data":"eyJydWxlcyI6W119"}}})";
}

std::string managerJSON(bool enabled) {
    return managerJSON(enabled, enabled);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

TEST(ExtensionDaemon, SavesStartsAnswersMessagesAndStartsByItselfAfterARestart) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tardigon-daemon-XXXXXX").string();
    std::string directory = mkdtemp(pattern.data());
    {
        Daemon d(directory);
        Client client(directory + "/run/control.sock");
        EXPECT_EQ(client.call(R"({"id":1,"op":"load"})"),
                  Json::parse(R"({"id":1,"manager":null})"));
        EXPECT_EQ(client.call(R"({"id":2,"op":"start"})")["error"],
                  "No proxy configuration was saved.");
        Json subscribed = client.call(R"({"id":3,"op":"subscribe"})");
        EXPECT_EQ(subscribed["id"], 3);
        EXPECT_EQ(subscribed["status"], "disconnected");
        EXPECT_TRUE(subscribed["version"].is_string());
        // Not connected: a message has no answer.
        EXPECT_EQ(client.call(R"({"id":4,"op":"message","data":"{\"requestStats\":{}}"})"),
                  Json::parse(R"({"id":4,"data":null})"));

        EXPECT_EQ(
            client.call(std::string(R"({"id":5,"op":"save","manager":)") + managerJSON(true) + "}"),
            Json::parse(R"({"id":5})"));
        EXPECT_EQ(client.call(R"({"id":6,"op":"load"})")["manager"],
                  Json::parse(managerJSON(true)));
        EXPECT_EQ(client.call(R"({"id":7,"op":"start"})"), Json::parse(R"({"id":7})"));
        EXPECT_TRUE(client.sawStatus("connecting"));
        EXPECT_TRUE(client.sawStatus("connected"));
        Json status = client.call(R"({"id":8,"op":"status"})");
        EXPECT_EQ(status["status"], "connected");
        EXPECT_TRUE(status["connectedDate"].is_number());

        // The provider read the configuration as bytes.
        ASSERT_TRUE(d.provider->seenAtStart);
        EXPECT_EQ(
            std::get<Bytes>(d.provider->seenAtStart->providerConfiguration.at("configuration")),
            Bytes({'{', '"', 'r', 'u', 'l', 'e', 's', '"', ':', '[', ']', '}'}));

        EXPECT_EQ(client.call(R"({"id":9,"op":"message","data":"{\"requestStats\":{}}"})"),
                  Json::parse(R"({"id":9,"data":"{\"saw\":{\"requestStats\":{}}}"})"));

        for (const char* bad :
             {R"({"id":10})", R"({"id":10,"op":"fly"})", R"({"id":10,"op":"message","data":3})",
              R"({"id":10,"op":"save","manager":{"enabled":"yes"}})"})
            EXPECT_TRUE(client.call(bad).contains("error")) << bad;
        // A bad save changed nothing.
        EXPECT_EQ(client.call(R"({"id":11,"op":"load"})")["manager"],
                  Json::parse(managerJSON(true)));

        EXPECT_EQ(client.call(R"({"id":12,"op":"stop"})"), Json::parse(R"({"id":12})"));
        EXPECT_TRUE(client.sawStatus("disconnected"));
        std::lock_guard lock(d.host->mutex);
        ASSERT_EQ(d.host->applied.size(), 2u);
        EXPECT_TRUE(d.host->applied[0].has_value());
        EXPECT_FALSE(d.host->applied[1].has_value()); // the interception was withdrawn
    }
    {
        // A new daemon finds the enabled, on-demand manager and starts by itself.
        Daemon d(directory);
        Client client(directory + "/run/control.sock");
        bool connected = false;
        for (int i = 0; i < 100 && !connected; ++i) {
            connected = client.call(R"({"op":"status"})")["status"] == "connected";
            if (!connected)
                usleep(20000);
        }
        EXPECT_TRUE(connected);
        // Saving it disabled stops the proxy.
        client.call(R"({"op":"subscribe"})");
        client.call(std::string(R"({"op":"save","manager":)") + managerJSON(false) + "}");
        EXPECT_TRUE(client.sawStatus("disconnected"));
    }
    {
        Daemon d(directory);
        Client client(directory + "/run/control.sock");
        EXPECT_EQ(client.call(R"({"op":"status"})")["status"], "disconnected");
        EXPECT_EQ(client.call(R"({"op":"start"})")["error"],
                  "The proxy configuration is not enabled.");
    }
    std::filesystem::remove_all(directory);
}

std::string temporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tardigon-daemon-XXXXXX").string();
    return mkdtemp(pattern.data());
}

TEST(ExtensionDaemon, AFailedStartIsAnsweredWithItsReason) {
    std::string directory = temporaryDirectory();
    {
        Daemon d(directory);
        d.host->refusal = PlatformError{"NEAppProxyErrorDomain", 2, "nft: command not found"};
        Client client(directory + "/run/control.sock");
        client.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
        client.call(R"({"op":"subscribe"})");
        Json answer = client.call(R"({"id":3,"op":"start"})");
        EXPECT_EQ(answer["id"], 3);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_NE(answer["error"].get<std::string>().find("nft: command not found"),
                  std::string::npos)
            << answer.dump();
        EXPECT_EQ(client.call(R"({"op":"status"})")["status"], "disconnected");
        // Subscribers hear it went back to disconnected, and whatever the start put in place is
        // withdrawn.
        EXPECT_TRUE(client.sawStatus("connecting"));
        EXPECT_TRUE(client.sawStatus("disconnected"));
        std::lock_guard lock(d.host->mutex);
        ASSERT_EQ(d.host->applied.size(), 2u);
        EXPECT_TRUE(d.host->applied[0].has_value());
        EXPECT_FALSE(d.host->applied[1].has_value());
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, ASecondDaemonOnTheSameSocketIsRefusedAndAStaleSocketIsReplaced) {
    std::string directory = temporaryDirectory();
    {
        Daemon first(directory);
        Daemon second(directory, false);
        ASSERT_TRUE(second.startError);
        EXPECT_NE(second.startError->find("already"), std::string::npos) << *second.startError;
        // The first one still answers on its socket.
        Client client(directory + "/run/control.sock");
        EXPECT_EQ(client.call(R"({"id":1,"op":"status"})")["status"], "disconnected");
    }
    {
        // A socket file nobody listens on any more is replaced.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = directory + "/run/control.sock";
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
        Daemon third(directory);
        Client client(path);
        EXPECT_EQ(client.call(R"({"id":1,"op":"status"})")["status"], "disconnected");
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, AStartRequestDuringAFailingStartGetsItsReason) {
    std::string directory = temporaryDirectory();
    {
        // The saved manager makes the daemon start by itself, and that start fails.
        Daemon first(directory);
        Client client(directory + "/run/control.sock");
        client.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
    }
    {
        auto provider = std::make_shared<EchoProvider>();
        auto host = std::make_shared<RecordingHost>();
        host->refusal = PlatformError{"NEAppProxyErrorDomain", 2, "nft: command not found"};
        host->delayMilliseconds = 300; // the start on demand is still under way when asked
        DaemonOptions options;
        options.stateDirectory = directory + "/state";
        options.controlSocket = directory + "/run/control.sock";
        auto daemon = std::make_unique<ExtensionDaemon>(options, provider, host);
        host->configuration = [&daemon] { return daemon->protocolConfiguration(); };
        provider->setHost(host);
        ASSERT_FALSE(daemon->start());
        Client client(directory + "/run/control.sock");
        Json answer = client.call(R"({"id":2,"op":"start"})");
        EXPECT_NE(answer.value("error", "").find("nft: command not found"), std::string::npos)
            << answer.dump();
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, AMessageThatTakesSecondsHoldsUpNoOtherAnswer) {
    std::string directory = temporaryDirectory();
    {
        Daemon d(directory);
        Client slow(directory + "/run/control.sock");
        Client other(directory + "/run/control.sock");
        slow.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
        ASSERT_EQ(slow.call(R"({"id":1,"op":"start"})"), Json::parse(R"({"id":1})"));

        slow.sendLine(R"({"id":2,"op":"message","data":"{\"slow\":{}}"})");
        usleep(100000); // the message is with the provider
        // Another client, and the same one, are answered while the provider thinks.
        EXPECT_EQ(other.call(R"({"id":7,"op":"status"})")["status"], "connected");
        Json own = slow.call(R"({"id":3,"op":"status"})");
        EXPECT_EQ(own["id"], 3);
        EXPECT_EQ(own["status"], "connected");
        EXPECT_EQ(own["connectedDate"], other.call(R"({"op":"status"})")["connectedDate"]);
        // The slow answer comes later, matched by its id.
        EXPECT_EQ(slow.next(false, 10000),
                  Json::parse(R"({"id":2,"data":"{\"saw\":{\"slow\":{}}}"})"));
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, AProviderThatDoesNotAnswerInTimeIsAnsweredFor) {
    std::string directory = temporaryDirectory();
    {
        constexpr double deadline = 0.2;
        Daemon d(directory, true, [](DaemonOptions& options, EchoProvider&) {
            options.providerDeadline = deadline;
        });
        Client client(directory + "/run/control.sock");
        client.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
        ASSERT_EQ(client.call(R"({"id":1,"op":"start"})"), Json::parse(R"({"id":1})"));

        auto asked = std::chrono::steady_clock::now();
        Json answer = client.call(R"({"id":2,"op":"message","data":"{\"silent\":{}}"})");
        std::chrono::duration<double> waited = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(answer, Json::parse(R"({"id":2,"data":null})"));
        EXPECT_GE(waited.count(), deadline);
        // The provider's answer after the deadline is dropped: the next line answers the next
        // request.
        std::vector<ProxyProvider::MessageCompletion> unanswered;
        {
            std::lock_guard lock(d.provider->mutex);
            unanswered.swap(d.provider->unanswered);
        }
        ASSERT_EQ(unanswered.size(), 1u);
        std::string late = R"({"late":true})";
        unanswered[0](Bytes(late.begin(), late.end()));
        EXPECT_EQ(client.call(R"({"id":3,"op":"status"})")["id"], 3);
    }
    {
        // A start that never completes is answered for in the same time.
        Daemon d(directory, true, [](DaemonOptions& options, EchoProvider& provider) {
            options.providerDeadline = 0.2;
            provider.startHangs = true;
        });
        Client client(directory + "/run/control.sock");
        EXPECT_EQ(client.call(R"({"id":4,"op":"start"})"),
                  Json::parse(R"({"id":4,"error":"The proxy did not start within 0.2 seconds."})"));
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, ASubscriberThatIsGoneIsDroppedAndTheOthersStillHearEveryChange) {
    std::string directory = temporaryDirectory();
    {
        Daemon d(directory);
        std::string path = directory + "/run/control.sock";
        // Subscribed first, so the push to it that fails comes before the others'.
        auto gone = std::make_unique<Client>(path);
        gone->call(R"({"op":"subscribe"})");
        Client staying(path);
        staying.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
        staying.call(R"({"op":"subscribe"})");
        // It finishes sending, and the daemon closes it once all is answered.
        gone->finishSending();
        EXPECT_TRUE(gone->next(true).is_null());
        gone.reset();

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(staying.call(R"({"id":1,"op":"start"})"), Json::parse(R"({"id":1})"));
            ASSERT_EQ(staying.call(R"({"id":2,"op":"stop"})"), Json::parse(R"({"id":2})"));
            for (const char* status : {"connecting", "connected", "disconnecting", "disconnected"})
                EXPECT_EQ(staying.nextEvent()["status"], status);
        }
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, StartsByItselfOnlyWhenTheSavedManagerIsEnabledAndOnDemand) {
    struct Case {
        bool enabled, onDemand, starts;
    };
    for (Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false},
                   Case{false, false, false}}) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << ", on demand " << c.onDemand);
        std::string directory = temporaryDirectory();
        writeFile(directory + "/state/proxy-manager-0.json", managerJSON(c.enabled, c.onDemand));
        {
            Daemon d(directory);
            // The start on demand hands the host its settings before start() returns.
            {
                std::lock_guard lock(d.host->mutex);
                EXPECT_EQ(d.host->applied.size(), c.starts ? 1u : 0u);
            }
            Client client(directory + "/run/control.sock");
            EXPECT_EQ(client.call(R"({"op":"load"})")["manager"],
                      Json::parse(managerJSON(c.enabled, c.onDemand)));
            if (c.starts) {
                bool connected = false;
                for (int i = 0; i < 500 && !connected; ++i) {
                    connected = d.daemon->status() == ExtensionDaemon::Status::connected;
                    if (!connected)
                        usleep(10000);
                }
                EXPECT_TRUE(connected);
            } else {
                EXPECT_EQ(d.daemon->status(), ExtensionDaemon::Status::disconnected);
            }
        }
        std::filesystem::remove_all(directory);
    }
}

// What one user saved is never served to another: a daemon serving another user (or root alone)
// starts with nothing, neither on demand nor through "load", and the user it was saved for gets
// it back. A file an older daemon saved names no user, so it is served to nobody.
TEST(ExtensionDaemon, ASavedConfigurationIsServedOnlyToTheUserItWasSavedFor) {
    std::string directory = temporaryDirectory();
    auto servingUser = [](std::optional<uid_t> uid) {
        return [uid](DaemonOptions& options, EchoProvider&) { options.allowedUid = uid; };
    };
    auto connectedSoon = [](Daemon& d) {
        for (int i = 0; i < 500; ++i) {
            if (d.daemon->status() == ExtensionDaemon::Status::connected)
                return true;
            usleep(10000);
        }
        return false;
    };
    {
        Daemon d(directory, true, servingUser(1501));
        Client client(directory + "/run/control.sock");
        ASSERT_EQ(
            client.call(std::string(R"({"id":1,"op":"save","manager":)") + managerJSON(true) + "}"),
            Json::parse(R"({"id":1})"));
    }
    // The older daemon's file, whoever it was for.
    writeFile(directory + "/state/proxy-manager.json", managerJSON(true));
    for (std::optional<uid_t> other : {std::optional<uid_t>(1502), std::optional<uid_t>()}) {
        SCOPED_TRACE(other ? std::to_string(*other) : "root alone");
        Daemon d(directory, true, servingUser(other));
        Client client(directory + "/run/control.sock");
        EXPECT_EQ(client.call(R"({"id":2,"op":"load"})"),
                  Json::parse(R"({"id":2,"manager":null})"));
        EXPECT_EQ(client.call(R"({"op":"status"})")["status"], "disconnected");
        EXPECT_EQ(client.call(R"({"op":"start"})")["error"], "No proxy configuration was saved.");
        std::lock_guard lock(d.host->mutex);
        EXPECT_TRUE(d.host->applied.empty());
    }
    {
        Daemon d(directory, true, servingUser(1501));
        EXPECT_TRUE(connectedSoon(d));
        Client client(directory + "/run/control.sock");
        EXPECT_EQ(client.call(R"({"op":"load"})")["manager"], Json::parse(managerJSON(true)));
    }
    // Left in place: it may be someone's, and a newer daemon reads it never.
    EXPECT_TRUE(std::filesystem::exists(directory + "/state/proxy-manager.json"));
    std::filesystem::remove_all(directory);
}

// An application tells its own daemon from another user's by the uid every status carries: the
// answers to "status" and "subscribe" and each pushed change; 0 for root's daemon.
TEST(ExtensionDaemon, EveryStatusSaysWhomTheDaemonServes) {
    for (std::optional<uid_t> served : {std::optional<uid_t>(1501), std::optional<uid_t>()}) {
        SCOPED_TRACE(served ? std::to_string(*served) : "root alone");
        uid_t expected = served.value_or(0);
        std::string directory = temporaryDirectory();
        {
            Daemon d(directory, true, [served](DaemonOptions& options, EchoProvider&) {
                options.allowedUid = served;
            });
            Client client(directory + "/run/control.sock");
            EXPECT_EQ(client.call(R"({"op":"status"})")["servedUid"], expected);
            Json subscribed = client.call(R"({"op":"subscribe"})");
            EXPECT_EQ(subscribed["servedUid"], expected);
            EXPECT_TRUE(subscribed["version"].is_string());
            client.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
            ASSERT_EQ(client.call(R"({"id":1,"op":"start"})"), Json::parse(R"({"id":1})"));
            for (const char* status : {"connecting", "connected"}) {
                Json event = client.nextEvent();
                EXPECT_EQ(event["status"], status);
                EXPECT_EQ(event["servedUid"], expected) << event.dump();
            }
        }
        std::filesystem::remove_all(directory);
    }
}

TEST(ExtensionDaemon, StoppingTheDaemonWhileTheProxyRunsWithdrawsTheInterception) {
    std::string directory = temporaryDirectory();
    {
        Daemon d(directory);
        Client client(directory + "/run/control.sock");
        client.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
        ASSERT_EQ(client.call(R"({"id":1,"op":"start"})"), Json::parse(R"({"id":1})"));
        d.daemon->stop(); // what SIGTERM does
        EXPECT_EQ(d.daemon->status(), ExtensionDaemon::Status::disconnected);
        std::lock_guard lock(d.host->mutex);
        ASSERT_EQ(d.host->applied.size(), 2u);
        EXPECT_FALSE(d.host->applied[1].has_value());
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, AnUnreadableSavedConfigurationIsIgnoredAndReplacedBySaving) {
    std::string directory = temporaryDirectory();
    writeFile(directory + "/state/proxy-manager-0.json", "{broken");
    {
        Daemon d(directory);
        EXPECT_EQ(d.daemon->status(), ExtensionDaemon::Status::disconnected);
        Client client(directory + "/run/control.sock");
        EXPECT_EQ(client.call(R"({"id":1,"op":"load"})"),
                  Json::parse(R"({"id":1,"manager":null})"));
        EXPECT_EQ(
            client.call(std::string(R"({"id":2,"op":"save","manager":)") + managerJSON(true) + "}"),
            Json::parse(R"({"id":2})"));
        EXPECT_EQ(Json::parse(readFile(directory + "/state/proxy-manager-0.json")),
                  Json::parse(managerJSON(true)));
    }
    std::filesystem::remove_all(directory);
}

// What sits at the saved file's name and is no file of a sane size is not read: the start would
// wait for a FIFO's writer, or read a device or a huge file without end. The daemon starts with
// nothing saved, as with a damaged file.
TEST(ExtensionDaemon, ASavedFileThatIsNoRegularFileOfASaneSizeIsNotRead) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
    };
    for (const Case& c : {
             Case{"a FIFO",
                  [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }},
             Case{"a 300 MB file",
                  [](const std::string& path) {
                      // Sparse: its size is what counts, not what is on disk.
                      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                      bool made = fd >= 0 && ftruncate(fd, off_t{300} << 20) == 0;
                      if (fd >= 0)
                          close(fd);
                      return made;
                  }},
             Case{"a folder",
                  [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }},
             Case{"a device without end",
                  [](const std::string& path) {
                      return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; // zero
                  }},
         }) {
        SCOPED_TRACE(c.name);
        std::string directory = temporaryDirectory();
        std::string saved = directory + "/state/proxy-manager-0.json";
        std::filesystem::create_directories(directory + "/state");
        chmod((directory + "/state").c_str(), 0700);
        if (!c.make(saved)) {
            std::cout << "skipped " << c.name << ": " << std::strerror(errno) << "\n";
            std::filesystem::remove_all(directory);
            continue;
        }
        {
            Daemon d(directory);
            EXPECT_EQ(d.daemon->status(), ExtensionDaemon::Status::disconnected);
            Client client(directory + "/run/control.sock");
            EXPECT_EQ(client.call(R"({"id":1,"op":"load"})"),
                      Json::parse(R"({"id":1,"manager":null})"));
            std::lock_guard lock(d.host->mutex);
            EXPECT_TRUE(d.host->applied.empty());
        }
        std::filesystem::remove_all(directory);
    }
}

TEST(ExtensionDaemon, DirectoriesThatCannotBeMadeFailTheStart) {
    std::string directory = temporaryDirectory();
    writeFile(directory + "/file", "not a directory");
    struct Case {
        std::string state, socket, expected;
    };
    for (const Case& c :
         {Case{directory + "/file/state", directory + "/run/control.sock", "Couldn't create"},
          Case{directory + "/file", directory + "/run/control.sock", "Couldn't create"},
          Case{directory + "/state", directory + "/file/control.sock",
               "Couldn't create the folder"}}) {
        SCOPED_TRACE(c.state + " " + c.socket);
        DaemonOptions options;
        options.stateDirectory = c.state;
        options.controlSocket = c.socket;
        auto provider = std::make_shared<EchoProvider>();
        auto host = std::make_shared<RecordingHost>();
        ExtensionDaemon daemon(options, provider, host);
        auto error = daemon.start();
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.expected), std::string::npos) << *error;
        EXPECT_NE(error->find("Not a directory"), std::string::npos) << *error;
    }
    std::filesystem::remove_all(directory);
}

TEST(ExtensionDaemon, AFailedSaveIsAnsweredAndKeepsTheManagerBefore) {
    std::string directory = temporaryDirectory();
    {
        Daemon d(directory);
        Client client(directory + "/run/control.sock");
        client.call(std::string(R"({"op":"save","manager":)") + managerJSON(true) + "}");
        ASSERT_EQ(client.call(R"({"id":1,"op":"start"})"), Json::parse(R"({"id":1})"));
        // The temporary file's place is taken, so the new file cannot be written.
        std::filesystem::create_directory(directory + "/state/proxy-manager-0.json.tmp");
        Json answer = client.call(std::string(R"({"id":2,"op":"save","manager":)") +
                                  managerJSON(false) + "}");
        EXPECT_EQ(answer["id"], 2);
        EXPECT_NE(answer.value("error", "").find("Couldn't write"), std::string::npos)
            << answer.dump();
        // Nothing changed: not in memory, not on disk, and the proxy still runs.
        EXPECT_EQ(client.call(R"({"op":"load"})")["manager"], Json::parse(managerJSON(true)));
        EXPECT_EQ(Json::parse(readFile(directory + "/state/proxy-manager-0.json")),
                  Json::parse(managerJSON(true)));
        EXPECT_EQ(d.daemon->status(), ExtensionDaemon::Status::connected);
    }
    std::filesystem::remove_all(directory);
}

TEST(SavedProxyManagerStore, ReplacesTheFileAsAWholeRatherThanWritingIntoIt) {
    std::string directory = temporaryDirectory();
    SavedProxyManagerStore store(directory, 0);
    auto first = decodeText<SavedProxyManager>(managerJSON(true));
    auto second = decodeText<SavedProxyManager>(managerJSON(false));
    store.save(first);
    std::string before = readFile(store.filePath());
    // A second name for the old file: a save that writes into the file in place changes it too,
    // and a reader holding it open would see a half-written file.
    std::filesystem::create_hard_link(store.filePath(), directory + "/old");
    store.save(second);
    EXPECT_EQ(readFile(directory + "/old"), before);
    EXPECT_EQ(store.load(), second);
    EXPECT_FALSE(std::filesystem::exists(store.filePath() + ".tmp"));
    struct stat file {};
    ASSERT_EQ(stat(store.filePath().c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    std::filesystem::remove_all(directory);
}

// A link in the state folder, at the saved file's name or at its temporary's, is never followed:
// the file it points to (another user's saved configuration here) is neither handed out by
// "load", nor started on demand, nor written; a save puts a file of its own in the link's place.
TEST(ExtensionDaemon, LinksAtTheSavedFilesNamesAreNotFollowed) {
    for (std::string linked : {"proxy-manager-1501.json", "proxy-manager-1501.json.tmp"}) {
        SCOPED_TRACE(linked);
        std::string directory = temporaryDirectory();
        std::string others = directory + "/state/proxy-manager-1502.json";
        writeFile(others, managerJSON(true));
        ASSERT_EQ(symlink(others.c_str(), (directory + "/state/" + linked).c_str()), 0);
        {
            Daemon d(directory, true,
                     [](DaemonOptions& options, EchoProvider&) { options.allowedUid = 1501; });
            Client client(directory + "/run/control.sock");
            EXPECT_EQ(client.call(R"({"id":1,"op":"load"})"),
                      Json::parse(R"({"id":1,"manager":null})"));
            {
                std::lock_guard lock(d.host->mutex);
                EXPECT_TRUE(d.host->applied.empty()); // nothing started on demand
            }
            EXPECT_EQ(client.call(std::string(R"({"id":2,"op":"save","manager":)") +
                                  managerJSON(false) + "}"),
                      Json::parse(R"({"id":2})"));
        }
        EXPECT_EQ(readFile(others), managerJSON(true));
        struct stat saved {};
        ASSERT_EQ(lstat((directory + "/state/proxy-manager-1501.json").c_str(), &saved), 0);
        EXPECT_TRUE(S_ISREG(saved.st_mode));
        EXPECT_EQ(Json::parse(readFile(directory + "/state/proxy-manager-1501.json")),
                  Json::parse(managerJSON(false)));
        EXPECT_FALSE(std::filesystem::exists(
            std::filesystem::symlink_status(directory + "/state/proxy-manager-1501.json.tmp")));
        std::filesystem::remove_all(directory);
    }
}

// A state folder that users other than root can change (group or others may write, another
// owner, a link at its name) is neither read nor written: the daemon runs with nothing saved, and
// a save is answered with the reason.
TEST(ExtensionDaemon, AStateFolderOthersCanChangeIsNeitherReadNorWritten) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner; // 0: the test's own user
        bool link;
        const char* reason;
    };
    for (const Case& c :
         {Case{"group-writable", 0770, 0, false, "users other than root"},
          Case{"others may write, sticky", 01777, 0, false, "users other than root"},
          Case{"another owner", 0700, 1502, false, "users other than root"},
          Case{"a link to a folder", 0700, 0, true, "it is a link"}}) {
        SCOPED_TRACE(c.name);
        if (c.owner != 0 && geteuid() != 0) {
            std::cout << "skipped " << c.name << ": only root can give a folder away\n";
            continue;
        }
        std::string directory = temporaryDirectory();
        std::string folder = directory + (c.link ? "/real" : "/state");
        writeFile(folder + "/proxy-manager-0.json", managerJSON(true));
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        }
        if (c.link) {
            ASSERT_EQ(symlink(folder.c_str(), (directory + "/state").c_str()), 0);
        }
        {
            Daemon d(directory);
            Client client(directory + "/run/control.sock");
            EXPECT_EQ(client.call(R"({"id":1,"op":"load"})"),
                      Json::parse(R"({"id":1,"manager":null})"));
            {
                std::lock_guard lock(d.host->mutex);
                EXPECT_TRUE(d.host->applied.empty());
            }
            Json answer = client.call(std::string(R"({"id":2,"op":"save","manager":)") +
                                      managerJSON(false) + "}");
            EXPECT_NE(answer.value("error", "").find(c.reason), std::string::npos) << answer.dump();
            EXPECT_NE(answer.value("error", "").find(directory + "/state"), std::string::npos)
                << answer.dump();
        }
        EXPECT_EQ(readFile(folder + "/proxy-manager-0.json"), managerJSON(true));
        EXPECT_FALSE(std::filesystem::exists(folder + "/proxy-manager-0.json.tmp"));
        std::filesystem::remove_all(directory);
    }
}

} // namespace extension_daemon_tests
