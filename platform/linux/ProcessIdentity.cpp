#include "platform/linux/ProcessIdentity.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/linux/NetlinkSocket.h"

namespace tardigon {

namespace {
// /proc files are small; plain reads keep a flow's identification to a few system calls.
std::string readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

std::string readLink(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

struct Endpoint {
    int family = 0;
    std::uint32_t address[4] = {0, 0, 0, 0};
    std::uint16_t port = 0; // network order
};

Endpoint endpointOf(const sockaddr_storage& storage) {
    Endpoint e;
    e.family = storage.ss_family;
    if (storage.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        std::memcpy(e.address, &a.sin_addr, 4);
        e.port = a.sin_port;
    } else if (storage.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(e.address, &a.sin6_addr, 16);
        e.port = a.sin6_port;
    }
    return e;
}

bool sameAddress(const std::uint32_t* a, const std::uint32_t* b, int family) {
    return std::memcmp(a, b, family == AF_INET ? 4 : 16) == 0;
}

bool isZero(const std::uint32_t* a) {
    return !a[0] && !a[1] && !a[2] && !a[3];
}

// Dumps the sockets of one family and protocol and picks the one bound to `local` (and connected
// to `remote` when given). Returns the socket inode.
std::optional<std::uint32_t> findInode(int family, int protocol, const Endpoint& local,
                                       const Endpoint* remote) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.port;
    if (send(fd, &message, sizeof message, 0) < 0) {
        close(fd);
        return std::nullopt;
    }
    std::optional<std::uint32_t> found, fallback;
    std::vector<char> buffer(1 << 16);
    bool done = false;
    while (!done) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
             NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (diag->id.idiag_sport != local.port)
                continue;
            bool localMatches = sameAddress(diag->id.idiag_src, local.address, family) ||
                                isZero(diag->id.idiag_src);
            if (!localMatches)
                continue;
            if (remote && diag->id.idiag_dport != 0) {
                if (diag->id.idiag_dport == remote->port &&
                    sameAddress(diag->id.idiag_dst, remote->address, family))
                    found = diag->idiag_inode;
                continue;
            }
            // An unconnected socket on the same local port: the owner when nothing connected is.
            if (!fallback)
                fallback = diag->idiag_inode;
        }
    }
    close(fd);
    return found ? found : fallback;
}

struct FoundSocket {
    std::uint32_t inode = 0;
    std::uint64_t cookie = 0;
};

// Asks sock_diag for exactly one socket (no dump): the TCP socket bound to `local` and connected
// to `remote`, or the UDP socket that receives what `remote` sends to `local`.
std::optional<FoundSocket> findExact(int family, int protocol, const Endpoint& local,
                                     const Endpoint& remote) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = ~0u;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The kernel reads a TCP request as (socket's local, socket's remote) and, for historical
    // reasons, a UDP request the other way round.
    const Endpoint& source = protocol == IPPROTO_UDP ? remote : local;
    const Endpoint& destination = protocol == IPPROTO_UDP ? local : remote;
    std::memcpy(message.request.id.idiag_src, source.address, sizeof source.address);
    std::memcpy(message.request.id.idiag_dst, destination.address, sizeof destination.address);
    message.request.id.idiag_sport = source.port;
    message.request.id.idiag_dport = destination.port;
    // Every flow asks: one socket per thread spares making and closing one each time.
    thread_local NetlinkSocket diag(NETLINK_SOCK_DIAG);
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = diag.ask(&message.header, buffer, sizeof buffer);
    std::optional<FoundSocket> found;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        found = FoundSocket{diag->idiag_inode,
                            static_cast<std::uint64_t>(diag->id.idiag_cookie[0]) |
                                static_cast<std::uint64_t>(diag->id.idiag_cookie[1]) << 32};
    }
    if (found && found->inode == 0)
        return std::nullopt;
    return found;
}

Endpoint mappedToIPv6(const Endpoint& v4) {
    Endpoint mapped = v4;
    mapped.family = AF_INET6;
    std::uint32_t address = v4.address[0];
    mapped.address[0] = 0;
    mapped.address[1] = 0;
    mapped.address[2] = htonl(0xFFFF);
    mapped.address[3] = address;
    return mapped;
}

std::optional<std::int32_t> pidOwningInode(std::uint32_t inode) {
    std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = opendir("/proc");
    if (!proc)
        return std::nullopt;
    std::optional<std::int32_t> owner;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds)
            continue;
        while (dirent* fdEntry = readdir(fds)) {
            if (fdEntry->d_name[0] == '.')
                continue;
            if (readLink(fdDir + "/" + fdEntry->d_name) == target) {
                owner = static_cast<std::int32_t>(pid);
                break;
            }
        }
        closedir(fds);
        if (owner)
            break;
    }
    closedir(proc);
    return owner;
}

void putWord(std::array<std::uint8_t, 32>& token, int index, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        token[index * 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// "Uid:\treal\teffective\t..." lines of /proc/PID/status.
std::pair<std::uint32_t, std::uint32_t> idsFromStatus(const std::string& status, const char* key) {
    auto at = status.find(key);
    if (at == std::string::npos)
        return {0, 0};
    std::istringstream line(status.substr(at + std::strlen(key)));
    std::uint32_t real = 0, effective = 0;
    line >> real >> effective;
    return {real, effective};
}
} // namespace

std::optional<std::uint64_t> ProcessIdentity::startTimeFromStat(const std::string& statText) {
    // The command name may hold spaces and parentheses: fields start after the last ')'.
    auto close = statText.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the name: state is field 3; starttime is field 22.
    std::size_t at = close + 1;
    std::string_view field;
    for (int index = 3; index <= 22; ++index) {
        at = statText.find_first_not_of(" \n", at);
        if (at == std::string::npos)
            return std::nullopt;
        auto end = std::min(statText.find_first_of(" \n", at), statText.size());
        field = std::string_view(statText).substr(at, end - at);
        at = end;
    }
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::string> ProcessIdentity::applicationIdFromCgroup(const std::string& cgroupPath) {
    auto slash = cgroupPath.rfind('/');
    std::string unit = cgroupPath.substr(slash == std::string::npos ? 0 : slash + 1);
    while (!unit.empty() && (unit.back() == '\n' || unit.back() == '\r'))
        unit.pop_back();
    std::string body;
    if (unit.starts_with("app-") && unit.ends_with(".scope")) {
        body = unit.substr(4, unit.size() - 4 - 6);
        // app[-<launcher>]-<ApplicationID>-<RANDOM>.scope
        auto dash = body.rfind('-');
        if (dash == std::string::npos)
            return std::nullopt;
        body.resize(dash);
    } else if (unit.starts_with("app-") && unit.ends_with(".service")) {
        body = unit.substr(4, unit.size() - 4 - 8);
        // app[-<launcher>]-<ApplicationID>[@<RANDOM>].service
        if (auto at = body.find('@'); at != std::string::npos)
            body.resize(at);
    } else {
        return std::nullopt;
    }
    // Dashes inside the application id are escaped, so the id is what follows the last dash.
    if (auto dash = body.rfind('-'); dash != std::string::npos)
        body = body.substr(dash + 1);
    // Folder names come from anyone who can make a cgroup: an escape that is not two hex
    // digits stays as literal text rather than failing the whole lookup.
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string id;
    for (std::size_t i = 0; i < body.size(); ++i) {
        int high = -1;
        int low = -1;
        if (body.compare(i, 2, "\\x") == 0 && i + 3 < body.size()) {
            high = hexDigit(body[i + 2]);
            low = hexDigit(body[i + 3]);
        }
        if (high >= 0 && low >= 0) {
            id.push_back(static_cast<char>(high * 16 + low));
            i += 3;
        } else {
            id.push_back(body[i]);
        }
    }
    if (id.empty())
        return std::nullopt;
    return id;
}

std::optional<std::int32_t> ProcessIdentity::pidFromAuditToken(const std::uint8_t* bytes,
                                                               std::size_t size) {
    if (!bytes || size != 32)
        return std::nullopt;
    std::uint32_t pid = 0;
    for (int i = 0; i < 4; ++i)
        pid |= static_cast<std::uint32_t>(bytes[20 + i]) << (8 * i);
    return static_cast<std::int32_t>(pid);
}

std::optional<ProcessIdentity> ProcessIdentity::forProcess(std::int32_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    auto start = startTimeFromStat(readFile(base + "/stat"));
    if (!start)
        return std::nullopt;
    ProcessIdentity identity;
    identity.pid = pid;
    identity.startTime = *start;
    identity.executablePath = readLink(base + "/exe");

    std::string cgroup = readFile(base + "/cgroup");
    std::optional<std::string> appId;
    std::istringstream lines(cgroup);
    for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':', line.find(':') + 1);
        if (colon == std::string::npos)
            continue;
        if ((appId = applicationIdFromCgroup(line.substr(colon + 1))))
            break;
    }
    if (appId) {
        identity.signingIdentifier = *appId;
    } else if (!identity.executablePath.empty()) {
        auto slash = identity.executablePath.rfind('/');
        identity.signingIdentifier = identity.executablePath.substr(slash + 1);
    } else {
        // A process whose executable cannot be read (a kernel thread, another namespace's
        // mount) is still named by its command.
        std::string comm = readFile(base + "/comm");
        while (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        identity.signingIdentifier = comm;
    }

    std::string status = readFile(base + "/status");
    auto [ruid, euid] = idsFromStatus(status, "Uid:");
    auto [rgid, egid] = idsFromStatus(status, "Gid:");
    std::string loginUid = readFile(base + "/loginuid");
    std::uint32_t auid =
        loginUid.empty() ? 0xFFFFFFFFu
                         : static_cast<std::uint32_t>(std::strtoul(loginUid.c_str(), nullptr, 10));
    std::string session = readFile(base + "/sessionid");
    std::uint32_t asid =
        session.empty() ? 0
                        : static_cast<std::uint32_t>(std::strtoul(session.c_str(), nullptr, 10));
    putWord(identity.auditToken, 0, auid);
    putWord(identity.auditToken, 1, euid);
    putWord(identity.auditToken, 2, egid);
    putWord(identity.auditToken, 3, ruid);
    putWord(identity.auditToken, 4, rgid);
    putWord(identity.auditToken, 5, static_cast<std::uint32_t>(pid));
    putWord(identity.auditToken, 6, asid);
    putWord(identity.auditToken, 7, static_cast<std::uint32_t>(identity.startTime));
    return identity;
}

namespace {

// Identities of the processes behind recent flows, by the owner the kernel recorded. A process
// opens many connections; reading its cgroup, ids and session for each costs more than the rest
// of the flow's admission. Each use checks that the pid still holds the process that was
// identified (a reused pid is another process) and that its executable is the same (exec keeps
// the pid and start time), so a stale entry is never returned. Where the kernel numbers
// processes at fork and exec (SocketOwners::generationOf), an unchanged number says both
// without reading /proc/PID/stat; the executable's link is still read, since a rename changes
// what it shows without an exec.
class IdentityCache {
public:
    static IdentityCache& shared() {
        static IdentityCache cache;
        return cache;
    }

    std::optional<ProcessIdentity> forOwner(const SocketOwners::Owner& owner,
                                            const SocketOwners& owners) {
        const auto pid = static_cast<std::int32_t>(owner.pid);
        const std::string base = "/proc/" + std::to_string(pid);
        // Read before anything of the process: an exec or a new process after this point changes
        // the number, so what is read below is never kept under a number it does not belong to.
        const auto generation = owners.generationOf(owner.pid);
        std::optional<std::uint64_t> start;
        if (!generation) {
            start = ProcessIdentity::startTimeFromStat(readFile(base + "/stat"));
            if (!start)
                return std::nullopt;
        }
        const std::string executable = readLink(base + "/exe");
        {
            std::lock_guard lock(mutex_);
            auto hit = entries_.find(pid);
            if (hit != entries_.end() && hit->second.owner == owner &&
                (generation ? hit->second.generation == generation
                            : hit->second.identity.startTime == *start) &&
                hit->second.identity.executablePath == executable)
                return hit->second.identity;
        }
        auto identity = ProcessIdentity::forProcess(pid);
        if (!identity || (start && identity->startTime != *start))
            return identity;
        std::lock_guard lock(mutex_);
        // Emptied wholesale rather than evicted one by one: cheap, and rarely reached.
        if (entries_.size() >= capacity)
            entries_.clear();
        entries_[pid] = Entry{owner, generation, *identity};
        return identity;
    }

private:
    static constexpr std::size_t capacity = 4096;
    struct Entry {
        SocketOwners::Owner owner;
        std::optional<std::uint64_t> generation; // the kernel's number when it was identified
        ProcessIdentity identity;
    };
    std::mutex mutex_; // guards entries_
    std::unordered_map<std::int32_t, Entry> entries_;
};

} // namespace

std::optional<ProcessIdentity> ProcessIdentity::forOwner(const SocketOwners::Owner& owner,
                                                         const SocketOwners& owners) {
    return IdentityCache::shared().forOwner(owner, owners);
}

std::optional<ProcessIdentity>
ProcessIdentity::forSocket(int protocol, const sockaddr_storage& local,
                           const sockaddr_storage* remote, const SocketOwners* owners,
                           std::optional<SocketOwners::Owner>* owner) {
    if (owner)
        owner->reset();
    Endpoint l = endpointOf(local);
    if (l.family != AF_INET && l.family != AF_INET6)
        return std::nullopt;
    Endpoint r;
    if (remote)
        r = endpointOf(*remote);
    std::optional<std::uint32_t> inode;
    if (remote) {
        auto found = findExact(l.family, protocol, l, r);
        // An IPv4 peer may be held by a dual-stack IPv6 socket.
        if (!found && l.family == AF_INET)
            found = findExact(AF_INET6, protocol, mappedToIPv6(l), mappedToIPv6(r));
        if (found && owners) {
            // The kernel noted who connected the socket, or first sent from it.
            if (auto recorded = owners->ownerOf(found->cookie)) {
                if (auto identity = forOwner(*recorded, *owners)) {
                    if (owner)
                        *owner = recorded;
                    return identity;
                }
            }
        }
        if (found)
            inode = found->inode;
    }
    if (!inode) {
        inode = findInode(l.family, protocol, l, remote ? &r : nullptr);
        if (!inode && l.family == AF_INET) {
            Endpoint mappedRemote = mappedToIPv6(r);
            inode =
                findInode(AF_INET6, protocol, mappedToIPv6(l), remote ? &mappedRemote : nullptr);
        }
    }
    if (!inode || *inode == 0)
        return std::nullopt;
    auto pid = pidOwningInode(*inode);
    if (!pid)
        return std::nullopt;
    return forProcess(*pid);
}

} // namespace tardigon
