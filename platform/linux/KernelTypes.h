#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

// The running kernel's own description of its structures (BTF, /sys/kernel/btf/vmlinux), so
// that a program reading kernel memory finds each field where this kernel keeps it.
class KernelTypes {
public:
    // None (with `error` set) when the kernel publishes no BTF or it cannot be read.
    static std::unique_ptr<KernelTypes> load(std::string& error,
                                             const std::string& path = "/sys/kernel/btf/vmlinux");
    static std::unique_ptr<KernelTypes> parse(std::vector<char> blob, std::string& error);

    // Byte offset of `member` in struct `structure`, looking through unnamed unions and
    // structures; none when either is unknown or the member is a bit field.
    std::optional<std::uint32_t> offset(std::string_view structure, std::string_view member) const;

private:
    struct Type {
        std::uint32_t name = 0;
        std::uint32_t kind = 0;
        std::uint32_t vlen = 0;
        bool kindFlag = false;
        std::size_t members = 0; // index into members_
    };
    struct Member {
        std::uint32_t name = 0;
        std::uint32_t type = 0;
        std::uint32_t bitOffset = 0;
    };
    std::string_view name(std::uint32_t offset) const;
    std::optional<std::uint32_t> find(std::uint32_t type, std::string_view member, int depth) const;
    std::uint32_t resolve(std::uint32_t type) const;

    std::vector<char> blob_;
    std::string_view strings_;
    std::vector<Type> types_; // types_[0] is void
    std::vector<Member> members_;
    std::vector<std::uint32_t> referenced_; // the type a modifier or typedef refers to
};

} // namespace tardigon
