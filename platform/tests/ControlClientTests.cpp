// The control client against stand-in sockets that misbehave as no daemon of ours does, written
// on plain blocking sockets: one that never answers, one that accepts and closes at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/ControlClient.h"

using namespace tardigon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A Unix stream socket in a fresh folder, served on a thread of its own: `serve` gets every
// accepted connection; the server stops when the test ends.
class StandInSocket {
public:
    explicit StandInSocket(std::function<void(int)> serve) : serve_(std::move(serve)) {
        std::string pattern = (fs::temp_directory_path() / "tardigon-client-XXXXXX").string();
        directory_ = mkdtemp(pattern.data());
        path_ = (directory_ / "control.sock").string();
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0)
            std::abort();
        thread_ = std::thread([this] {
            while (!stopping_) {
                pollfd ready{listener_, POLLIN, 0};
                if (poll(&ready, 1, 20) <= 0)
                    continue;
                int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0)
                    continue;
                ++accepted;
                serve_(connection);
            }
        });
    }
    ~StandInSocket() {
        stopping_ = true;
        thread_.join();
        close(listener_);
        fs::remove_all(directory_);
    }
    const std::string& path() const { return path_; }

    std::atomic<int> accepted{0};

private:
    std::function<void(int)> serve_;
    fs::path directory_;
    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

TEST(ControlClient, ARequestToASocketThatNeverAnswersFailsAtItsDeadline) {
    std::vector<int> open; // the server's thread keeps each connection open, unanswered
    {
        StandInSocket keeping([&open](int fd) { open.push_back(fd); });
        ControlClient::Options options;
        options.socketPath = keeping.path();
        options.requestDeadline = 300ms;
        auto client = ControlClient::make(options);
        std::promise<std::optional<PlatformError>> failed;
        client->request(Json{{"op", "status"}},
                        [&](std::optional<Json>, std::optional<PlatformError> error) {
                            failed.set_value(error);
                        });
        auto future = failed.get_future();
        // Far past the deadline, so that only a deadline that never fires fails here.
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        auto error = future.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, static_cast<std::int64_t>(ExtensionControlErrorCode::timedOut));
        EXPECT_EQ(error->text, "The extension did not answer in time.");
        EXPECT_EQ(keeping.accepted, 1);
        client->close();
    }
    for (int fd : open)
        close(fd);
}

TEST(ControlClient, ASocketThatAcceptsAndClosesIsDialledLessAndLessOften) {
    StandInSocket closing([](int fd) { close(fd); });
    ControlClient::Options options;
    options.socketPath = closing.path();
    options.firstRetryDelay = 20ms;
    options.longestRetryDelay = 5000ms;
    auto client = ControlClient::make(options);
    std::promise<void> answered;
    client->request(Json{{"op", "status"}}, [&](std::optional<Json>, std::optional<PlatformError>) {
        answered.set_value();
    });
    ASSERT_EQ(answered.get_future().wait_for(20s), std::future_status::ready);
    // Doubling from 20 ms dials about eight times in three seconds; a back-off that starts over on
    // every connect dials every 20 ms, over a hundred times.
    std::this_thread::sleep_for(3s);
    EXPECT_GE(closing.accepted, 2) << "the client never came back";
    EXPECT_LE(closing.accepted, 20);
    client->close();
}

// A daemon of this user that answers and then goes (one restarted again and again) is dialled
// again after the first pause each time: the pauses grow only while no daemon answers, so the
// application finds each new daemon as soon as the first time.
TEST(ControlClient, EveryDaemonThatAnswersStartsTheBackOffOver) {
    StandInSocket restarting([](int fd) {
        std::string input;
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (input.find('\n') == std::string::npos && poll(&ready, 1, 3000) == 1) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            input.append(buffer, static_cast<std::size_t>(n));
        }
        if (auto end = input.find('\n'); end != std::string::npos) {
            Json request = Json::parse(input.substr(0, end));
            const std::string answer =
                Json{{"id", request["id"]}, {"status", "disconnected"}}.dump() + "\n";
            (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        close(fd);
    });
    ControlClient::Options options;
    options.socketPath = restarting.path();
    options.firstRetryDelay = 50ms;
    options.longestRetryDelay = 60s;
    auto client = ControlClient::make(options);
    auto connections = std::make_shared<std::atomic<int>>(0);
    client->setLinkHandler([connections](ControlLink link, const std::optional<PlatformError>&) {
        if (link == ControlLink::connected)
            ++*connections;
    });
    client->request(Json{{"op", "status"}}, [](auto, auto) {});
    // Twelve daemons at 50 ms pauses come within a second or so; with pauses that kept doubling
    // the twelfth would come after 50 ms × 2^11, well over a minute and a half.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (*connections < 12 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(*connections, 12);
    client->close();
}

// A daemon that serves another user turns this one away: its own refusal line reads as
// `notAllowed`, so the application can say what it means; any other parting line keeps its words
// and stays a lost connection.
TEST(ControlClient, TheDaemonsRefusalOfThisUserFailsAsNotAllowed) {
    struct Row {
        std::string parting;
        ExtensionControlErrorCode code;
    };
    const Row rows[] = {
        {"Not allowed to control Tardigon.", ExtensionControlErrorCode::notAllowed},
        {"Too many control clients.", ExtensionControlErrorCode::connectionLost},
    };
    // The request written after the connection races the daemon's close: a failed write must
    // not drop the line still to be read. Rounds make a loss of that race show.
    for (int round = 0; round < 10; ++round)
        for (const auto& row : rows) {
            SCOPED_TRACE(row.parting + " round " + std::to_string(round));
            const std::string line = Json{{"id", nullptr}, {"error", row.parting}}.dump() + "\n";
            StandInSocket refusing([&line](int fd) {
                (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                close(fd);
            });
            ControlClient::Options options;
            options.socketPath = refusing.path();
            auto client = ControlClient::make(options);
            std::promise<std::optional<PlatformError>> failed;
            client->request(Json{{"op", "status"}},
                            [&](std::optional<Json>, std::optional<PlatformError> error) {
                                failed.set_value(error);
                            });
            auto future = failed.get_future();
            ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
            auto error = future.get();
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, extensionControlErrorDomain);
            EXPECT_EQ(error->code, static_cast<std::int64_t>(row.code));
            EXPECT_EQ(error->text, row.parting);
            client->close();
        }
}

// Whoever follows the link hears each connection made, each one that cannot be made and each
// drop, with why: a daemon that went is told apart from one that now serves another user.
TEST(ControlClient, TellsHowTheLinkGoes) {
    auto reading = [](int fd) {
        char buffer[256];
        (void)!recv(fd, buffer, sizeof buffer, 0);
    };
    const std::string refusal =
        Json{{"id", nullptr}, {"error", "Not allowed to control Tardigon."}}.dump() + "\n";
    StandInSocket closing([&](int fd) {
        reading(fd);
        close(fd);
    });
    StandInSocket refusing([&](int fd) {
        (void)!send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        close(fd);
    });
    struct Row {
        std::string path;
        std::vector<std::string> links;
    };
    const Row rows[] = {
        {(fs::temp_directory_path() / "tardigon-no-such-folder" / "control.sock").string(),
         {"unreachable posix 2"}},
        // Ended before the daemon said whom it serves: never made.
        {closing.path(), {"unreachable extension-control 3"}},
        {refusing.path(), {"unreachable extension-control 8"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ControlClient::Options options;
        options.socketPath = row.path;
        options.firstRetryDelay = 60s; // no second connection within the test
        auto client = ControlClient::make(options);
        struct Heard {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<std::string> links;
        };
        auto heard = std::make_shared<Heard>();
        client->setLinkHandler(
            [heard](ControlLink link, const std::optional<PlatformError>& error) {
                std::string text = link == ControlLink::connected     ? "connected"
                                   : link == ControlLink::unreachable ? "unreachable"
                                                                      : "dropped";
                if (error)
                    text += " " + error->domain + " " + std::to_string(error->code);
                std::lock_guard lock(heard->mutex);
                heard->links.push_back(text);
                heard->changed.notify_all();
            });
        client->request(Json{{"op", "status"}}, [](auto, auto) {});
        std::unique_lock lock(heard->mutex);
        EXPECT_TRUE(heard->changed.wait_for(
            lock, 20s, [&] { return heard->links.size() >= row.links.size(); }));
        EXPECT_EQ(heard->links, row.links);
        lock.unlock();
        client->close();
    }
}

// The first status of every connection says whom the daemon serves. A daemon that names another
// user (as a re-install for that user leaves it, beside root's app too) gets nothing after that
// status: no save, no start, no load; the request fails as `notAllowed`, as a socket closed to
// this user does, and the link counts as not made. A daemon of this user, or one too old to say,
// gets the request; one that names another user later, in a pushed status, is dropped likewise.
TEST(ControlClient, ADaemonThatServesAnotherUserGetsNothingButTheStatus) {
    const uid_t own = 4242;
    struct Row {
        std::string name;
        Json served; // null: the key is left out
        bool pushesAnotherUser;
        std::vector<std::string> ops;
        std::vector<std::string> links;
        std::optional<ExtensionControlErrorCode> failure;
    };
    const Row rows[] = {
        {"older daemon", nullptr, false, {"subscribe", "save", "load"}, {"connected"}, {}},
        {"this user", own, false, {"subscribe", "save", "load"}, {"connected"}, {}},
        {"root's app beside another user's daemon",
         own + 1,
         false,
         {"subscribe"},
         {"unreachable extension-control 8"},
         ExtensionControlErrorCode::notAllowed},
        {"not a number",
         "4242",
         false,
         {"subscribe"},
         {"unreachable extension-control 8"},
         ExtensionControlErrorCode::notAllowed},
        {"another user pushed later",
         own,
         true,
         {"subscribe", "save", "load"},
         {"connected", "dropped extension-control 8"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto ops = std::make_shared<std::vector<std::string>>();
        auto opsMutex = std::make_shared<std::mutex>();
        StandInSocket daemon([&row, ops, opsMutex, own](int fd) {
            std::string input;
            char buffer[4096];
            for (;;) {
                pollfd ready{fd, POLLIN, 0};
                if (poll(&ready, 1, 3000) != 1)
                    break;
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                input.append(buffer, static_cast<std::size_t>(n));
                for (auto end = input.find('\n'); end != std::string::npos;
                     end = input.find('\n')) {
                    Json request = Json::parse(input.substr(0, end));
                    input.erase(0, end + 1);
                    {
                        std::lock_guard lock(*opsMutex);
                        ops->push_back(request["op"].get<std::string>());
                    }
                    Json answer{{"id", request["id"]}};
                    if (request["op"] == "subscribe") {
                        answer["status"] = "disconnected";
                        if (!row.served.is_null())
                            answer["servedUid"] = row.served;
                    }
                    std::string line = answer.dump() + "\n";
                    if (request["op"] == "load" && row.pushesAnotherUser)
                        line += Json{{"event", "status"},
                                     {"status", "disconnected"},
                                     {"servedUid", own + 1}}
                                    .dump() +
                                "\n";
                    (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
                }
            }
            close(fd);
        });
        ControlClient::Options options;
        options.socketPath = daemon.path();
        options.ownUid = own;
        options.firstRetryDelay = 60s; // no second connection within the test
        auto client = ControlClient::make(options);
        struct Heard {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<std::string> links;
        };
        auto heard = std::make_shared<Heard>();
        client->setLinkHandler(
            [heard](ControlLink link, const std::optional<PlatformError>& error) {
                std::string text = link == ControlLink::connected     ? "connected"
                                   : link == ControlLink::unreachable ? "unreachable"
                                                                      : "dropped";
                if (error)
                    text += " " + error->domain + " " + std::to_string(error->code);
                std::lock_guard lock(heard->mutex);
                heard->links.push_back(text);
                heard->changed.notify_all();
            });
        std::promise<std::optional<PlatformError>> saved;
        client->request(Json{{"op", "save"}, {"manager", Json::object()}},
                        [&](std::optional<Json>, std::optional<PlatformError> error) {
                            saved.set_value(error);
                        });
        auto future = saved.get_future();
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
        auto error = future.get();
        if (row.failure) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain, extensionControlErrorDomain);
            EXPECT_EQ(error->code, static_cast<std::int64_t>(*row.failure));
            EXPECT_EQ(error->text, "Not allowed to control Tardigon.");
        } else {
            EXPECT_FALSE(error) << error->text;
        }
        {
            std::unique_lock lock(heard->mutex);
            EXPECT_TRUE(heard->changed.wait_for(
                lock, 20s, [&] { return heard->links.size() >= row.links.size(); }));
            EXPECT_EQ(heard->links, row.links);
        }
        // What the daemon was sent, once the client had time to send more.
        std::this_thread::sleep_for(300ms);
        {
            std::lock_guard lock(*opsMutex);
            EXPECT_EQ(*ops, row.ops);
        }
        client->close();
    }
}
