#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "daemon/ControlServer.h"
#include "daemon/DaemonOptions.h"
#include "daemon/SavedProxyManager.h"

using namespace tardigon;

namespace {

std::string temporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tardigon-control-XXXXXX").string();
    return mkdtemp(pattern.data());
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    return address;
}

// A stream socket bound to `path`, not yet listening.
int bindSocket(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    auto address = addressOf(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendText(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// How long a read waits for the next bytes before the test gives up. Passing runs never wait
// this long (every read ends on the answers or the close it expects), while a sanitizer build on
// a few busy cores may take seconds per megabyte answer.
constexpr int patienceMs = 30000;

// Reads until `count` lines arrived, the peer closed, or nothing came for `patienceMs`.
std::vector<std::string> readLines(int fd, std::size_t count) {
    std::vector<std::string> lines;
    std::string pending;
    while (lines.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, patienceMs) != 1)
            break;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return lines;
}

struct Drained {
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    bool closed = false; // the peer closed (or reset) the connection
};

// Reads everything until the peer closes, or until nothing came for `quietMs`.
Drained drain(int fd, int quietMs = patienceMs) {
    Drained result;
    std::string pending;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) != 1)
            return result;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            result.closed = true;
            return result;
        }
        result.bytes += static_cast<std::size_t>(n);
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            // Long answers are counted, not kept.
            result.lines.push_back(end < 200 ? pending.substr(0, end) : "<long>");
            pending.erase(0, end + 1);
        }
    }
}

struct Fixture {
    std::string directory = temporaryDirectory();
    std::string path = directory + "/control.sock";
    std::atomic<ControlServer::ClientID> lastClient{0};
    ControlServer server{
        path, std::nullopt,
        [this](ControlServer::ClientID client, const Json& request, ControlServer::Reply reply) {
            lastClient = client;
            if (request.value("op", "") == "fail")
                throw Error("That went wrong.");
            Json answer = Json::object();
            answer["op"] = request.value("op", "");
            if (answer["op"] == "megabyte")
                answer["op"] = std::string(1 << 20, 'm');
            if (request.value("op", "") == "later") {
                std::lock_guard lock(mutex);
                later.push_back([reply, answer] { reply(answer); });
                return;
            }
            reply(answer);
        }};
    std::mutex mutex;                         // guards later
    std::vector<std::function<void()>> later; // replies held back by the test
    Fixture() { EXPECT_FALSE(server.start()); }
    ~Fixture() {
        server.stop();
        std::filesystem::remove_all(directory);
    }
};

} // namespace

TEST(ControlServer, AnswersEachLineInOrderAndStaysUsableAfterBadInput) {
    Fixture f;
    int fd = connectTo(f.path);
    ASSERT_GE(fd, 0);
    // Two requests in one write, one split across writes, and garbage in between.
    sendText(fd, "{\"id\":1,\"op\":\"status\"}\n{\"id\":\"b\",\"op\":\"load\"}\nnot "
                 "json\n[1]\n\n{\"id\":3,");
    sendText(fd, "\"op\":\"fail\"}\r\n{\"op\":\"start\"}\n");
    auto lines = readLines(fd, 6);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], R"({"id":1,"op":"status"})");
    EXPECT_EQ(lines[1], R"({"id":"b","op":"load"})");
    EXPECT_EQ(lines[2], R"({"id":null,"error":"The given data was not valid JSON."})");
    EXPECT_EQ(lines[3], R"({"id":null,"error":"A request must be a JSON object."})");
    EXPECT_EQ(lines[4], R"({"id":3,"error":"That went wrong."})");
    EXPECT_EQ(lines[5], R"({"id":null,"op":"start"})");

    // Events pushed from elsewhere reach the client that asked.
    EXPECT_TRUE(
        f.server.push(f.lastClient, Json::parse(R"({"event":"status","status":"connected"})")));
    EXPECT_EQ(readLines(fd, 1),
              std::vector<std::string>{R"({"event":"status","status":"connected"})"});
    close(fd);
    // A client that is gone cannot be pushed to (once the server noticed).
    for (int i = 0; i < 3000 && f.server.push(f.lastClient, Json::object()); ++i)
        usleep(10000);
    EXPECT_FALSE(f.server.push(f.lastClient, Json::object()));
}

TEST(ControlServer, AnswersWhenRepliesAreReadyInAnyOrderMatchedByID) {
    Fixture f;
    int fd = connectTo(f.path);
    ASSERT_GE(fd, 0);
    sendText(
        fd,
        "{\"id\":1,\"op\":\"later\"}\n{\"id\":2,\"op\":\"later\"}\n{\"id\":3,\"op\":\"now\"}\n");
    EXPECT_EQ(readLines(fd, 1), std::vector<std::string>{R"({"id":3,"op":"now"})"});
    std::vector<std::function<void()>> held;
    for (int i = 0; i < 6000 && held.size() < 2; ++i) {
        {
            std::lock_guard lock(f.mutex);
            held = f.later;
        }
        usleep(5000);
    }
    ASSERT_EQ(held.size(), 2u);
    held[1]();
    held[1](); // a second reply to the same request is ignored
    held[0]();
    // The line after the two answers is the next request's: no second answer to 2 came between.
    sendText(fd, "{\"id\":4,\"op\":\"now\"}\n");
    EXPECT_EQ(readLines(fd, 3),
              (std::vector<std::string>{R"({"id":2,"op":"later"})", R"({"id":1,"op":"later"})",
                                        R"({"id":4,"op":"now"})"}));
    close(fd);
}

TEST(ControlServer, CapsLinesAndClientsAndDropsAClientThatStopsReading) {
    Fixture f;
    int early = connectTo(f.path);
    ASSERT_GE(early, 0);
    // A line without end past the cap is answered once and the connection closed; what came
    // before it on the same connection is answered first.
    int longLine = connectTo(f.path);
    ASSERT_GE(longLine, 0);
    sendText(longLine, "{\"id\":1,\"op\":\"before\"}\n");
    std::string chunk(1 << 20, 'x');
    for (std::size_t sent = 0; sent <= ControlServer::maximumLineLength; sent += chunk.size())
        if (send(longLine, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
            break;
    auto cut = drain(longLine);
    EXPECT_EQ(cut.lines,
              (std::vector<std::string>{R"({"id":1,"op":"before"})",
                                        R"({"id":null,"error":"Request line is too long."})"}));
    EXPECT_TRUE(cut.closed);
    close(longLine);
    // A client that was there all along is still served.
    sendText(early, "{\"id\":2,\"op\":\"status\"}\n");
    EXPECT_EQ(readLines(early, 1), std::vector<std::string>{R"({"id":2,"op":"status"})"});
    close(early);

    // A client that never reads what is pushed to it is dropped; the others are still served.
    int sleeper = connectTo(f.path);
    ASSERT_GE(sleeper, 0);
    sendText(sleeper, "{\"op\":\"hello\"}\n");
    ASSERT_EQ(readLines(sleeper, 1).size(), 1u); // then it reads no more
    auto sleeperID = f.lastClient.load();
    Json big = Json::object();
    big["event"] = std::string(1 << 20, 'y');
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; ++i) {
        dropped = !f.server.push(sleeperID, big);
        if (i > 40)
            usleep(10000);
    }
    EXPECT_TRUE(dropped);
    int other = connectTo(f.path);
    sendText(other, "{\"id\":1,\"op\":\"status\"}\n");
    EXPECT_EQ(readLines(other, 1), std::vector<std::string>{R"({"id":1,"op":"status"})"});
    close(other);
    close(sleeper);

    // Past the client cap a newcomer is told so and closed; the ones inside keep working.
    std::vector<int> clients;
    for (std::size_t i = 0; i < ControlServer::maximumClients; ++i) {
        clients.push_back(connectTo(f.path));
        sendText(clients.back(), "{\"id\":1,\"op\":\"status\"}\n");
        ASSERT_EQ(readLines(clients.back(), 1).size(), 1u); // admitted before the next arrives
    }
    int extra = connectTo(f.path);
    EXPECT_EQ(readLines(extra, 2),
              std::vector<std::string>{R"({"id":null,"error":"Too many control clients."})"});
    close(extra);
    sendText(clients.front(), "{\"id\":2,\"op\":\"status\"}\n");
    EXPECT_EQ(readLines(clients.front(), 1), std::vector<std::string>{R"({"id":2,"op":"status"})"});
    for (int fd : clients)
        close(fd);
}

TEST(ControlServer, DropsAClientWhoseUnreadAnswersPassTheCapAndNoOtherClient) {
    Fixture f;
    int other = connectTo(f.path);
    ASSERT_GE(other, 0);
    // Each is answered with a megabyte.
    std::string request = "{\"op\":\"megabyte\"}\n";
    constexpr std::size_t answerSize = (1 << 20) + 20; // {"id":null,"op":"…"} and its newline

    // Answers below the cap wait for a client that reads late.
    int late = connectTo(f.path);
    ASSERT_GE(late, 0);
    for (int i = 0; i < 4; ++i)
        sendText(late, request);
    auto caughtUp = readLines(late, 4);
    ASSERT_EQ(caughtUp.size(), 4u);
    for (const auto& answer : caughtUp)
        EXPECT_EQ(answer.size() + 1, answerSize);
    sendText(late, "{\"id\":1}\n");
    EXPECT_EQ(readLines(late, 1), std::vector<std::string>{R"({"id":1,"op":""})"});
    close(late);

    // A client that keeps asking and never reads is dropped once its unread answers pass the
    // cap: it gets less than it asked for, then the end of the connection.
    int slow = connectTo(f.path);
    ASSERT_GE(slow, 0);
    sendText(slow, "{\"id\":0}\n");
    ASSERT_EQ(readLines(slow, 1), std::vector<std::string>{R"({"id":0,"op":""})"});
    auto slowID = f.lastClient.load();
    constexpr std::size_t asked = ControlServer::maximumQueuedOutput / (1 << 20) + 4;
    for (std::size_t i = 0; i < asked; ++i)
        sendText(slow, request);
    // It reads only once the server let go of it (or, were there no cap, after a minute).
    for (int i = 0; i < 6000 && f.server.push(slowID, Json::object()); ++i)
        usleep(10000);
    auto dropped = drain(slow);
    EXPECT_TRUE(dropped.closed);
    EXPECT_LT(dropped.bytes, asked * answerSize);
    close(slow);

    sendText(other, "{\"id\":1,\"op\":\"status\"}\n");
    EXPECT_EQ(readLines(other, 1), std::vector<std::string>{R"({"id":1,"op":"status"})"});
    close(other);
}

TEST(ControlServer, SocketFileIsPrivateAndReplacesAStaleOneButNoLiveOne) {
    std::string directory = temporaryDirectory();
    std::string path = directory + "/control.sock";
    auto answerEmpty = [](auto, const Json&, auto reply) { reply(Json::object()); };
    {
        ControlServer first(path, std::nullopt, answerEmpty);
        ASSERT_FALSE(first.start());
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // What a crash leaves: the socket file, bound once, with its listener gone.
    int stale = bindSocket(path);
    ASSERT_GE(stale, 0);
    close(stale);
    ASSERT_TRUE(std::filesystem::is_socket(path));
    ASSERT_LT(connectTo(path), 0); // nobody answers on it
    {
        ControlServer replacing(path, std::nullopt, answerEmpty);
        auto error = replacing.start();
        ASSERT_FALSE(error) << *error;
        int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        sendText(fd, "{\"id\":1}\n");
        EXPECT_EQ(readLines(fd, 1), std::vector<std::string>{R"({"id":1})"});
        close(fd);
    }

    // A live listener that is no server of ours (it holds no lock file) is left alone.
    int live = bindSocket(path);
    ASSERT_GE(live, 0);
    ASSERT_EQ(listen(live, 4), 0);
    {
        ControlServer refused(path, std::nullopt, answerEmpty);
        auto error = refused.start();
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("already running"), std::string::npos) << *error;
    }
    int fd = connectTo(path);
    EXPECT_GE(fd, 0) << "the refused server removed the live one's socket";
    int accepted = accept(live, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(fd);
    close(live);
    unlink(path.c_str());

    // A regular file in the socket's place is never removed.
    { std::ofstream(directory + "/file") << "x"; }
    ControlServer onFile(directory + "/file", std::nullopt, answerEmpty);
    EXPECT_TRUE(onFile.start());
    EXPECT_TRUE(std::filesystem::exists(directory + "/file"));
    std::filesystem::remove_all(directory);
}

// A listener that never accepts, its backlog full: connecting to it would wait for as long as it
// lives. A starting server takes it for the live server it is and is refused at once.
TEST(ControlServer, AListenerThatNeverAcceptsRefusesTheStartWithoutHangingIt) {
    std::string directory = temporaryDirectory();
    std::string path = directory + "/control.sock";
    int listener = bindSocket(path);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        auto address = addressOf(path);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    ASSERT_FALSE(waiting.empty());
    auto answerEmpty = [](auto, const Json&, auto reply) { reply(Json::object()); };
    ControlServer refused(path, std::nullopt, answerEmpty);
    std::promise<std::optional<std::string>> started;
    auto outcome = started.get_future();
    std::thread starting([&] { started.set_value(refused.start()); });
    // Far beyond a refusal's time on a busy machine; only a start that hangs gets there.
    bool returned = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the start hangs on a listener that never accepts";
    // A hung start is let go: the listener accepts, which makes room in its backlog.
    while (!returned) {
        int accepted = accept(listener, nullptr, nullptr);
        if (accepted >= 0)
            close(accepted);
        returned = outcome.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    }
    starting.join();
    auto error = outcome.get();
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("already running"), std::string::npos) << *error;
    EXPECT_TRUE(std::filesystem::is_socket(path)) << "the refused server removed the live socket";
    for (int fd : waiting)
        close(fd);
    close(listener);
    std::filesystem::remove_all(directory);
}

// The lock that keeps two servers off one socket lives in PATH.lock, which a stopping server
// removes. A server refused while another runs leaves that one's lock in place.
TEST(ControlServer, LeavesNoLockFileAndRefusesASecondServerWhileTheFirstRuns) {
    std::string directory = temporaryDirectory();
    std::string path = directory + "/control.sock";
    auto answerEmpty = [](auto, const Json&, auto reply) { reply(Json::object()); };
    {
        ControlServer first(path, std::nullopt, answerEmpty);
        ASSERT_FALSE(first.start());
        for (int i = 0; i < 2; ++i) {
            ControlServer refused(path, std::nullopt, answerEmpty);
            EXPECT_TRUE(refused.start());
        }
        EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
        first.stop();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
        // And started again on the same path.
        ASSERT_FALSE(first.start());
    }
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    std::filesystem::remove_all(directory);
}

// The step between taking the lock and checking the file taken, where a server stopping meanwhile
// removes its file (and another may make and lock a new one): a lock on a file no longer at the
// path holds off nobody, so the start takes the path again, and is refused when the new file is
// another server's.
TEST(ControlServer, ALockOnAFileNoLongerAtThePathIsTakenAgainAtThePath) {
    std::string directory = temporaryDirectory();
    std::string path = directory + "/control.sock.lock";
    int other = -1;
    struct Case {
        const char* name;
        std::function<void()> meanwhile; // at each lock taken
        int expectedErrno;               // 0: locked at the path
    };
    Case cases[] = {
        {"removed", [&] { unlink(path.c_str()); }, 0},
        {"removed and another server's made",
         [&] {
             unlink(path.c_str());
             other = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
         },
         EWOULDBLOCK},
        {"removed again at every try", [&] { unlink(path.c_str()); }, ESTALE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(path) << ""; } // the stopping server's file, opened before its removal
        int calls = 0;
        bool always = c.expectedErrno == ESTALE;
        int fd = ControlServer::takeLockFile(path, [&] {
            if (calls++ == 0 || always)
                c.meanwhile();
        });
        int error = errno;
        if (c.expectedErrno != 0) {
            EXPECT_LT(fd, 0) << "a lock on a file no longer at the path";
            EXPECT_EQ(error, c.expectedErrno) << std::strerror(error);
        } else {
            EXPECT_GE(fd, 0) << std::strerror(error);
            EXPECT_EQ(calls, 2);
            int again = open(path.c_str(), O_RDWR | O_CLOEXEC);
            EXPECT_GE(again, 0) << "no lock file at the path";
            if (again >= 0) {
                EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0)
                    << "the lock taken is not at the path";
                close(again);
            }
        }
        if (fd >= 0)
            close(fd);
        if (other >= 0)
            close(other);
        other = -1;
        unlink(path.c_str());
    }
    std::filesystem::remove_all(directory);
}

// Servers starting at once, while the one serving stops, never both win: the one that wins holds
// the lock at the path, so any later start is refused.
TEST(ControlServer, OfServersStartingAtOnceAsAnotherStopsAtMostOneWins) {
    std::string directory = temporaryDirectory();
    std::string path = directory + "/control.sock";
    auto answerEmpty = [](auto, const Json&, auto reply) { reply(Json::object()); };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const bool stopping = round % 2 == 1; // even rounds: starts alone
        auto serving = std::make_unique<ControlServer>(path, std::nullopt, answerEmpty);
        if (stopping) {
            ASSERT_FALSE(serving->start());
        }
        std::vector<std::unique_ptr<ControlServer>> starting;
        for (int i = 0; i < 3; ++i)
            starting.push_back(std::make_unique<ControlServer>(path, std::nullopt, answerEmpty));
        std::atomic<int> ready{0};
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        auto together = [&] {
            ++ready;
            while (ready < 4)
                std::this_thread::yield();
        };
        threads.emplace_back([&] {
            together();
            if (stopping)
                serving->stop();
        });
        for (auto& server : starting)
            threads.emplace_back([&, server = server.get()] {
                together();
                if (!server->start())
                    ++winners;
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_LE(winners, 1);
        if (!stopping) {
            EXPECT_EQ(winners, 1);
        }
        if (winners == 1) {
            ControlServer later(path, std::nullopt, answerEmpty);
            EXPECT_TRUE(later.start());
            int fd = open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the winner's lock is not at the path";
            if (fd >= 0)
                close(fd);
        }
        starting.clear();
        serving.reset();
        EXPECT_TRUE(std::filesystem::is_empty(directory));
        if (HasFailure())
            break;
    }
    std::filesystem::remove_all(directory);
}

TEST(ControlServer, RefusesClientsOfOtherUsers) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    Fixture f;
    // The file-level mode would stop the other user before SO_PEERCRED does; open it up so the
    // peer check itself is what is tested.
    chmod(f.path.c_str(), 0666);
    chmod(f.directory.c_str(), 0755);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = connectTo(f.path);
        if (fd < 0)
            _exit(11);
        std::string request = "{\"id\":1,\"op\":\"status\"}\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        auto lines = readLines(fd, 2);
        bool refused = lines.size() == 1 &&
                       lines[0] == R"({"id":null,"error":"Not allowed to control Tardigon."})";
        _exit(refused ? 0 : 12);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The allowed user gets in.
    std::string path = f.directory + "/allowed.sock";
    ControlServer allowing(path, uid_t(65534),
                           [](auto, const Json&, auto reply) { reply(Json::object()); });
    ASSERT_FALSE(allowing.start());
    child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int fd = connectTo(path);
        if (fd < 0)
            _exit(11);
        send(fd, "{\"id\":7}\n", 9, MSG_NOSIGNAL);
        auto lines = readLines(fd, 1);
        _exit(lines.size() == 1 && lines[0] == R"({"id":7})" ? 0 : 12);
    }
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SavedProxyManager, KeepsBytesApartFromTextAndSavesAtomically) {
    const char* text =
        R"({"enabled":true,"onDemandEnabled":true,"providerBundleIdentifier":"com.orvendal.Tardigon.ProxyExtension","serverAddress":"Tardigon","localizedDescription":"Tardigon","providerConfiguration":{"configuration":{"data":"eyJydWxlcyI6W119"},"note":"text"}})";
    auto manager = decodeText<SavedProxyManager>(text);
    EXPECT_EQ(std::get<Bytes>(manager.providerConfiguration.at("configuration")),
              Bytes({'{', '"', 'r', 'u', 'l', 'e', 's', '"', ':', '[', ']', '}'}));
    EXPECT_EQ(std::get<std::string>(manager.providerConfiguration.at("note")), "text");
    EXPECT_EQ(encodeText(manager), text);

    for (
        const char* bad :
        {R"({"enabled":1,"providerBundleIdentifier":"x"})", R"({"enabled":true})",
         R"({"enabled":true,"providerBundleIdentifier":"x","providerConfiguration":{"c":{"data":"!!"}}})",
         R"({"enabled":true,"providerBundleIdentifier":"x","providerConfiguration":{"c":3}})"})
        EXPECT_THROW(decodeText<SavedProxyManager>(bad), DecodingError) << bad;

    std::string directory = temporaryDirectory();
    SavedProxyManagerStore store(directory, 0);
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(manager);
    EXPECT_EQ(store.load(), manager);
    EXPECT_FALSE(std::filesystem::exists(store.filePath() + ".tmp"));
    { std::ofstream(store.filePath()) << "{broken"; }
    EXPECT_THROW(store.load(), DecodingError);
    std::filesystem::remove_all(directory);
}

TEST(DaemonOptions, CommandLine) {
    auto parsed = DaemonOptions::parse(
        {"--state-dir", "/tmp/s", "--control-socket=/tmp/c.sock", "--allow-uid", "1000"});
    ASSERT_TRUE(std::holds_alternative<DaemonOptions>(parsed));
    const auto& options = std::get<DaemonOptions>(parsed);
    EXPECT_EQ(options.stateDirectory, "/tmp/s");
    EXPECT_EQ(options.controlSocket, "/tmp/c.sock");
    EXPECT_EQ(options.allowedUid, uid_t(1000));

    auto defaults = std::get<DaemonOptions>(DaemonOptions::parse({}));
    EXPECT_EQ(defaults.stateDirectory, "/var/lib/tardigon");
    EXPECT_EQ(defaults.controlSocket, "/run/tardigon/control.sock");
    EXPECT_EQ(defaults.allowedUid, std::nullopt);

    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--allow-uid", "me"}, "Option --allow-uid needs a numeric user id, not me."},
        {{"--allow-uid", "-1"}, "Option --allow-uid needs a numeric user id, not -1."},
        {{"--state-dir"}, "Option --state-dir needs a value."},
        {{"--control-socket="}, "Option --control-socket needs a value."},
        {{"--verbose"}, "Unknown option --verbose."},
    };
    for (const auto& c : cases) {
        auto result = DaemonOptions::parse(c.arguments);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.error;
        EXPECT_EQ(std::get<std::string>(result), c.error);
    }
}
