#include "platform/linux/SocketOwners.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/bpf.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/Interception.h"

namespace tardigon {

namespace {

long bpf(int command, bpf_attr& attr) {
    return syscall(__NR_bpf, command, &attr, sizeof attr);
}

int makeMap(bpf_map_type type, std::uint32_t keySize, std::uint32_t valueSize,
            std::uint32_t entries) {
    bpf_attr attr{};
    attr.map_type = type;
    attr.key_size = keySize;
    attr.value_size = valueSize;
    attr.max_entries = entries;
    std::strncpy(attr.map_name, "tardigon", sizeof attr.map_name - 1);
    return static_cast<int>(bpf(BPF_MAP_CREATE, attr));
}

// A few instructions of the BPF machine, with labels for the forward jumps.
class Program {
public:
    void add(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
             std::int32_t imm) {
        bpf_insn insn{};
        insn.code = code;
        insn.dst_reg = dst & 0xf;
        insn.src_reg = src & 0xf;
        insn.off = off;
        insn.imm = imm;
        code_.push_back(insn);
    }
    void move(int dst, int src) { add(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
    void moveImm(int dst, std::int32_t imm) { add(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
    void addImm(int dst, std::int32_t imm) { add(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
    void load64(int dst, std::uint64_t value, int src = 0) {
        add(BPF_LD | BPF_DW | BPF_IMM, dst, src, 0, static_cast<std::int32_t>(value & 0xffffffffu));
        add(0, 0, 0, 0, static_cast<std::int32_t>(value >> 32));
    }
    void loadMap(int dst, int fd) {
        load64(dst, static_cast<std::uint32_t>(fd), BPF_PSEUDO_MAP_FD);
    }
    void stackPointer(int dst, std::int16_t offset) {
        move(dst, BPF_REG_10);
        addImm(dst, offset);
    }
    void loadMem(int size, int dst, int src, std::int16_t off) {
        add(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
    }
    void storeMem(int size, int dst, std::int16_t off, int src) {
        add(BPF_STX | size | BPF_MEM, dst, src, off, 0);
    }
    void storeImm(int size, int dst, std::int16_t off, std::int32_t imm) {
        add(BPF_ST | size | BPF_MEM, dst, 0, off, imm);
    }
    void call(int helper) { add(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
    // Jumps to `label` when the condition holds (op: BPF_JNE, BPF_JEQ).
    void jumpImm(int op, int dst, std::int32_t imm, int label) {
        fixups_.push_back({code_.size(), label});
        add(BPF_JMP | op | BPF_K, dst, 0, 0, imm);
    }
    void jumpReg(int op, int dst, int src, int label) {
        fixups_.push_back({code_.size(), label});
        add(BPF_JMP | op | BPF_X, dst, src, 0, 0);
    }
    void label(int label) {
        if (labels_.size() <= static_cast<std::size_t>(label))
            labels_.resize(label + 1);
        labels_[label] = code_.size();
    }
    void exit() { add(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

    const std::vector<bpf_insn>& finished() {
        for (auto [at, label] : fixups_)
            code_[at].off = static_cast<std::int16_t>(labels_[label] - at - 1);
        fixups_.clear();
        return code_;
    }

private:
    std::vector<bpf_insn> code_;
    std::vector<std::pair<std::size_t, int>> fixups_;
    std::vector<std::size_t> labels_;
};

struct Identity {
    std::uint64_t netnsCookie = 0;
    std::uint64_t pidnsDevice = 0;
    std::uint64_t pidnsInode = 0;
};

// Both programs start alike: nothing for sockets of other network namespaces or of processes
// outside our pid namespace; otherwise the owner is built on the stack at -40: tgid, zero,
// cgroup id, thread name.
void ownerOnStack(Program& p, const Identity& id, int out) {
    p.move(BPF_REG_6, BPF_REG_1);
    p.call(BPF_FUNC_get_netns_cookie);
    p.load64(BPF_REG_1, id.netnsCookie);
    p.jumpReg(BPF_JNE, BPF_REG_0, BPF_REG_1, out);
    p.load64(BPF_REG_1, id.pidnsDevice);
    p.load64(BPF_REG_2, id.pidnsInode);
    p.stackPointer(BPF_REG_3, -48);
    p.moveImm(BPF_REG_4, 8);
    p.call(BPF_FUNC_get_ns_current_pid_tgid);
    p.jumpImm(BPF_JNE, BPF_REG_0, 0, out);
    p.loadMem(BPF_W, BPF_REG_1, BPF_REG_10, -44);
    p.storeMem(BPF_W, BPF_REG_10, -40, BPF_REG_1);
    p.storeImm(BPF_W, BPF_REG_10, -36, 0);
    p.call(BPF_FUNC_get_current_cgroup_id);
    p.storeMem(BPF_DW, BPF_REG_10, -32, BPF_REG_0);
    p.stackPointer(BPF_REG_1, -24);
    p.moveImm(BPF_REG_2, 16);
    p.call(BPF_FUNC_get_current_comm);
}

// On connect and on UDP sendmsg: owners[cookie] = owner, kept from the socket's first use.
std::vector<bpf_insn> recordProgram(const Identity& id, int owners) {
    enum { out = 0 };
    Program p;
    ownerOnStack(p, id, out);
    p.move(BPF_REG_1, BPF_REG_6);
    p.call(BPF_FUNC_get_socket_cookie);
    p.storeMem(BPF_DW, BPF_REG_10, -8, BPF_REG_0);
    p.loadMap(BPF_REG_1, owners);
    p.stackPointer(BPF_REG_2, -8);
    p.stackPointer(BPF_REG_3, -40);
    p.moveImm(BPF_REG_4, BPF_NOEXIST);
    p.call(BPF_FUNC_map_update_elem);
    p.label(out);
    p.moveImm(BPF_REG_0, 1);
    p.exit();
    return p.finished();
}

// On socket creation: a socket of a declined owner, in the current epoch, gets the declined
// mark before it sends anything, so that even its first packet goes out directly.
std::vector<bpf_insn> markProgram(const Identity& id, int declined, int epoch) {
    enum { out = 0 };
    constexpr std::int16_t markOffset = 16; // struct bpf_sock::mark
    Program p;
    ownerOnStack(p, id, out);
    p.loadMap(BPF_REG_1, declined);
    p.stackPointer(BPF_REG_2, -40);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, out);
    p.move(BPF_REG_7, BPF_REG_0);
    p.storeImm(BPF_W, BPF_REG_10, -56, 0);
    p.loadMap(BPF_REG_1, epoch);
    p.stackPointer(BPF_REG_2, -56);
    p.call(BPF_FUNC_map_lookup_elem);
    p.jumpImm(BPF_JEQ, BPF_REG_0, 0, out);
    p.loadMem(BPF_DW, BPF_REG_1, BPF_REG_0, 0);
    p.loadMem(BPF_DW, BPF_REG_2, BPF_REG_7, 0);
    p.jumpReg(BPF_JNE, BPF_REG_1, BPF_REG_2, out);
    p.moveImm(BPF_REG_1, static_cast<std::int32_t>(Interception::declinedSocketMark));
    p.storeMem(BPF_W, BPF_REG_6, markOffset, BPF_REG_1);
    p.label(out);
    p.moveImm(BPF_REG_0, 1);
    p.exit();
    return p.finished();
}

int loadProgram(const std::vector<bpf_insn>& code, bpf_prog_type programType, bpf_attach_type type,
                std::string& log) {
    static char license[] = "GPL";
    std::vector<char> buffer(1 << 16);
    bpf_attr attr{};
    attr.prog_type = programType;
    attr.expected_attach_type = type;
    attr.insns = reinterpret_cast<std::uint64_t>(code.data());
    attr.insn_cnt = static_cast<std::uint32_t>(code.size());
    attr.license = reinterpret_cast<std::uint64_t>(license);
    attr.log_buf = reinterpret_cast<std::uint64_t>(buffer.data());
    attr.log_size = static_cast<std::uint32_t>(buffer.size());
    attr.log_level = 1;
    std::strncpy(attr.prog_name, "tardigon_owner", sizeof attr.prog_name - 1);
    int fd = static_cast<int>(bpf(BPF_PROG_LOAD, attr));
    if (fd < 0) {
        log = std::strerror(errno);
        std::string text(buffer.data());
        if (!text.empty())
            log += ": " + text.substr(text.size() > 400 ? text.size() - 400 : 0);
    }
    return fd;
}

std::optional<std::string> cgroup2Root() {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source, target, type;
        fields >> source >> target >> type;
        if (type == "cgroup2")
            return target;
    }
    return std::nullopt;
}

// The root of the cgroup v2 hierarchy as a descriptor. Where it is not mounted in our view (`ip
// netns exec` remounts /sys without it), it is mounted for a moment on a private folder: the
// descriptor stays usable after the mount is gone.
int openCgroupRoot(std::string& error) {
    if (auto root = cgroup2Root()) {
        int fd = open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    char folder[] = "/tmp/tardigon-cgroup-XXXXXX";
    if (!mkdtemp(folder)) {
        error = std::string("no cgroup v2 hierarchy: ") + std::strerror(errno);
        return -1;
    }
    int fd = -1;
    if (mount("cgroup2", folder, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        umount2(folder, MNT_DETACH);
    }
    if (fd < 0)
        error = std::string("no cgroup v2 hierarchy: ") + std::strerror(errno);
    rmdir(folder);
    return fd;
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
    return true;
}

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

std::shared_ptr<SocketOwners> SocketOwners::install(std::string& error) {
    Identity id;
    if (!identity(id, error))
        return nullptr;
    std::shared_ptr<SocketOwners> owners(new SocketOwners());
    owners->owners_ = makeMap(BPF_MAP_TYPE_LRU_HASH, 8, sizeof(Owner), 1 << 16);
    owners->declined_ = makeMap(BPF_MAP_TYPE_LRU_HASH, sizeof(Owner), 8, 1 << 14);
    owners->epochMap_ = makeMap(BPF_MAP_TYPE_ARRAY, 4, 8, 1);
    if (owners->owners_ < 0 || owners->declined_ < 0 || owners->epochMap_ < 0) {
        error = std::string("BPF maps: ") + std::strerror(errno);
        return nullptr;
    }
    owners->rulesChanged();

    int cgroup = openCgroupRoot(error);
    if (cgroup < 0)
        return nullptr;
    const bpf_attach_type hooks[] = {BPF_CGROUP_INET4_CONNECT, BPF_CGROUP_INET6_CONNECT,
                                     BPF_CGROUP_UDP4_SENDMSG, BPF_CGROUP_UDP6_SENDMSG,
                                     BPF_CGROUP_INET_SOCK_CREATE};
    for (std::size_t i = 0; i < std::size(hooks); ++i) {
        std::string log;
        bool creation = hooks[i] == BPF_CGROUP_INET_SOCK_CREATE;
        int program = creation ? loadProgram(markProgram(id, owners->declined_, owners->epochMap_),
                                             BPF_PROG_TYPE_CGROUP_SOCK, hooks[i], log)
                               : loadProgram(recordProgram(id, owners->owners_),
                                             BPF_PROG_TYPE_CGROUP_SOCK_ADDR, hooks[i], log);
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
        int link = static_cast<int>(bpf(BPF_LINK_CREATE, attr));
        if (link < 0) {
            error = std::string("attaching to the cgroup v2 root: ") + std::strerror(errno);
            close(cgroup);
            return nullptr;
        }
        owners->links_[i] = link;
        if (creation)
            owners->marks_ = true;
    }
    close(cgroup);
    return owners;
}

SocketOwners::~SocketOwners() {
    for (int link : links_)
        closeAll({link});
    for (int program : programs_)
        closeAll({program});
    closeAll({owners_, declined_, epochMap_});
}

std::optional<SocketOwners::Owner> SocketOwners::ownerOf(std::uint64_t socketCookie) const {
    Owner owner;
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(owners_);
    attr.key = reinterpret_cast<std::uint64_t>(&socketCookie);
    attr.value = reinterpret_cast<std::uint64_t>(&owner);
    if (bpf(BPF_MAP_LOOKUP_ELEM, attr) != 0)
        return std::nullopt;
    return owner;
}

std::uint64_t SocketOwners::epoch() const {
    std::uint32_t key = 0;
    std::uint64_t value = 0;
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(epochMap_);
    attr.key = reinterpret_cast<std::uint64_t>(&key);
    attr.value = reinterpret_cast<std::uint64_t>(&value);
    bpf(BPF_MAP_LOOKUP_ELEM, attr);
    return value;
}

void SocketOwners::decline(const Owner& owner, std::uint64_t epoch) {
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(declined_);
    attr.key = reinterpret_cast<std::uint64_t>(&owner);
    attr.value = reinterpret_cast<std::uint64_t>(&epoch);
    attr.flags = BPF_ANY;
    bpf(BPF_MAP_UPDATE_ELEM, attr);
}

void SocketOwners::rulesChanged() {
    // The kernel's copy is the only one read; one writer at a time bumps it.
    std::lock_guard lock(epochMutex_);
    std::uint32_t key = 0;
    std::uint64_t next = epoch() + 1;
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(epochMap_);
    attr.key = reinterpret_cast<std::uint64_t>(&key);
    attr.value = reinterpret_cast<std::uint64_t>(&next);
    attr.flags = BPF_ANY;
    bpf(BPF_MAP_UPDATE_ELEM, attr);
}

} // namespace tardigon
