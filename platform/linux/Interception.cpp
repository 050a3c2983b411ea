#include "platform/linux/Interception.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <mutex>
#include <nftables/libnftables.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ProcessRunner.h"
#include "platform/linux/NetlinkSocket.h"

extern char** environ;

namespace tardigon {

namespace {
bool isIPv6(const std::string& address) {
    return address.find(':') != std::string::npos;
}

std::string hex(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

// Networks that are never caught, whatever the plan says: the daemon's own sockets (by their
// mark), sockets the kernel-side selection found to belong to a process no rule can name, and
// the excluded networks. TCP to the machine itself (loopback and its own addresses) is caught
// like any other, so that a rule shapes an app's connection to a local server. UDP to the machine
// itself is not: the answer would have to leave from the address and port the local server holds.
void writeSkips(std::ostringstream& out, const Interception::Plan& plan, const char* protocol) {
    out << "    meta mark " << hex(Interception::ownSocketMark) << " return\n";
    // A UDP datagram takes its mark from its socket before the kernel's sendmsg hook decides
    // again whether the sender is named (the rules may have changed since the socket was made):
    // the socket's mark as it is now is the one that counts.
    out << "    " << (std::string(protocol) == "udp" ? "socket" : "meta") << " mark "
        << hex(Interception::declinedSocketMark) << " return\n";
    if (std::string(protocol) == "udp") {
        out << "    ip daddr 127.0.0.0/8 return\n";
        out << "    ip6 daddr ::1 return\n";
        out << "    fib daddr type local return\n";
    } else {
        // The provider declines these anyway; relaying them would only hide the real peer from
        // a loopback server's own check (the probe library's), which then refuses to talk.
        out << "    ip daddr 127.0.0.1 return\n";
        out << "    ip6 daddr ::1 return\n";
    }
    for (const auto& network : plan.excluded) {
        if (network.protocol == Interception::Protocol::tcp && std::string(protocol) != "tcp")
            continue;
        if (network.protocol == Interception::Protocol::udp && std::string(protocol) != "udp")
            continue;
        out << "    " << (isIPv6(network.address) ? "ip6" : "ip") << " daddr " << network.address
            << "/" << network.prefix << " return\n";
    }
}

// The user whose sockets alone are caught, matched on the catching rule itself: a packet with
// no socket to ask (a reset sent for a closed one) is then never caught for a user it may not be.
// The tproxy chain takes only what the mark rule marked, so it needs no match of its own.
std::string userMatch(const Interception::Plan& plan) {
    return plan.user ? " meta skuid " + std::to_string(*plan.user) : std::string();
}

bool validNetwork(const Interception::Network& network) {
    unsigned char buffer[16];
    if (isIPv6(network.address))
        return inet_pton(AF_INET6, network.address.c_str(), buffer) == 1 && network.prefix >= 0 &&
               network.prefix <= 128;
    return inet_pton(AF_INET, network.address.c_str(), buffer) == 1 && network.prefix >= 0 &&
           network.prefix <= 32;
}

std::string describe(const ProcessResult& result) {
    std::string text = result.standardError.empty() ? result.standardOutput : result.standardError;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        text = result.timedOut ? "timed out" : "exit status " + std::to_string(result.exitStatus);
    return text;
}

std::vector<std::vector<std::string>> routeCommands(bool add) {
    std::string table = std::to_string(Interception::routeTable);
    std::string mark = hex(Interception::udpRouteMark);
    const char* verb = add ? "add" : "del";
    return {
        {"ip", "-4", "rule", verb, "fwmark", mark, "lookup", table},
        {"ip", "-6", "rule", verb, "fwmark", mark, "lookup", table},
        {"ip", "-4", "route", add ? "replace" : "flush", add ? "local" : "table",
         add ? "0.0.0.0/0" : table, add ? "dev" : "", add ? "lo" : "", add ? "table" : "",
         add ? table : ""},
        {"ip", "-6", "route", add ? "replace" : "flush", add ? "local" : "table",
         add ? "::/0" : table, add ? "dev" : "", add ? "lo" : "", add ? "table" : "",
         add ? table : ""},
    };
}

ProcessResult runCommand(std::vector<std::string> command) {
    std::erase(command, std::string());
    return ProcessRunner::run(command);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The table is made through one netlink socket that this process keeps open, with the table's
// owner flag: the kernel deletes the table the moment that socket closes, so a crash, SIGKILL or
// the OOM killer leaves every connection going out directly. A thread that moved to another
// network namespace (the tests do) gets a socket there.
class RulesSocket {
public:
    static RulesSocket& shared() {
        static auto* socket = new RulesSocket(); // never destroyed: the exit closes it anyway
        return *socket;
    }

    std::optional<std::string> run(const std::string& commands) {
        std::lock_guard lock(mutex_);
        struct stat netns {};
        stat("/proc/thread-self/ns/net", &netns);
        if (context_ && (netns.st_ino != netns_ || getpid() != pid_)) {
            nft_ctx_free(context_);
            context_ = nullptr;
        }
        if (!context_) {
            context_ = nft_ctx_new(NFT_CTX_DEFAULT);
            if (!context_)
                return std::string("cannot open nftables");
            nft_ctx_buffer_output(context_);
            nft_ctx_buffer_error(context_);
            netns_ = netns.st_ino;
            pid_ = getpid();
        }
        int rc = nft_run_cmd_from_buffer(context_, commands.c_str());
        keepFromChildren();
        if (rc != 0)
            return trimmed(nft_ctx_get_error_buffer(context_));
        return std::nullopt;
    }

private:
    // The library opens its socket without close-on-exec; a child that inherited it would keep
    // the table alive after this process died.
    static void keepFromChildren() {
        DIR* folder = opendir("/proc/self/fd");
        if (!folder)
            return;
        while (auto* entry = readdir(folder)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0')
                continue;
            int flags = fcntl(static_cast<int>(fd), F_GETFD);
            if (flags < 0 || (flags & FD_CLOEXEC))
                continue;
            int domain = 0;
            socklen_t length = sizeof domain;
            if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
                domain == AF_NETLINK) {
                fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
            }
        }
        closedir(folder);
    }

    std::mutex mutex_;
    nft_ctx* context_ = nullptr;
    ino_t netns_ = 0;
    pid_t pid_ = 0;
};

// Routing rules cannot belong to a socket. A small shell started with the routes waits on a
// pipe from this process: told "keep" it leaves; when the pipe ends without a word (this process
// died) it deletes the routes. Until it has finished it holds a table with the owner flag, made
// through a netlink socket of its own that only it keeps: the next install waits for it instead
// of losing its routes to it, and only a process with CAP_NET_ADMIN in the network namespace can
// make that table, so nobody else can hold up the routes.
class RouteWatch {
public:
    static RouteWatch& shared() {
        static auto* watch = new RouteWatch();
        return *watch;
    }

    // Starts the watcher; an error when an earlier one is still cleaning up after 2 s.
    std::optional<std::string> start();

    // The routes are being removed by this process: the watcher leaves without touching them.
    void stop() {
        std::lock_guard lock(mutex_);
        stopLocked();
    }

private:
    static int makeGuard(std::string& error);
    static int socketOwning(std::uint32_t port);

    void stopLocked() {
        // A forked child does not own its parent's watcher.
        if (pid_ <= 0 || owner_ != getpid()) {
            pid_ = -1;
            return;
        }
        static constexpr char keep[] = "keep\n";
        sigset_t pipeSignal, old;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
        [[maybe_unused]] auto written = write(pipe_, keep, sizeof keep - 1);
        close(pipe_);
        timespec none{};
        sigtimedwait(&pipeSignal, nullptr, &none);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        waitpid(pid_, nullptr, 0);
        pipe_ = pid_ = -1;
    }

    std::mutex mutex_;
    int pipe_ = -1;
    pid_t pid_ = -1;
    pid_t owner_ = 0;
};
// Who holds an nftables table of the inet family: absent, there without an owner, or owned by
// the netlink socket of this port. Nothing when the kernel could not be asked.
struct TableHolder {
    bool exists = false;
    std::optional<std::uint32_t> port;
};

std::optional<TableHolder> tableHolder(const char* name) {
    alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(nfgenmsg)) + NLA_HDRLEN + 64] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(request);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
    header->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
    header->nlmsg_flags = NLM_F_REQUEST;
    auto* message = static_cast<nfgenmsg*>(NLMSG_DATA(header));
    message->nfgen_family = NFPROTO_INET;
    message->version = NFNETLINK_V0;
    const std::size_t size = std::strlen(name) + 1;
    if (NLMSG_ALIGN(header->nlmsg_len) + NLA_HDRLEN + size > sizeof request)
        return std::nullopt;
    auto* attribute = reinterpret_cast<nlattr*>(request + NLMSG_ALIGN(header->nlmsg_len));
    attribute->nla_type = NFTA_TABLE_NAME;
    attribute->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
    std::memcpy(reinterpret_cast<char*>(attribute) + NLA_HDRLEN, name, size);
    header->nlmsg_len = NLMSG_ALIGN(header->nlmsg_len) + NLA_ALIGN(attribute->nla_len);

    NetlinkSocket socket(NETLINK_NETFILTER);
    alignas(nlmsghdr) char answer[4096];
    ssize_t n = socket.ask(header, answer, sizeof answer);
    if (n <= 0)
        return std::nullopt;
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (reply->nlmsg_type == NLMSG_ERROR) {
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return std::nullopt;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        if (error->error == -ENOENT)
            return TableHolder{};
        return std::nullopt;
    }
    if (reply->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE) ||
        reply->nlmsg_len > static_cast<std::uint32_t>(n) ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)))
        return std::nullopt;
    TableHolder holder{true, std::nullopt};
    const char* at = static_cast<const char*>(NLMSG_DATA(reply)) + NLMSG_ALIGN(sizeof(nfgenmsg));
    const char* end = answer + reply->nlmsg_len;
    while (at + NLA_HDRLEN <= end) {
        const auto* found = reinterpret_cast<const nlattr*>(at);
        if (found->nla_len < NLA_HDRLEN || at + found->nla_len > end)
            break;
        if ((found->nla_type & NLA_TYPE_MASK) == NFTA_TABLE_OWNER &&
            found->nla_len >= NLA_HDRLEN + sizeof(std::uint32_t)) {
            std::uint32_t port = 0;
            std::memcpy(&port, at + NLA_HDRLEN, sizeof port);
            holder.port = ntohl(port);
        }
        at += NLA_ALIGN(found->nla_len);
    }
    return holder;
}

// The process holding the nftables netlink socket of `port` in this network namespace, as
// "process PID (PROGRAM) of USER (uid N)": the socket's inode from the namespace's list of
// netlink sockets, then the process with a descriptor of it.
std::string processHolding(std::uint32_t port) {
    std::ifstream sockets("/proc/thread-self/net/netlink");
    std::string line;
    std::getline(sockets, line); // the column names
    unsigned long long inode = 0;
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string address, rest;
        int protocol = -1;
        unsigned long long owner = 0, skip = 0, found = 0;
        fields >> address >> protocol >> owner >> std::hex >> skip >> std::dec >> skip >> skip >>
            skip >> skip >> skip >> found;
        if (fields && protocol == NETLINK_NETFILTER && owner == port) {
            inode = found;
            break;
        }
    }
    const std::string unknown =
        "the process of netlink port " + std::to_string(port) + " (not one this process can see)";
    if (inode == 0)
        return unknown;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = opendir("/proc");
    if (!processes)
        return unknown;
    pid_t holder = 0;
    while (auto* entry = readdir(processes)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid == getpid())
            continue;
        std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdFolder.c_str());
        if (!fds)
            continue;
        while (auto* fd = readdir(fds)) {
            char link[64];
            ssize_t n = readlink((fdFolder + "/" + fd->d_name).c_str(), link, sizeof link - 1);
            if (n > 0 && target == std::string_view(link, static_cast<std::size_t>(n))) {
                holder = static_cast<pid_t>(pid);
                break;
            }
        }
        closedir(fds);
        if (holder != 0)
            break;
    }
    closedir(processes);
    if (holder == 0)
        return unknown;
    const std::string folder = "/proc/" + std::to_string(holder);
    char program[4096];
    ssize_t n = readlink((folder + "/exe").c_str(), program, sizeof program - 1);
    std::string name = n > 0 ? std::string(program, static_cast<std::size_t>(n)) : std::string();
    if (name.empty()) {
        std::ifstream command(folder + "/comm");
        std::getline(command, name);
    }
    std::string text = "process " + std::to_string(holder) + " (" + name + ")";
    std::ifstream status(folder + "/status");
    while (std::getline(status, line)) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0, effective = 0;
        if (ids >> real >> effective) {
            passwd entry{};
            passwd* found = nullptr;
            char buffer[4096];
            std::string user =
                getpwuid_r(effective, &entry, buffer, sizeof buffer, &found) == 0 && found
                    ? std::string(found->pw_name) + " "
                    : std::string();
            text += " of user " + user + "(uid " + std::to_string(effective) + ")";
        }
        break;
    }
    return text;
}

// Makes the guard table through a libnftables context of its own and returns a close-on-exec
// duplicate of that context's socket, the one the table belongs to; the context is freed, so the
// table lives exactly as long as the duplicate and whatever it is handed to.
int RouteWatch::makeGuard(std::string& error) {
    nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!context) {
        error = "cannot open nftables";
        return -1;
    }
    nft_ctx_buffer_output(context);
    nft_ctx_buffer_error(context);
    const std::string command =
        std::string("add table inet ") + Interception::routeWatchTableName + " { flags owner; }\n";
    int guard = -1;
    if (nft_run_cmd_from_buffer(context, command.c_str()) != 0) {
        error = trimmed(nft_ctx_get_error_buffer(context));
    } else if (auto holder = tableHolder(Interception::routeWatchTableName);
               holder && holder->port) {
        guard = socketOwning(*holder->port);
        if (guard < 0)
            error = "cannot find the netlink socket holding the nftables table inet " +
                    std::string(Interception::routeWatchTableName);
    } else {
        error = "cannot ask who holds the nftables table inet " +
                std::string(Interception::routeWatchTableName);
    }
    nft_ctx_free(context);
    return guard;
}

// A close-on-exec duplicate of this process's nftables netlink socket of `port`, or -1.
int RouteWatch::socketOwning(std::uint32_t port) {
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int found = -1;
    while (auto* entry = readdir(folder)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(folder))
            continue;
        int domain = 0, protocol = 0;
        socklen_t length = sizeof domain;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
            domain != AF_NETLINK)
            continue;
        length = sizeof protocol;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
            protocol != NETLINK_NETFILTER)
            continue;
        sockaddr_nl address{};
        length = sizeof address;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) ==
                0 &&
            address.nl_pid == port) {
            // Above the watcher's 0 and 3, so that handing it on always clears close-on-exec.
            found = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 10);
            break;
        }
    }
    closedir(folder);
    return found;
}

std::optional<std::string> RouteWatch::start() {
    std::lock_guard lock(mutex_);
    stopLocked();
    const std::string guardTable = std::string("inet ") + Interception::routeWatchTableName;
    int guard = -1;
    std::string error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        guard = makeGuard(error);
        if (guard >= 0)
            break;
        // A holder is waited for; one that went meanwhile leaves the table free for the next try.
        auto holder = tableHolder(Interception::routeWatchTableName);
        if (!holder || std::chrono::steady_clock::now() >= deadline) {
            if (!holder || !holder->exists)
                return "Couldn't make the nftables table " + guardTable + ": " + error;
            if (holder->port)
                return "routes still held by an earlier run: " + processHolding(*holder->port) +
                       " holds the nftables table " + guardTable;
            return "routes still held by an earlier run: the nftables table " + guardTable +
                   " was made without an owner; `nft delete table " + guardTable + "` frees it";
        }
        if (!holder->exists)
            continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        close(guard);
        return std::string("pipe: ") + std::strerror(errno);
    }
    std::string mark = hex(Interception::udpRouteMark);
    std::string table = std::to_string(Interception::routeTable);
    std::string script = "trap '' INT HUP TERM; read -r word; [ \"$word\" = keep ] && exit 0; "
                         "for f in -4 -6; do while ip $f rule del fwmark " +
                         mark + " lookup " + table +
                         " 2>/dev/null; do :; done; ip $f route flush table " + table +
                         " 2>/dev/null; done; exit 0";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, guard, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group: a Ctrl+C meant for the daemon's terminal is not meant for it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        close(guard);
        return std::string("/bin/sh: ") + std::strerror(rc);
    }
    // Only the watcher keeps the table alive now.
    close(guard);
    pipe_ = fds[1];
    pid_ = pid;
    owner_ = getpid();
    return std::nullopt;
}
} // namespace

std::string Interception::rulesetText(const Plan& plan) {
    std::ostringstream out;
    out << "table inet " << tableName << " {\n  flags owner\n";
    if (plan.tcp) {
        out << "  chain tcp_redirect {\n    type nat hook output priority -100; policy accept;\n";
        writeSkips(out, plan, "tcp");
        out << "    meta l4proto tcp" << userMatch(plan) << " redirect to :" << plan.tcpPort
            << "\n  }\n";
    }
    if (plan.udp) {
        out << "  chain udp_mark {\n    type route hook output priority -150; policy accept;\n";
        writeSkips(out, plan, "udp");
        out << "    meta l4proto udp" << userMatch(plan) << " meta mark set " << hex(udpRouteMark)
            << "\n  }\n";
        out << "  chain udp_tproxy {\n    type filter hook prerouting priority -150; policy "
               "accept;\n";
        out << "    meta nfproto ipv4 meta l4proto udp meta mark " << hex(udpRouteMark)
            << " tproxy ip to 127.0.0.1:" << plan.udpPort << "\n";
        out << "    meta nfproto ipv6 meta l4proto udp meta mark " << hex(udpRouteMark)
            << " tproxy ip6 to [::1]:" << plan.udpPort << "\n  }\n";
    }
    out << "}\n";
    return out.str();
}

std::optional<std::string> Interception::install(const Plan& plan) {
    for (const auto& network : plan.excluded)
        if (!validNetwork(network))
            return "Invalid excluded network " + network.address + "/" +
                   std::to_string(network.prefix);
    remove();
    if (auto error = RulesSocket::shared().run(rulesetText(plan))) {
        remove();
        return "nft: " + *error;
    }
    if (plan.udp) {
        if (auto error = RouteWatch::shared().start()) {
            remove();
            return *error;
        }
        for (auto& command : routeCommands(true)) {
            auto result = runCommand(command);
            // A host without IPv6 refuses the -6 commands; IPv4 interception still works.
            if (!result.succeeded() && command[1] == "-4") {
                remove();
                return "ip: " + describe(result);
            }
        }
    }
    return std::nullopt;
}

void Interception::prepare() {
    RulesSocket::shared().run("list tables\n");
}

void Interception::remove() {
    // Absent is fine; an earlier run's table without the owner flag goes too.
    RulesSocket::shared().run(std::string("delete table inet ") + tableName + "\n");
    RouteWatch::shared().stop();
    for (auto& command : routeCommands(false)) {
        // A rule may have been added more than once by runs that crashed in between.
        int attempts = command[2] == "rule" ? 16 : 1;
        for (int i = 0; i < attempts; ++i)
            if (!runCommand(command).succeeded())
                break;
    }
}

std::optional<std::string> Interception::claim() {
    const std::string claimTable = std::string("inet ") + claimTableName;
    std::optional<std::string> refusal;
    // A holder that ends meanwhile takes its claim along: the next attempt gets it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        refusal = RulesSocket::shared().run("add table " + claimTable + " { flags owner; }\n");
        if (!refusal)
            break;
        auto holder = tableHolder(claimTableName);
        if (!holder)
            break;
        if (holder->port)
            return "A daemon is already running in this network namespace: " +
                   processHolding(*holder->port) + " holds its claim, the nftables table " +
                   claimTable + "; stop it first.";
        if (holder->exists)
            return "The nftables table " + claimTable +
                   ", which claims this network namespace for one daemon, was made without an "
                   "owner (by hand, not by a daemon); `nft delete table " +
                   claimTable + "` frees it.";
    }
    if (refusal)
        return "Couldn't claim this network namespace for the daemon (nftables table " +
               claimTable + "): " + *refusal;
    // A daemon from before the claim holds only its interception table: its rules are its own.
    if (auto holder = tableHolder(tableName); holder && holder->port)
        return "An older daemon is already running in this network namespace: " +
               processHolding(*holder->port) + " holds its interception, the nftables table inet " +
               tableName + "; stop it first.";
    return std::nullopt;
}

} // namespace tardigon
