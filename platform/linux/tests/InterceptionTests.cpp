#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <linux/netfilter_ipv4.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "SocketTestSupport.h"
#include "platform/ProcessRunner.h"
#include "platform/linux/Interception.h"
#include "platform/linux/ProcessIdentity.h"
#include "platform/linux/UnnamedApps.h"

using namespace tardigon;

namespace {

using test_support::Fd;
using test_support::ipv4;

std::string text(const sockaddr_in& a) {
    char buffer[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(ntohs(a.sin_port));
}

bool readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, milliseconds) == 1;
}

// Runs `body` on a thread of its own inside a new network namespace with loopback up and a dummy
// veth holding 10.9.9.1/24, so that 10.9.9.9 is routable but nobody answers there. The
// namespace disappears with the thread. Returns false when namespaces cannot be made here.
bool inFreshNetworkNamespace(const std::function<void()>& body) {
    bool made = false;
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        made = true;
        for (auto command : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"ip", "link", "add", "tg0", "type", "veth", "peer", "name", "tg1"},
                 {"ip", "addr", "add", "10.9.9.1/24", "dev", "tg0"},
                 {"ip", "link", "set", "tg0", "up"},
                 {"ip", "link", "set", "tg1", "up"}})
            ASSERT_TRUE(ProcessRunner::run(command).succeeded()) << command[1];
        body();
    });
    worker.join();
    return made;
}

} // namespace

TEST(ProcessRunner, RunsCommandsAndDrainsBothPipes) {
    auto echo = ProcessRunner::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(echo.exitStatus, 3);
    EXPECT_EQ(echo.standardOutput, "out");
    EXPECT_EQ(echo.standardError, "err");

    // More than a pipe holds, in and out at once.
    std::string big(1 << 20, 'x');
    auto cat = ProcessRunner::run({"sh", "-c", "cat; cat /dev/null >&2"}, big);
    EXPECT_TRUE(cat.succeeded());
    EXPECT_EQ(cat.standardOutput.size(), big.size());

    // A child that never reads its input must not take us down with SIGPIPE.
    auto ignores = ProcessRunner::run({"true"}, big);
    EXPECT_TRUE(ignores.succeeded());

    auto slow = ProcessRunner::run({"sleep", "5"}, {}, std::chrono::milliseconds(200));
    EXPECT_TRUE(slow.timedOut);
    EXPECT_FALSE(slow.succeeded());

    auto missing = ProcessRunner::run({"/nonexistent/tool"});
    EXPECT_FALSE(missing.succeeded());
}

TEST(ProcessIdentity, ApplicationIdsFromSystemdUnits) {
    struct Case {
        const char* cgroup;
        std::optional<std::string> id;
    } cases[] = {
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-org.gnome.Terminal-4123.scope",
         "org.gnome.Terminal"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.mozilla.firefox-77.scope",
         "org.mozilla.firefox"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-kde-org.kde.dolphin\\x2dbeta@12.service",
         "org.kde.dolphin-beta"},
        // Escapes that are not two hex digits are kept as written, never thrown on.
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-a\\xgg-1.scope", "a\\xgg"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-a\\x4g-1.scope", "a\\x4g"},
        {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-a\\x4-1.scope", "a\\x4"},
        {"/user.slice/user-1000.slice/session-2.scope", std::nullopt},
        {"/system.slice/ssh.service", std::nullopt},
        {"/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessIdentity::applicationIdFromCgroup(c.cgroup), c.id) << c.cgroup;
}

TEST(ProcessIdentity, StatFieldsAfterOddCommandNames) {
    std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20";
    EXPECT_EQ(ProcessIdentity::startTimeFromStat("42 (cat)" + tail), 987654u);
    EXPECT_EQ(ProcessIdentity::startTimeFromStat("42 (a) b (c)" + tail), 987654u);
    EXPECT_EQ(ProcessIdentity::startTimeFromStat("42 (short) S 1"), std::nullopt);
    EXPECT_EQ(ProcessIdentity::startTimeFromStat(""), std::nullopt);
}

TEST(ProcessIdentity, FindsThisProcessBehindItsSockets) {
    auto self = ProcessIdentity::forProcess(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(ProcessIdentity::pidFromAuditToken(self->auditToken.data(), 32), getpid());
    EXPECT_EQ(ProcessIdentity::pidFromAuditToken(self->auditToken.data(), 31), std::nullopt);
    EXPECT_EQ(ProcessIdentity::pidFromAuditToken(self->auditToken.data(), 33), std::nullopt);
    EXPECT_EQ(self->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_GT(self->startTime, 0u);

    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    auto any = ipv4("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    sockaddr_in server{};
    socklen_t length = sizeof server;
    getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    sockaddr_storage local{}, remote{};
    length = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    std::memcpy(&remote, &server, sizeof server);

    auto owner = ProcessIdentity::forSocket(IPPROTO_TCP, local, &remote);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->pid, getpid());
    EXPECT_EQ(owner->auditToken, self->auditToken);

    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    sockaddr_storage udpLocal{};
    length = sizeof udpLocal;
    getsockname(udp, reinterpret_cast<sockaddr*>(&udpLocal), &length);
    auto udpOwner = ProcessIdentity::forSocket(IPPROTO_UDP, udpLocal, &remote);
    ASSERT_TRUE(udpOwner);
    EXPECT_EQ(udpOwner->pid, getpid());

    EXPECT_FALSE(ProcessIdentity::forProcess(0x7FFFFFF0));
}

TEST(Interception, RulesetSkipsOwnAndDeclinedSocketsExcludedNetworksAndLocalUdpOnly) {
    Interception::Plan plan;
    plan.tcp = plan.udp = true;
    plan.tcpPort = 4001;
    plan.udpPort = 4002;
    plan.excluded = {{"224.0.0.0", 4, Interception::Protocol::any},
                     {"ff00::", 8, Interception::Protocol::any},
                     {"10.1.0.0", 16, Interception::Protocol::udp}};
    std::string text = Interception::rulesetText(plan);
    for (const char* line :
         {"meta mark 0x7467 return", "meta mark 0x7469 return", "ip daddr 127.0.0.0/8 return",
          "ip daddr 224.0.0.0/4 return", "ip6 daddr ff00::/8 return", "redirect to :4001",
          "tproxy ip to 127.0.0.1:4002", "tproxy ip6 to [::1]:4002"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The UDP-only exclusion is not in the TCP chain.
    auto tcpChain = text.substr(0, text.find("chain udp_mark"));
    // A datagram is judged by its socket's mark now, not the one it took from it when it began.
    EXPECT_NE(text.find("socket mark 0x7469 return"), std::string::npos);
    EXPECT_EQ(text.find("meta mark 0x7469 return", tcpChain.size()), std::string::npos);
    EXPECT_EQ(tcpChain.find("10.1.0.0"), std::string::npos);
    // TCP to the machine itself is caught (a local server can be shaped); UDP to it is not.
    EXPECT_EQ(tcpChain.find("127.0.0.0/8"), std::string::npos);
    EXPECT_EQ(tcpChain.find("type local"), std::string::npos);
    EXPECT_NE(text.find("fib daddr type local return"), std::string::npos);
    EXPECT_NE(text.find("10.1.0.0/16"), std::string::npos);
}

// A daemon serving one user catches only the sockets that user's processes made; root's own
// daemon catches everyone's. The match sits on the rules that catch, so no other rule skips it.
TEST(Interception, RulesetCatchesOnlyTheServedUsersSocketsWhenItServesOne) {
    Interception::Plan plan;
    plan.tcp = plan.udp = true;
    plan.tcpPort = 4001;
    plan.udpPort = 4002;
    EXPECT_EQ(Interception::rulesetText(plan).find("skuid"), std::string::npos);
    plan.user = 1501;
    std::string text = Interception::rulesetText(plan);
    for (const char* line : {"meta l4proto tcp meta skuid 1501 redirect to :4001",
                             "meta l4proto udp meta skuid 1501 meta mark set 0x7468"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST(Interception, KernelHandsOverTcpAndUdpWithTheirOriginalDestinations) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace and nftables rules";
    bool made = inFreshNetworkNamespace([] {
        Fd tcpListener(socket(AF_INET, SOCK_STREAM, 0));
        int on = 1;
        setsockopt(tcpListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        auto tcpAddress = ipv4("127.0.0.1", 4001);
        ASSERT_EQ(bind(tcpListener, reinterpret_cast<sockaddr*>(&tcpAddress), sizeof tcpAddress),
                  0);
        ASSERT_EQ(listen(tcpListener, 8), 0);

        Fd udpSocket(socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_EQ(setsockopt(udpSocket, SOL_IP, IP_TRANSPARENT, &on, sizeof on), 0);
        ASSERT_EQ(setsockopt(udpSocket, SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on), 0);
        auto udpAddress = ipv4("127.0.0.1", 4002);
        ASSERT_EQ(bind(udpSocket, reinterpret_cast<sockaddr*>(&udpAddress), sizeof udpAddress), 0);

        Interception::Plan plan;
        plan.tcp = plan.udp = true;
        plan.tcpPort = 4001;
        plan.udpPort = 4002;
        plan.excluded = {{"not an address", 8, Interception::Protocol::any}};
        EXPECT_TRUE(Interception::install(plan).has_value());
        plan.excluded = {{"10.9.9.128", 25, Interception::Protocol::any}};
        auto error = Interception::install(plan);
        ASSERT_FALSE(error) << *error;
        // Installing again replaces rather than stacks: one redirect, one routing rule per family.
        ASSERT_FALSE(Interception::install(plan));
        auto occurrences = [](const std::string& haystack, const std::string& needle) {
            std::size_t count = 0;
            for (auto at = haystack.find(needle); at != std::string::npos;
                 at = haystack.find(needle, at + 1))
                ++count;
            return count;
        };
        auto ruleset = ProcessRunner::run({"nft", "list", "ruleset"}).standardOutput;
        EXPECT_EQ(occurrences(ruleset, "redirect to :4001"), 1u) << ruleset;
        EXPECT_EQ(occurrences(ruleset, "table inet tardigon"), 1u) << ruleset;
        auto routing = ProcessRunner::run({"ip", "rule", "list"}).standardOutput;
        EXPECT_EQ(occurrences(routing, "0x7468"), 1u) << routing;
        auto routing6 = ProcessRunner::run({"ip", "-6", "rule", "list"}).standardOutput;
        EXPECT_EQ(occurrences(routing6, "0x7468"), 1u) << routing6;

        // TCP: the app connects to 10.9.9.9:80 and lands on our listener.
        Fd app(socket(AF_INET, SOCK_STREAM, 0));
        auto far = ipv4("10.9.9.9", 80);
        ASSERT_EQ(connect(app, reinterpret_cast<sockaddr*>(&far), sizeof far), 0);
        Fd accepted(accept(tcpListener, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0);
        sockaddr_in original{};
        socklen_t length = sizeof original;
        ASSERT_EQ(getsockopt(accepted, SOL_IP, SO_ORIGINAL_DST, &original, &length), 0);
        EXPECT_EQ(text(original), "10.9.9.9:80");

        // UDP: the datagram reaches the transparent socket with its original destination, and a
        // reply sent from that destination reaches the app as if the far side answered.
        Fd udpApp(socket(AF_INET, SOCK_DGRAM, 0));
        auto dns = ipv4("10.9.9.9", 53);
        ASSERT_EQ(sendto(udpApp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 4);
        ASSERT_TRUE(readable(udpSocket, 2000));
        char payload[64];
        char control[256];
        sockaddr_in source{};
        iovec io{payload, sizeof payload};
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ASSERT_EQ(recvmsg(udpSocket, &message, 0), 4);
        std::optional<sockaddr_in> destination;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
                sockaddr_in d;
                std::memcpy(&d, CMSG_DATA(c), sizeof d);
                destination = d;
            }
        ASSERT_TRUE(destination);
        EXPECT_EQ(text(*destination), "10.9.9.9:53");

        Fd reply(socket(AF_INET, SOCK_DGRAM, 0));
        std::uint32_t mark = Interception::ownSocketMark;
        setsockopt(reply, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        setsockopt(reply, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
        ASSERT_EQ(bind(reply, reinterpret_cast<sockaddr*>(&*destination), sizeof *destination), 0);
        ASSERT_EQ(sendto(reply, "pong", 4, 0, reinterpret_cast<sockaddr*>(&source), sizeof source),
                  4);
        ASSERT_TRUE(readable(udpApp, 2000));
        sockaddr_in from{};
        length = sizeof from;
        ASSERT_EQ(recvfrom(udpApp, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&from),
                           &length),
                  4);
        EXPECT_EQ(text(from), "10.9.9.9:53");

        // An excluded network is not caught: nobody answers there, so the connect times out.
        Fd excludedApp(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        auto excluded = ipv4("10.9.9.200", 80);
        connect(excludedApp, reinterpret_cast<sockaddr*>(&excluded), sizeof excluded);
        EXPECT_FALSE(readable(tcpListener, 300));

        Interception::remove();
        auto listing = ProcessRunner::run({"nft", "list", "tables"});
        EXPECT_EQ(listing.standardOutput.find("tardigon"), std::string::npos);
        auto rules = ProcessRunner::run({"ip", "rule", "list"});
        EXPECT_EQ(rules.standardOutput.find("0x7468"), std::string::npos) << rules.standardOutput;
    });
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
}

// One daemon per network namespace: the claim is a table only a process with CAP_NET_ADMIN there
// can make, whoever holds it (or an older daemon's interception table) is named, and it goes with
// its holder, also on SIGKILL. A table of that name made by hand without an owner is named as such.
TEST(Interception, TheClaimIsRootsAloneNamesItsHolderAndGoesWithIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces";
    const std::string table = std::string("inet ") + Interception::claimTableName;
    bool made = inFreshNetworkNamespace([&] {
        auto tables = [] { return ProcessRunner::run({"nft", "list", "tables"}).standardOutput; };
        // A plain user cannot make it.
        auto user = ProcessRunner::run({"setpriv", "--reuid", "1501", "--regid", "1501",
                                        "--clear-groups", "nft", "add", "table", "inet",
                                        Interception::claimTableName, "{ flags owner; }"});
        EXPECT_FALSE(user.succeeded());
        EXPECT_EQ(tables().find(Interception::claimTableName), std::string::npos);

        // Another root process holds it (an nft shell that made it), or holds an interception
        // table as a daemon from before the claim did: its rules are not this one's to replace.
        struct Case {
            std::string table, holds;
        };
        for (const Case& c : {Case{Interception::claimTableName, "holds its claim"},
                              Case{Interception::tableName, "holds its interception"}}) {
            SCOPED_TRACE(c.table);
            int input[2];
            ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
            pid_t holder = fork();
            if (holder == 0) {
                dup2(input[0], 0);
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execlp("nft", "nft", "-i", nullptr);
                _exit(127);
            }
            close(input[0]);
            const std::string command = "add table inet " + c.table + " { flags owner; }\n";
            ASSERT_EQ(write(input[1], command.data(), command.size()),
                      static_cast<ssize_t>(command.size()));
            for (int i = 0; i < 500 && tables().find("inet " + c.table + "\n") == std::string::npos;
                 ++i)
                usleep(10000);
            auto refused = Interception::claim();
            ASSERT_TRUE(refused);
            EXPECT_NE(refused->find("already running"), std::string::npos) << *refused;
            EXPECT_NE(refused->find("process " + std::to_string(holder) + " ("), std::string::npos)
                << *refused;
            EXPECT_NE(refused->find("nft) of user root (uid 0) " + c.holds), std::string::npos)
                << *refused;
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
            close(input[1]);
        }

        // Gone with it: this process takes it, and then holds it against the next one.
        EXPECT_EQ(Interception::claim(), std::nullopt);
        EXPECT_FALSE(ProcessRunner::run({"nft", "add", "table", "inet",
                                         Interception::claimTableName, "{ flags owner; }"})
                         .succeeded());
        // Removing the interception leaves the claim.
        Interception::remove();
        EXPECT_NE(tables().find(Interception::claimTableName), std::string::npos);
    });
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
    made = inFreshNetworkNamespace([&] {
        ASSERT_TRUE(
            ProcessRunner::run({"nft", "add", "table", "inet", Interception::claimTableName})
                .succeeded());
        auto refused = Interception::claim();
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("made without an owner"), std::string::npos) << *refused;
        EXPECT_NE(refused->find("nft delete table " + table), std::string::npos) << *refused;
    });
}

// The watcher of the UDP routes waits only for a guard root alone can hold: a plain user holding
// the name an earlier guard used holds nothing up; another holder of the guard table is waited
// for, then named; the guard goes with the watcher, also after the daemon's SIGKILL, and the next
// install then keeps its routes.
TEST(Interception, TheRouteWatchWaitsOnlyForRootsGuardWhichGoesWithTheWatcher) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make network namespaces";
    const std::string guard = Interception::routeWatchTableName;
    bool made = inFreshNetworkNamespace([&] {
        auto tables = [] { return ProcessRunner::run({"nft", "list", "tables"}).standardOutput; };
        auto routed = [] {
            return ProcessRunner::run({"ip", "rule", "list"}).standardOutput.find("0x7468") !=
                   std::string::npos;
        };
        auto guardGoes = [&] {
            for (int i = 0; i < 500 && tables().find(guard) != std::string::npos; ++i)
                usleep(10000);
            return tables().find(guard) == std::string::npos;
        };
        // A program whose input is this test's to end; returns once it wrote its first words or
        // let go of its output.
        struct Program {
            pid_t pid;
            int input;
        };
        auto startProgram = [](std::vector<const char*> argv) -> Program {
            int input[2], output[2];
            if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
                return {-1, -1};
            argv.push_back(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                dup2(input[0], 0);
                dup2(output[1], 1);
                execvp(argv[0], const_cast<char**>(argv.data()));
                _exit(127);
            }
            close(input[0]);
            close(output[1]);
            char line[64];
            [[maybe_unused]] auto n = read(output[0], line, sizeof line);
            close(output[0]);
            return {pid, input[1]};
        };
        auto endProgram = [](Program program) {
            kill(program.pid, SIGKILL);
            waitpid(program.pid, nullptr, 0);
            close(program.input);
        };
        // An nft shell holding the guard table, as an earlier watcher would.
        auto holdGuard = [&] {
            auto shell = startProgram({"sh", "-c", "exec nft -i >/dev/null"});
            const std::string command = "add table inet " + guard + " { flags owner; }\n";
            [[maybe_unused]] auto n = write(shell.input, command.data(), command.size());
            for (int i = 0; i < 500 && tables().find("inet " + guard + "\n") == std::string::npos;
                 ++i)
                usleep(10000);
            return shell;
        };
        Interception::Plan plan;
        plan.udp = true;
        plan.udpPort = 4002;

        auto squatter = startProgram({"setpriv", "--reuid", "1501", "--regid", "1501",
                                      "--clear-groups", "/usr/bin/python3", "-c",
                                      "import socket, sys\n"
                                      "s = socket.socket(socket.AF_UNIX)\n"
                                      "s.bind(b'\\0tardigon-interception-routes')\n"
                                      "print('bound', flush=True)\n"
                                      "sys.stdin.read()\n"});
        ASSERT_GT(squatter.pid, 0);
        EXPECT_EQ(Interception::install(plan), std::nullopt);
        EXPECT_TRUE(routed());
        EXPECT_NE(tables().find("inet " + guard + "\n"), std::string::npos);
        // Held by the watcher: no other root process takes it meanwhile.
        EXPECT_FALSE(ProcessRunner::run({"nft", "add", "table", "inet", guard, "{ flags owner; }"})
                         .succeeded());
        Interception::remove();
        EXPECT_TRUE(guardGoes());
        EXPECT_FALSE(routed());
        endProgram(squatter);

        // Held throughout: the install gives up after its wait, names the holder and leaves
        // nothing in force.
        auto holder = holdGuard();
        ASSERT_NE(tables().find("inet " + guard + "\n"), std::string::npos);
        auto refused = Interception::install(plan);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("routes still held by an earlier run: process " +
                                std::to_string(holder.pid) + " ("),
                  std::string::npos)
            << *refused;
        EXPECT_NE(refused->find("nft) of user root (uid 0) holds the nftables table inet " + guard),
                  std::string::npos)
            << *refused;
        EXPECT_FALSE(routed());
        // Let go while the install waits: it takes the guard then.
        std::thread letGo([&] {
            usleep(300000);
            endProgram(holder);
        });
        EXPECT_EQ(Interception::install(plan), std::nullopt);
        letGo.join();
        EXPECT_TRUE(routed());

        // The daemon killed: its watcher deletes its routes, then its guard goes, so the next
        // install neither fails nor loses its routes to it.
        Interception::remove();
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_t daemon = fork();
        if (daemon == 0) {
            close(ready[0]);
            if (Interception::install(plan))
                _exit(1);
            [[maybe_unused]] auto n = write(ready[1], "+", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char word = 0;
        ASSERT_EQ(read(ready[0], &word, 1), 1);
        close(ready[0]);
        EXPECT_TRUE(routed());
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        EXPECT_EQ(Interception::install(plan), std::nullopt);
        EXPECT_TRUE(routed());
        EXPECT_NE(tables().find("inet " + guard + "\n"), std::string::npos);
        Interception::remove();
        EXPECT_TRUE(guardGoes());
    });
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
}

TEST(SocketOwners, RecordWhoConnectsAndMarkTheNewSocketsOfADeclinedOwnerUntilTheRulesChange) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to load BPF programs in a network namespace";
    std::string unavailable;
    bool made = inFreshNetworkNamespace([&unavailable] {
        auto owners = SocketOwners::install(unavailable);
        if (!owners)
            return;
        auto markOf = [](int fd) {
            std::uint32_t mark = 0;
            socklen_t length = sizeof mark;
            getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length);
            return mark;
        };
        auto cookieOf = [](int fd) {
            std::uint64_t cookie = 0;
            socklen_t length = sizeof cookie;
            getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length);
            return cookie;
        };
        Fd listener(socket(AF_INET, SOCK_STREAM, 0));
        auto any = ipv4("127.0.0.1", 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(listen(listener, 8), 0);
        sockaddr_in server{};
        socklen_t length = sizeof server;
        getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
        Fd client(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);

        auto recorded = owners->ownerOf(cookieOf(client));
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->pid, static_cast<std::uint32_t>(getpid()));
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        EXPECT_STREQ(recorded->threadName.data(), name);
        // The identification takes the recorded process without scanning.
        sockaddr_storage local{}, remote{};
        length = sizeof local;
        getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        std::memcpy(&remote, &server, sizeof server);
        std::optional<SocketOwners::Owner> owner;
        auto identity =
            ProcessIdentity::forSocket(IPPROTO_TCP, local, &remote, owners.get(), &owner);
        ASSERT_TRUE(identity && owner);
        EXPECT_EQ(identity->pid, getpid());
        EXPECT_EQ(*owner, *recorded);

        Fd before(socket(AF_INET, SOCK_DGRAM, 0));
        EXPECT_EQ(markOf(before), 0u);
        owners->decline(*owner, owners->epoch());
        if (!owners->marksDeclined())
            GTEST_SKIP() << owners->marksError();
        Fd declined(socket(AF_INET, SOCK_DGRAM, 0));
        EXPECT_EQ(markOf(declined), Interception::declinedSocketMark);
        // Another thread name (what exec leaves behind) is another owner.
        std::uint32_t otherMark = 1;
        std::thread other([&] {
            pthread_setname_np(pthread_self(), "other-program");
            Fd socketOfOther(socket(AF_INET, SOCK_DGRAM, 0));
            otherMark = markOf(socketOfOther);
        });
        other.join();
        EXPECT_EQ(otherMark, 0u);
        // A declination taken before a rule change is void after it.
        auto epoch = owners->epoch();
        owners->rulesChanged(ClaimableApps{});
        Fd after(socket(AF_INET, SOCK_DGRAM, 0));
        EXPECT_EQ(markOf(after), 0u);
        owners->decline(*owner, epoch);
        Fd stale(socket(AF_INET, SOCK_DGRAM, 0));
        EXPECT_EQ(markOf(stale), 0u);
    });
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
    if (!unavailable.empty())
        GTEST_SKIP() << "the kernel does not allow the hooks here: " << unavailable;
}

TEST(SocketOwners, FileTheOwnerOfEachCaughtTcpConnectionUnderItsAddresses) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to load BPF programs in a network namespace";
    std::string unavailable;
    bool made = inFreshNetworkNamespace([&unavailable] {
        auto owners = SocketOwners::install(unavailable);
        if (!owners)
            return;
        ProcessRunner::run({"ip", "link", "set", "lo", "up"});
        // Connects a socket (marked with `mark` first, unless 0) to a fresh listener; gives back
        // its own address, its destination and what is filed under them.
        std::vector<std::unique_ptr<Fd>> open;
        auto connectFrom = [&owners, &open](int family, std::uint32_t mark) {
            auto& listener =
                *open.emplace_back(std::make_unique<Fd>(socket(family, SOCK_STREAM, 0)));
            sockaddr_storage any{};
            socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            any.ss_family = static_cast<sa_family_t>(family);
            if (family == AF_INET)
                reinterpret_cast<sockaddr_in&>(any).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            else
                reinterpret_cast<sockaddr_in6&>(any).sin6_addr = in6addr_loopback;
            EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), size), 0);
            EXPECT_EQ(listen(listener, 8), 0);
            sockaddr_storage server{}, local{};
            socklen_t length = sizeof server;
            getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
            auto& client = *open.emplace_back(std::make_unique<Fd>(socket(family, SOCK_STREAM, 0)));
            if (mark)
                setsockopt(client, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
            EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&server), size), 0);
            length = sizeof local;
            getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
            return std::tuple{local, server, owners->ownerOfConnection(local, server)};
        };
        auto [local4, server4, filed4] = connectFrom(AF_INET, 0);
        ASSERT_TRUE(filed4) << "nothing filed for an IPv4 connection";
        EXPECT_EQ(filed4->pid, static_cast<std::uint32_t>(getpid()));
        auto [local6, server6, filed6] = connectFrom(AF_INET6, 0);
        ASSERT_TRUE(filed6) << "nothing filed for an IPv6 connection";
        EXPECT_EQ(*filed6, *filed4);
        // Another port of the same addresses is another connection.
        auto otherPort = local4;
        auto& port = reinterpret_cast<sockaddr_in&>(otherPort).sin_port;
        port = htons(static_cast<std::uint16_t>(ntohs(port) + 1));
        EXPECT_FALSE(owners->ownerOfConnection(otherPort, server4));
        // Sockets the kernel rules never catch are not filed.
        auto [localOwn, serverOwn, filedOwn] = connectFrom(AF_INET, Interception::ownSocketMark);
        EXPECT_FALSE(filedOwn);
        // Nor are the sockets of a declined owner, which bypass the daemon.
        if (!owners->marksDeclined())
            GTEST_SKIP() << owners->marksError();
        owners->decline(*filed4, owners->epoch());
        auto [localDeclined, serverDeclined, filedDeclined] = connectFrom(AF_INET, 0);
        EXPECT_FALSE(filedDeclined);
    });
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
    if (!unavailable.empty())
        GTEST_SKIP() << "the kernel does not allow the hooks here: " << unavailable;
}

namespace {

// A TCP listener on 127.0.0.1 at a free port, and who the owners say is behind the connections
// it takes.
struct LoopbackListener {
    LoopbackListener() {
        auto any = ipv4("127.0.0.1", 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    std::string port() const { return std::to_string(ntohs(address.sin_port)); }
    std::optional<ProcessIdentity> identityOfNext(const SocketOwners& owners) {
        Fd accepted(accept(fd, nullptr, nullptr));
        sockaddr_storage app{}, to{};
        socklen_t size = sizeof app;
        getpeername(accepted, reinterpret_cast<sockaddr*>(&app), &size);
        std::memcpy(&to, &address, sizeof address);
        return ProcessIdentity::forSocket(IPPROTO_TCP, app, &to, &owners);
    }
    Fd fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in address{};
};

} // namespace

// Identities are kept per process between its flows; a process that execs another program keeps
// its pid and start time, yet its next flow must be named by the new program.
TEST(ProcessIdentity, AProcessThatExecsIsNamedByItsNewProgram) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to load BPF programs in a network namespace";
    std::string unavailable;
    bool made = inFreshNetworkNamespace([&unavailable] {
        auto owners = SocketOwners::install(unavailable);
        if (!owners)
            return;
        LoopbackListener listener;
        sockaddr_in server = listener.address;

        // Made before the fork: the child of a threaded process only execs.
        const std::string script =
            "exec 3<>/dev/tcp/127.0.0.1/" + listener.port() + "; read -t 5 <&3";
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            int s = socket(AF_INET, SOCK_STREAM, 0);
            connect(s, reinterpret_cast<sockaddr*>(&server), sizeof server);
            char byte;
            if (read(go[0], &byte, 1) != 1)
                _exit(1);
            // Same pid, same start time, another program that connects again.
            execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
            _exit(1);
        }
        close(go[0]);
        auto before = listener.identityOfNext(*owners);
        ASSERT_TRUE(before);
        EXPECT_EQ(before->pid, child);
        EXPECT_EQ(before->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
        ASSERT_EQ(write(go[1], "x", 1), 1);
        auto after = listener.identityOfNext(*owners);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->pid, child);
        EXPECT_EQ(after->startTime, before->startTime);
        EXPECT_EQ(after->executablePath, std::filesystem::canonical("/bin/bash").string());
        EXPECT_EQ(after->signingIdentifier, "bash");
        close(go[1]);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    });
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
    if (!unavailable.empty())
        GTEST_SKIP() << "the kernel does not allow the hooks here: " << unavailable;
}

// A pid that a new run of the same program takes over belongs to another process: what was
// learnt of the first run is not handed to the second, though their owners look alike.
TEST(ProcessIdentity, AProcessThatTakesOverAPidIsIdentifiedAgain) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to load BPF programs and to choose the next pid";
    std::string unavailable;
    bool pidTaken = true;
    bool made = inFreshNetworkNamespace([&] {
        auto owners = SocketOwners::install(unavailable);
        if (!owners)
            return;
        LoopbackListener listener;
        const std::string script =
            "exec 3<>/dev/tcp/127.0.0.1/" + listener.port() + "; read -t 5 <&3";
        // Started after the programs were attached, so the kernel knows it; it connects once
        // `go` is written to.
        auto start = [&](pid_t wanted, int& go) {
            if (wanted > 0)
                std::ofstream("/proc/sys/kernel/ns_last_pid") << wanted - 1;
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0)
                return pid_t{-1};
            pid_t child = fork();
            if (child == 0) {
                char byte;
                if (read(fds[0], &byte, 1) == 1)
                    execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
                _exit(1);
            }
            close(fds[0]);
            go = fds[1];
            return child;
        };
        auto stop = [](pid_t child, int go) {
            close(go);
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        };

        int go = -1;
        pid_t first = start(0, go);
        ASSERT_GT(first, 0);
        ASSERT_EQ(write(go, "x", 1), 1);
        auto before = listener.identityOfNext(*owners);
        ASSERT_TRUE(before);
        EXPECT_EQ(before->pid, first);
        stop(first, go);
        // Start times count in clock ticks: the second run starts in a later one.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pid_t second = -1;
        // Other processes of the machine may take the pid first.
        for (int attempt = 0; attempt < 200 && second != first; ++attempt) {
            if (second > 0)
                stop(second, go);
            second = start(first, go);
        }
        if (second != first) {
            pidTaken = false;
            if (second > 0)
                stop(second, go);
            return;
        }
        ASSERT_EQ(write(go, "x", 1), 1);
        auto after = listener.identityOfNext(*owners);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->pid, first);
        std::ifstream stat("/proc/" + std::to_string(second) + "/stat");
        std::string statText((std::istreambuf_iterator<char>(stat)), {});
        EXPECT_EQ(after->startTime, ProcessIdentity::startTimeFromStat(statText));
        EXPECT_NE(after->startTime, before->startTime);
        stop(second, go);
    });
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
    if (!unavailable.empty())
        GTEST_SKIP() << "the kernel does not allow the hooks here: " << unavailable;
    if (!pidTaken)
        GTEST_SKIP() << "another process kept taking the pid";
}

namespace {

// A copy of the interpreter under another file name: both the kernel and the daemon name a
// process outside an app unit by its executable's file name.
std::string interpreterNamed(const std::filesystem::path& folder, const std::string& name) {
    auto copy = folder / name;
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    return copy.string();
}

// Prints the marks of a TCP and a UDP socket as they are made; after a line on stdin, connects
// the first and sends from the second, and prints their marks again. Joins the cgroup given in
// argv[2] first; with FORK set, a forked child that never execs does all that.
constexpr const char* probeScript = R"(
import os, socket, sys
if os.environ.get("FORK") and os.fork():
    os.wait(); sys.exit(0)
port = int(sys.argv[1])
if len(sys.argv) > 2:
    open(sys.argv[2] + "/cgroup.procs", "w").write(str(os.getpid()))
mark = lambda s: s.getsockopt(socket.SOL_SOCKET, socket.SO_MARK)
t, u = socket.socket(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
print(mark(t), mark(u), flush=True)
sys.stdin.readline()
t.connect(("127.0.0.1", port)); u.sendto(b"x", ("127.0.0.1", port))
print(mark(t), mark(u), flush=True)
)";

class Probe {
public:
    Probe(const std::string& program, std::uint16_t port, const std::string& cgroup = {},
          bool forks = false) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args{program, "-c", probeScript, std::to_string(port)};
        if (!cgroup.empty())
            args.push_back(cgroup);
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::string fork = "FORK=1";
        char* forkEnv[] = {fork.data(), nullptr};
        char* noEnv[] = {nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(argv[0], argv.data(), forks ? forkEnv : noEnv);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toProbe_ = in[1];
        fromProbe_ = out[0];
    }
    ~Probe() {
        close(toProbe_);
        close(fromProbe_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // "TCP-mark UDP-mark", as made (first call) and after connecting and sending (second).
    std::string marks() {
        std::string line;
        char c;
        while (readable(fromProbe_, 10000) && read(fromProbe_, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }
    std::string marksAfterConnecting() {
        EXPECT_EQ(write(toProbe_, "\n", 1), 1);
        return marks();
    }

private:
    pid_t pid_ = -1;
    int toProbe_ = -1;
    int fromProbe_ = -1;
};

std::optional<std::filesystem::path> cgroup2Mount() {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string source, target, type, rest; mounts >> source >> target >> type;) {
        std::getline(mounts, rest);
        if (type == "cgroup2")
            return target;
    }
    return std::nullopt;
}

// A cgroup made for a test and removed after it (its processes must be gone by then).
struct TestCgroup {
    explicit TestCgroup(std::filesystem::path p) : path(std::move(p)) {
        std::filesystem::create_directory(path);
    }
    ~TestCgroup() { rmdir(path.c_str()); }
    std::uint64_t id() const {
        struct stat status {};
        stat(path.c_str(), &status);
        return status.st_ino;
    }
    std::filesystem::path path;
};

const std::string bypassed = std::to_string(Interception::declinedSocketMark) + " " +
                             std::to_string(Interception::declinedSocketMark);
const std::string redirected = "0 0";

} // namespace

TEST(UnnamedApps, KeysStopAtTheFirstDotAndAtSixtyThreeBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"curl", "curl"},
        {"python3.11", "python3"},
        {"org.gnome.Terminal", "org"},
        {".hidden", ""},
        {std::string(80, 'x'), std::string(63, 'x')},
        {std::string(70, 'y') + ".z", std::string(63, 'y')},
    };
    for (const auto& [name, expected] : cases) {
        auto key = UnnamedApps::keyOf(name);
        EXPECT_EQ(std::string(key.data()), expected) << name;
        EXPECT_EQ(key.back(), '\0') << name;
    }
}

TEST(UnnamedApps, ASystemdUnitInAVersionOneHierarchyTurnsTheShortcutOff) {
    auto root =
        std::filesystem::temp_directory_path() / ("tardigon-v1-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "units" / "user.slice");
    std::filesystem::create_directories(root / "plain" / "process_api");
    std::filesystem::create_directories(root / "unified" / "user.slice");
    auto mount = [&](const char* folder, const char* type) {
        return "cgroup " + (root / folder).string() + " " + type + " rw,relatime 0 0\n";
    };
    const std::pair<std::string, bool> cases[] = {
        {mount("plain", "cgroup") + mount("unified", "cgroup2"), false},
        {mount("plain", "cgroup") + mount("units", "cgroup"), true},
        {"proc /proc proc rw 0 0\n" + mount("missing", "cgroup"), false},
    };
    for (const auto& [mounts, off] : cases)
        EXPECT_EQ(UnnamedApps::unitsInLegacyHierarchy(mounts).has_value(), off) << mounts;
    std::filesystem::remove_all(root);
}

// A process no rule can name has its sockets marked by the kernel as they are made, from its
// very first one, whether it is new (exec), forked without exec or in an app unit no rule
// names; a process some rule may name, or one the kernel knows nothing sure about, is not.
TEST(UnnamedApps, TheKernelMarksTheSocketsOfProcessesNoRuleCanName) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to load BPF programs in a network namespace";
    auto cgroups = cgroup2Mount();
    if (!cgroups)
        GTEST_SKIP() << "no cgroup v2 hierarchy mounted";
    std::string unavailable;
    auto folder =
        std::filesystem::temp_directory_path() / ("tardigon-unnamed-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto tag = std::to_string(getpid());
    bool made = inFreshNetworkNamespace([&] {
        auto named = interpreterNamed(folder, "named37");
        auto namedBelow = interpreterNamed(folder, "named37.beta");
        auto bystander = interpreterNamed(folder, "bystander37");
        Fd listener(socket(AF_INET, SOCK_STREAM, 0));
        auto any = ipv4("127.0.0.1", 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(listen(listener, 64), 0);
        sockaddr_in server{};
        socklen_t length = sizeof server;
        getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
        const auto port = ntohs(server.sin_port);

        TestCgroup namedApp(*cgroups / ("app-test-named37-" + tag + ".scope"));
        TestCgroup otherApp(*cgroups / ("app-test-other37-" + tag + ".scope"));
        // Running before the kernel learns anything: its executable is unknown to it.
        Probe older(bystander, port);
        EXPECT_EQ(older.marks(), redirected);

        auto owners = SocketOwners::install(unavailable, ClaimableApps{false, {"named37"}});
        if (!owners)
            return;
        if (!owners->unnamedApps()) {
            unavailable = owners->unnamedError();
            return;
        }
        struct Case {
            const char* what;
            std::string program;
            std::string cgroup;
            bool forks;
            std::string expected;
        };
        const Case cases[] = {
            {"a new process no rule names", bystander, "", false, bypassed},
            {"its forked child", bystander, "", true, bypassed},
            {"a process a rule names", named, "", false, redirected},
            {"a process below a name a rule gives", namedBelow, "", false, redirected},
            {"an unnamed program in an app unit a rule names", bystander, namedApp.path, false,
             redirected},
            {"a named program in an app unit no rule names", named, otherApp.path, false, bypassed},
        };
        for (const auto& c : cases) {
            Probe probe(c.program, port, c.cgroup, c.forks);
            EXPECT_EQ(probe.marks(), c.expected) << c.what;
            EXPECT_EQ(probe.marksAfterConnecting(), c.expected) << c.what;
        }
        // Started before the programs were, the older one stays unknown to the kernel.
        EXPECT_EQ(older.marksAfterConnecting(), redirected);

        // A cgroup made after the install is unknown until a flow shows it.
        TestCgroup late(*cgroups / ("app-test-late37-" + tag + ".scope"));
        {
            Probe before(named, port, late.path);
            EXPECT_EQ(before.marks(), redirected);
            SocketOwners::Owner owner;
            owner.pid = static_cast<std::uint32_t>(before.pid());
            owner.cgroup = late.id();
            owners->learnCgroup(owner);
        }
        Probe after(named, port, late.path);
        EXPECT_EQ(after.marks(), bypassed);
    });
    std::filesystem::remove_all(folder);
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
    if (!unavailable.empty())
        GTEST_SKIP() << "the kernel does not allow the programs here: " << unavailable;
}

// The maps follow the rules before they take effect: a process the new rules name is caught
// from its next connection, also on a socket it made before, and a new process from its first.
TEST(UnnamedApps, ARuleChangeCountsFromTheNextConnectionOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to load BPF programs in a network namespace";
    std::string unavailable;
    auto folder =
        std::filesystem::temp_directory_path() / ("tardigon-unnamed-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    bool made = inFreshNetworkNamespace([&] {
        auto named = interpreterNamed(folder, "named37");
        auto bystander = interpreterNamed(folder, "bystander37");
        Fd listener(socket(AF_INET, SOCK_STREAM, 0));
        auto any = ipv4("127.0.0.1", 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        ASSERT_EQ(listen(listener, 64), 0);
        sockaddr_in server{};
        socklen_t length = sizeof server;
        getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
        const auto port = ntohs(server.sin_port);

        auto owners = SocketOwners::install(unavailable, ClaimableApps{false, {"named37"}});
        if (!owners)
            return;
        if (!owners->unnamedApps()) {
            unavailable = owners->unnamedError();
            return;
        }
        Probe running(bystander, port);
        EXPECT_EQ(running.marks(), bypassed);
        const ClaimableApps both{false, {"named37", "bystander37"}};
        owners->rulesChanging(both);
        // Its sockets were made under the old rules; they connect and send under the new.
        EXPECT_EQ(running.marksAfterConnecting(), redirected);
        EXPECT_EQ(Probe(bystander, port).marks(), redirected);

        // Once the change is over, a name that left the rules is no longer kept.
        owners->rulesChanged(ClaimableApps{false, {"bystander37"}});
        Probe unnamedNow(named, port);
        EXPECT_EQ(unnamedNow.marks(), bypassed);
        // Rules that may claim any app leave every socket to the daemon.
        owners->rulesChanging(ClaimableApps{true, {}});
        EXPECT_EQ(Probe(named, port).marks(), redirected);
        EXPECT_EQ(unnamedNow.marksAfterConnecting(), redirected);
    });
    std::filesystem::remove_all(folder);
    if (!made)
        GTEST_SKIP() << "cannot make a network namespace here";
    if (!unavailable.empty())
        GTEST_SKIP() << "the kernel does not allow the programs here: " << unavailable;
}
