#include "platform/linux/SocketOwners.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <linux/bpf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/Interception.h"

namespace tardigon {

namespace {

using bpf::Program;

struct Identity {
    std::uint64_t netnsCookie = 0;
    std::uint64_t pidnsDevice = 0;
    std::uint64_t pidnsInode = 0;
    // Kernels before 6.10 refuse the pid-namespace helper here; in the initial pid namespace the
    // plain process id is the same number.
    bool initialPidNamespace = false;
    bool plainPid = false;
};

// Both programs start alike: nothing for sockets of other network namespaces or of processes
// outside our pid namespace; otherwise the owner is built on the stack at -40: tgid, zero,
// cgroup id, thread name.
void ownerOnStack(Program& p, const Identity& id, int out) {
    p.move(BPF_REG_6, BPF_REG_1);
    p.call(BPF_FUNC_get_netns_cookie);
    p.load64(BPF_REG_1, id.netnsCookie);
    p.jumpReg(BPF_JNE, BPF_REG_0, BPF_REG_1, out);
    if (id.plainPid) {
        p.call(BPF_FUNC_get_current_pid_tgid);
        p.add(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 32);
        p.storeMem(BPF_W, BPF_REG_10, -40, BPF_REG_0);
    } else {
        p.load64(BPF_REG_1, id.pidnsDevice);
        p.load64(BPF_REG_2, id.pidnsInode);
        p.stackPointer(BPF_REG_3, -48);
        p.moveImm(BPF_REG_4, 8);
        p.call(BPF_FUNC_get_ns_current_pid_tgid);
        p.jumpImm(BPF_JNE, BPF_REG_0, 0, out);
        p.loadMem(BPF_W, BPF_REG_1, BPF_REG_10, -44);
        p.storeMem(BPF_W, BPF_REG_10, -40, BPF_REG_1);
    }
    p.storeImm(BPF_W, BPF_REG_10, -36, 0);
    p.call(BPF_FUNC_get_current_cgroup_id);
    p.storeMem(BPF_DW, BPF_REG_10, -32, BPF_REG_0);
    p.stackPointer(BPF_REG_1, -24);
    p.moveImm(BPF_REG_2, 16);
    p.call(BPF_FUNC_get_current_comm);
}

// Where the programs keep their maps, for the decision they share.
struct Maps {
    int owners = -1, declined = -1, epoch = -1;
    const UnnamedApps* unnamed = nullptr;
};

// With the owner on the stack at -40: jumps to `bypass` when it was declined in the current
// epoch, or when no rule can name its process; to `keep` otherwise. `verdict` is a free label.
void decide(Program& p, const Maps& maps, int bypass, int keep, int verdict) {
    p.loadMap(BPF_REG_1, maps.declined);
    p.stackPointer(BPF_REG_2, -40);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, verdict);
    p.move(BPF_REG_7, BPF_REG_0);
    p.storeImm(BPF_W, BPF_REG_10, -56, 0);
    p.loadMap(BPF_REG_1, maps.epoch);
    p.stackPointer(BPF_REG_2, -56);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, verdict);
    p.loadMem(BPF_DW, BPF_REG_1, BPF_REG_0, 0);
    p.loadMem(BPF_DW, BPF_REG_2, BPF_REG_7, 0);
    p.jumpReg(BPF_JEQ, BPF_REG_1, BPF_REG_2, bypass);
    p.label(verdict);
    if (maps.unnamed)
        maps.unnamed->emitDecision(p, -32, -64, bypass, keep);
    else
        p.jump(keep);
}

// bpf_{get,set}sockopt(ctx, SOL_SOCKET, SO_MARK, [r10 - 72], 4), the value stored first for set.
void markOption(Program& p, int helper) {
    p.move(BPF_REG_1, BPF_REG_6);
    p.moveImm(BPF_REG_2, SOL_SOCKET);
    p.moveImm(BPF_REG_3, SO_MARK);
    p.stackPointer(BPF_REG_4, -72);
    p.moveImm(BPF_REG_5, 4);
    p.call(helper);
}

// On connect and on UDP sendmsg: owners[cookie] = owner, kept from the socket's first use. With
// `decides`, the socket's bypass is decided again here, where the app names its destination: a
// rule change since the socket was made counts from this connection (or datagram) on.
std::vector<bpf_insn> recordProgram(const Identity& id, const Maps& maps, bool decides) {
    enum { out = 0, bypass = 1, keep = 2, verdict = 3 };
    constexpr auto declinedMark = static_cast<std::int32_t>(Interception::declinedSocketMark);
    Program p;
    ownerOnStack(p, id, out);
    p.move(BPF_REG_1, BPF_REG_6);
    p.call(BPF_FUNC_get_socket_cookie);
    p.storeMem(BPF_DW, BPF_REG_10, -8, BPF_REG_0);
    p.loadMap(BPF_REG_1, maps.owners);
    p.stackPointer(BPF_REG_2, -8);
    p.stackPointer(BPF_REG_3, -40);
    p.moveImm(BPF_REG_4, BPF_NOEXIST);
    p.call(BPF_FUNC_map_update_elem);
    if (decides) {
        decide(p, maps, bypass, keep, verdict);
        // Only a mark that is ours to give or take is changed: an app may set its own.
        p.label(bypass);
        markOption(p, BPF_FUNC_getsockopt);
        p.jumpImm(BPF_JNE, BPF_REG_0, 0, out);
        p.loadMem(BPF_W, BPF_REG_1, BPF_REG_10, -72);
        p.jumpImm(BPF_JNE, BPF_REG_1, 0, out);
        p.storeImm(BPF_W, BPF_REG_10, -72, declinedMark);
        markOption(p, BPF_FUNC_setsockopt);
        p.jump(out);
        p.label(keep);
        markOption(p, BPF_FUNC_getsockopt);
        p.jumpImm(BPF_JNE, BPF_REG_0, 0, out);
        p.loadMem(BPF_W, BPF_REG_1, BPF_REG_10, -72);
        p.jumpImm(BPF_JNE, BPF_REG_1, declinedMark, out);
        p.storeImm(BPF_W, BPF_REG_10, -72, 0);
        markOption(p, BPF_FUNC_setsockopt);
    }
    p.label(out);
    p.moveImm(BPF_REG_0, 1);
    p.exit();
    return p.finished();
}

// On socket creation: a socket of a declined owner, in the current epoch, or of a process no
// rule can name, gets the declined mark before it sends anything, so that even its first packet
// goes out directly.
std::vector<bpf_insn> markProgram(const Identity& id, const Maps& maps) {
    enum { out = 0, bypass = 1, verdict = 2 };
    constexpr std::int16_t markOffset = 16; // struct bpf_sock::mark
    Program p;
    ownerOnStack(p, id, out);
    decide(p, maps, bypass, out, verdict);
    p.label(bypass);
    p.moveImm(BPF_REG_1, static_cast<std::int32_t>(Interception::declinedSocketMark));
    p.storeMem(BPF_W, BPF_REG_6, markOffset, BPF_REG_1);
    p.label(out);
    p.moveImm(BPF_REG_0, 1);
    p.exit();
    return p.finished();
}

// The key of `connections`: the app's socket as the connection left it, its source port in host
// order and its destination port in network order, as sock_ops gives them; an IPv4 address
// takes the first word.
struct ConnectionKey {
    std::uint32_t family = 0;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t source[4] = {0, 0, 0, 0};
    std::uint32_t destination[4] = {0, 0, 0, 0};
};
static_assert(sizeof(ConnectionKey) == 40);

struct ConnectionEntry {
    SocketOwners::Owner owner;
    std::uint64_t connectedAt = 0; // CLOCK_MONOTONIC, ns
};
static_assert(sizeof(ConnectionEntry) == 40);

// A connection older than this is not taken from `connections`: the tracked connection that kept
// the redirect from reusing its addresses lives at least ten seconds after it ends.
constexpr std::uint64_t connectionEntryLifetime = 5'000'000'000;

// On TCP's connect, after the connect hook has filed the socket's owner and decided its mark:
// connections[addresses] = { owners[cookie], now } for a socket the rules will catch; for any
// other (declined, the daemon's own, no owner filed) the addresses are forgotten, so that an
// entry never outlives its addresses' reuse by a socket that is not caught.
std::vector<bpf_insn> connectionProgram(int owners, int connections) {
    enum { out = 0, forget = 1, v6 = 2, keyed = 3 };
    constexpr std::int16_t key = -48, value = -136, cookie = -8;
    auto field = [](std::size_t offset) { return static_cast<std::int16_t>(offset); };
    Program p;
    p.move(BPF_REG_6, BPF_REG_1);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_6, field(offsetof(bpf_sock_ops, op)));
    p.jumpImm(BPF_JNE, BPF_REG_1, BPF_SOCK_OPS_TCP_CONNECT_CB, out);
    p.loadMem(BPF_W, BPF_REG_7, BPF_REG_6, field(offsetof(bpf_sock_ops, family)));
    p.storeMem(BPF_W, BPF_REG_10, key, BPF_REG_7);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_6, field(offsetof(bpf_sock_ops, local_port)));
    p.storeMem(BPF_H, BPF_REG_10, key + 4, BPF_REG_1);
    // The remote port sits in the upper half, in network order.
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_6, field(offsetof(bpf_sock_ops, remote_port)));
    p.shiftRightImm(BPF_REG_1, 16);
    p.storeMem(BPF_H, BPF_REG_10, key + 6, BPF_REG_1);
    p.jumpImm(BPF_JNE, BPF_REG_7, AF_INET, v6);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_6, field(offsetof(bpf_sock_ops, local_ip4)));
    p.storeMem(BPF_W, BPF_REG_10, key + 8, BPF_REG_1);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_6, field(offsetof(bpf_sock_ops, remote_ip4)));
    p.storeMem(BPF_W, BPF_REG_10, key + 24, BPF_REG_1);
    for (std::int16_t word = 1; word < 4; ++word) {
        p.storeImm(BPF_W, BPF_REG_10, static_cast<std::int16_t>(key + 8 + 4 * word), 0);
        p.storeImm(BPF_W, BPF_REG_10, static_cast<std::int16_t>(key + 24 + 4 * word), 0);
    }
    p.jump(keyed);
    p.label(v6);
    for (std::int16_t word = 0; word < 4; ++word) {
        p.loadMem(BPF_W, BPF_REG_1, BPF_REG_6,
                  field(offsetof(bpf_sock_ops, local_ip6) + 4 * static_cast<std::size_t>(word)));
        p.storeMem(BPF_W, BPF_REG_10, static_cast<std::int16_t>(key + 8 + 4 * word), BPF_REG_1);
        p.loadMem(BPF_W, BPF_REG_1, BPF_REG_6,
                  field(offsetof(bpf_sock_ops, remote_ip6) + 4 * static_cast<std::size_t>(word)));
        p.storeMem(BPF_W, BPF_REG_10, static_cast<std::int16_t>(key + 24 + 4 * word), BPF_REG_1);
    }
    p.label(keyed);
    // The kernel rules skip the daemon's own sockets and the declined ones.
    markOption(p, BPF_FUNC_getsockopt);
    p.jumpImm(BPF_JNE, BPF_REG_0, 0, forget);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_10, -72);
    p.jumpImm(BPF_JEQ, BPF_REG_1, static_cast<std::int32_t>(Interception::declinedSocketMark),
              forget);
    p.jumpImm(BPF_JEQ, BPF_REG_1, static_cast<std::int32_t>(Interception::ownSocketMark), forget);
    p.move(BPF_REG_1, BPF_REG_6);
    p.call(BPF_FUNC_get_socket_cookie);
    p.storeMem(BPF_DW, BPF_REG_10, cookie, BPF_REG_0);
    p.loadMap(BPF_REG_1, owners);
    p.stackPointer(BPF_REG_2, cookie);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, forget);
    for (std::int16_t word = 0; word < 4; ++word) {
        p.loadMem(BPF_DW, BPF_REG_1, BPF_REG_0, static_cast<std::int16_t>(8 * word));
        p.storeMem(BPF_DW, BPF_REG_10, static_cast<std::int16_t>(value + 8 * word), BPF_REG_1);
    }
    p.call(BPF_FUNC_ktime_get_ns);
    p.storeMem(BPF_DW, BPF_REG_10, value + 32, BPF_REG_0);
    p.loadMap(BPF_REG_1, connections);
    p.stackPointer(BPF_REG_2, key);
    p.stackPointer(BPF_REG_3, value);
    p.moveImm(BPF_REG_4, BPF_ANY);
    p.call(BPF_FUNC_map_update_elem);
    p.jump(out);
    p.label(forget);
    p.loadMap(BPF_REG_1, connections);
    p.stackPointer(BPF_REG_2, key);
    p.call(BPF_FUNC_map_delete_elem);
    p.label(out);
    p.moveImm(BPF_REG_0, 1);
    p.exit();
    return p.finished();
}

bool identity(Identity& id, std::string& error) {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof id.netnsCookie;
    bool ok =
        probe >= 0 && getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &id.netnsCookie, &length) == 0;
    if (probe >= 0)
        close(probe);
    if (!ok) {
        error = std::string("no network namespace cookie: ") + std::strerror(errno);
        return false;
    }
    struct stat pidns {};
    if (stat("/proc/self/ns/pid", &pidns) != 0) {
        error = std::string("no pid namespace: ") + std::strerror(errno);
        return false;
    }
    id.pidnsDevice = pidns.st_dev;
    id.pidnsInode = pidns.st_ino;
    constexpr std::uint64_t initialPidNamespaceInode = 0xEFFFFFFC; // PROC_PID_INIT_INO
    id.initialPidNamespace = pidns.st_ino == initialPidNamespaceInode;
    return true;
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

std::shared_ptr<SocketOwners> SocketOwners::install(std::string& error,
                                                    const ClaimableApps& claimable) {
    Identity id;
    if (!identity(id, error))
        return nullptr;
    std::shared_ptr<SocketOwners> owners(new SocketOwners());
    owners->owners_ = bpf::makeMap(BPF_MAP_TYPE_LRU_HASH, 8, sizeof(Owner), 1 << 16);
    owners->declined_ = bpf::makeMap(BPF_MAP_TYPE_LRU_HASH, sizeof(Owner), 8, 1 << 14);
    owners->epochMap_ = bpf::makeMap(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
    owners->connections_ = bpf::makeMap(BPF_MAP_TYPE_LRU_HASH, sizeof(ConnectionKey),
                                        sizeof(ConnectionEntry), 1 << 16);
    if (owners->owners_ < 0 || owners->declined_ < 0 || owners->epochMap_ < 0 ||
        owners->connections_ < 0) {
        error = std::string("BPF maps: ") + std::strerror(errno);
        return nullptr;
    }
    owners->bumpEpoch();
    owners->initialPidNamespace_ = id.initialPidNamespace;
    owners->unnamed_ = UnnamedApps::install(claimable, owners->unnamedError_);
    Maps maps{owners->owners_, owners->declined_, owners->epochMap_, owners->unnamed_.get()};

    int cgroup = bpf::openCgroupRoot(error);
    if (cgroup < 0)
        return nullptr;
    const bpf_attach_type hooks[] = {BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT,
                                     BPF_CGROUP_UDP4_SENDMSG, BPF_CGROUP_UDP6_SENDMSG,
                                     BPF_CGROUP_INET_SOCK_CREATE};
    for (std::size_t i = 0; i < std::size(hooks); ++i) {
        std::string log;
        bool creation = hooks[i] == BPF_CGROUP_INET_SOCK_CREATE;
        bool decides = true;
        auto load = [&] {
            return creation
                       ? bpf::load(markProgram(id, maps), BPF_PROG_TYPE_CGROUP_SOCK, hooks[i], log)
                       : bpf::load(recordProgram(id, maps, decides), BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
                                   hooks[i], log);
        };
        int program = load();
        if (program < 0 && !id.plainPid && id.initialPidNamespace) {
            id.plainPid = true;
            program = load();
        }
        if (program < 0 && !creation) {
            // A kernel that lets these hooks record but not set marks: the socket's creation
            // decides alone.
            owners->connectError_ = "BPF program: " + log;
            decides = false;
            program = load();
        }
        if (program < 0 && creation) {
            // Owners are still recorded; only the bypass for declined apps is lost.
            owners->marksError_ = "BPF program: " + log;
            continue;
        }
        if (program < 0) {
            close(cgroup);
            error = "BPF program: " + log;
            return nullptr;
        }
        owners->programs_[i] = program;
        bpf_attr attr{};
        attr.link_create.prog_fd = static_cast<std::uint32_t>(program);
        attr.link_create.target_fd = static_cast<std::uint32_t>(cgroup);
        attr.link_create.attach_type = hooks[i];
        int link = static_cast<int>(bpf::call(BPF_LINK_CREATE, attr));
        if (link < 0) {
            error = std::string("attaching to the cgroup v2 root: ") + std::strerror(errno);
            close(cgroup);
            return nullptr;
        }
        owners->links_[i] = link;
        if (creation)
            owners->marks_ = true;
    }
    // Without it, a caught connection's owner is found through its socket as before.
    std::string log;
    int program = bpf::load(connectionProgram(owners->owners_, owners->connections_),
                            BPF_PROG_TYPE_SOCK_OPS, BPF_CGROUP_SOCK_OPS, log);
    if (program >= 0) {
        owners->programs_[std::size(hooks)] = program;
        bpf_attr attr{};
        attr.link_create.prog_fd = static_cast<std::uint32_t>(program);
        attr.link_create.target_fd = static_cast<std::uint32_t>(cgroup);
        attr.link_create.attach_type = BPF_CGROUP_SOCK_OPS;
        owners->links_[std::size(hooks)] = static_cast<int>(bpf::call(BPF_LINK_CREATE, attr));
    }
    close(cgroup);
    return owners;
}

SocketOwners::~SocketOwners() {
    for (int link : links_)
        closeAll({link});
    for (int program : programs_)
        closeAll({program});
    closeAll({owners_, declined_, epochMap_, connections_});
}

std::optional<SocketOwners::Owner> SocketOwners::ownerOf(std::uint64_t socketCookie) const {
    Owner owner;
    if (!bpf::lookup(owners_, &socketCookie, &owner))
        return std::nullopt;
    return owner;
}

namespace {

// The address of an IPv4 or IPv6 socket address into `words`; its port, in network order.
std::uint16_t addressOf(const sockaddr_storage& storage, std::uint32_t (&words)[4]) {
    if (storage.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
        std::memcpy(words, &address.sin_addr, 4);
        return address.sin_port;
    }
    const auto& address = reinterpret_cast<const sockaddr_in6&>(storage);
    std::memcpy(words, &address.sin6_addr, 16);
    return address.sin6_port;
}

} // namespace

std::optional<SocketOwners::Owner>
SocketOwners::ownerOfConnection(const sockaddr_storage& app,
                                const sockaddr_storage& destination) const {
    if (app.ss_family != destination.ss_family ||
        (app.ss_family != AF_INET && app.ss_family != AF_INET6))
        return std::nullopt;
    ConnectionKey key;
    key.family = app.ss_family;
    key.sourcePort = ntohs(addressOf(app, key.source));
    key.destinationPort = addressOf(destination, key.destination);
    ConnectionEntry entry;
    if (connections_ < 0 || !bpf::lookup(connections_, &key, &entry))
        return std::nullopt;
    // The kernel's time of the connect is CLOCK_MONOTONIC, as is the steady clock.
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    if (now < entry.connectedAt || now - entry.connectedAt > connectionEntryLifetime)
        return std::nullopt;
    return entry.owner;
}

std::uint64_t SocketOwners::epoch() const {
    return epoch_.load();
}

void SocketOwners::decline(const Owner& owner, std::uint64_t epoch) {
    bpf::update(declined_, &owner, &epoch);
}

void SocketOwners::bumpEpoch() {
    // One writer at a time bumps it; flows read the daemon's copy.
    std::lock_guard lock(epochMutex_);
    std::uint32_t key = 0;
    std::uint64_t next = epoch_.load() + 1;
    // The kernel's copy first: a flow that reads the new number declines under it, and the
    // kernel already holds it then.
    if (bpf::update(epochMap_, &key, &next))
        epoch_.store(next);
}

void SocketOwners::rulesChanging(const ClaimableApps& next) {
    if (unnamed_)
        unnamed_->rulesChanging(next);
    bumpEpoch();
}

void SocketOwners::rulesChanged(const ClaimableApps& now) {
    bumpEpoch();
    if (unnamed_)
        unnamed_->rulesChanged(now);
}

std::optional<std::uint64_t> SocketOwners::generationOf(std::uint32_t pid) const {
    // The tracing programs number processes by their ids in the initial pid namespace.
    if (!unnamed_ || !initialPidNamespace_)
        return std::nullopt;
    return unnamed_->generationOf(pid);
}

void SocketOwners::learnCgroup(const Owner& owner) {
    if (unnamed_)
        unnamed_->learnCgroup(owner.cgroup, static_cast<std::int32_t>(owner.pid));
}

} // namespace tardigon
