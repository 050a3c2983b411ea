#include "platform/linux/Bpf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tardigon::bpf {

long call(int command, bpf_attr& attr) {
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
    return static_cast<int>(call(BPF_MAP_CREATE, attr));
}

bool lookup(int map, const void* key, void* value) {
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(map);
    attr.key = reinterpret_cast<std::uint64_t>(key);
    attr.value = reinterpret_cast<std::uint64_t>(value);
    return call(BPF_MAP_LOOKUP_ELEM, attr) == 0;
}

bool update(int map, const void* key, const void* value, std::uint64_t flags) {
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(map);
    attr.key = reinterpret_cast<std::uint64_t>(key);
    attr.value = reinterpret_cast<std::uint64_t>(value);
    attr.flags = flags;
    return call(BPF_MAP_UPDATE_ELEM, attr) == 0;
}

bool erase(int map, const void* key) {
    bpf_attr attr{};
    attr.map_fd = static_cast<std::uint32_t>(map);
    attr.key = reinterpret_cast<std::uint64_t>(key);
    return call(BPF_MAP_DELETE_ELEM, attr) == 0;
}

int load(const std::vector<bpf_insn>& code, bpf_prog_type programType, bpf_attach_type type,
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
    int fd = static_cast<int>(call(BPF_PROG_LOAD, attr));
    if (fd < 0) {
        log = std::strerror(errno);
        std::string text(buffer.data());
        if (!text.empty())
            log += ": " + text.substr(text.size() > 400 ? text.size() - 400 : 0);
    }
    return fd;
}

void Program::add(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
                  std::int32_t imm) {
    bpf_insn insn{};
    insn.code = code;
    insn.dst_reg = dst & 0xf;
    insn.src_reg = src & 0xf;
    insn.off = off;
    insn.imm = imm;
    code_.push_back(insn);
}

void Program::load64(int dst, std::uint64_t value, int src) {
    add(BPF_LD | BPF_DW | BPF_IMM, dst, src, 0, static_cast<std::int32_t>(value & 0xffffffffu));
    add(0, 0, 0, 0, static_cast<std::int32_t>(value >> 32));
}

void Program::jumpImm(int op, int dst, std::int32_t imm, int label) {
    fixups_.push_back({code_.size(), label});
    add(BPF_JMP | op | BPF_K, dst, 0, 0, imm);
}

void Program::jumpReg(int op, int dst, int src, int label) {
    fixups_.push_back({code_.size(), label});
    add(BPF_JMP | op | BPF_X, dst, src, 0, 0);
}

void Program::jump(int label) {
    fixups_.push_back({code_.size(), label});
    add(BPF_JMP | BPF_JA, 0, 0, 0, 0);
}

void Program::label(int label) {
    if (labels_.size() <= static_cast<std::size_t>(label))
        labels_.resize(label + 1);
    labels_[label] = code_.size();
}

const std::vector<bpf_insn>& Program::finished() {
    for (auto [at, label] : fixups_)
        code_[at].off = static_cast<std::int16_t>(labels_[label] - at - 1);
    fixups_.clear();
    return code_;
}

namespace {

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

} // namespace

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

} // namespace tardigon::bpf
