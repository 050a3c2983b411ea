#pragma once

#include <cstdint>
#include <linux/bpf.h>
#include <string>
#include <vector>

// Just enough of the BPF machine to write the daemon's few small kernel programs by hand, with
// no compiler or loader library to depend on.
namespace tardigon::bpf {

long call(int command, bpf_attr& attr);

// A map owned by the returned descriptor (-1 and errno on failure).
int makeMap(bpf_map_type type, std::uint32_t keySize, std::uint32_t valueSize,
            std::uint32_t entries);
bool lookup(int map, const void* key, void* value);
bool update(int map, const void* key, const void* value, std::uint64_t flags = BPF_ANY);
bool erase(int map, const void* key);

// Loads a program; on failure returns -1 with the reason and the end of the verifier's log.
int load(const std::vector<bpf_insn>& code, bpf_prog_type programType, bpf_attach_type type,
         std::string& log);

// The root of the cgroup v2 hierarchy, which the socket programs attach to (-1 and `error` when
// there is none).
int openCgroupRoot(std::string& error);

// Instructions, with labels for the forward jumps.
class Program {
public:
    void add(std::uint8_t code, std::uint8_t dst, std::uint8_t src, std::int16_t off,
             std::int32_t imm);
    void move(int dst, int src) { add(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
    void moveImm(int dst, std::int32_t imm) { add(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
    void addImm(int dst, std::int32_t imm) { add(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
    void shiftRightImm(int dst, std::int32_t bits) {
        add(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, bits);
    }
    void load64(int dst, std::uint64_t value, int src = 0);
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
    // Jumps to `label` when the condition holds (op: BPF_JNE, BPF_JEQ, ...).
    void jumpImm(int op, int dst, std::int32_t imm, int label);
    void jumpReg(int op, int dst, int src, int label);
    void jump(int label);
    // Labels are small numbers chosen by the caller; each is placed once.
    void label(int label);
    void exit() { add(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

    const std::vector<bpf_insn>& finished();

private:
    std::vector<bpf_insn> code_;
    std::vector<std::pair<std::size_t, int>> fixups_;
    std::vector<std::size_t> labels_;
};

} // namespace tardigon::bpf
