#include "platform/linux/KernelTypes.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tardigon {

namespace {

enum Kind : std::uint32_t {
    kindInt = 1,
    kindPointer = 2,
    kindArray = 3,
    kindStruct = 4,
    kindUnion = 5,
    kindEnum = 6,
    kindForward = 7,
    kindTypedef = 8,
    kindVolatile = 9,
    kindConst = 10,
    kindRestrict = 11,
    kindFunction = 12,
    kindFunctionPrototype = 13,
    kindVariable = 14,
    kindDataSection = 15,
    kindFloat = 16,
    kindDeclarationTag = 17,
    kindTypeTag = 18,
    kindEnum64 = 19,
};

struct Header {
    std::uint16_t magic;
    std::uint8_t version;
    std::uint8_t flags;
    std::uint32_t headerLength;
    std::uint32_t typeOffset;
    std::uint32_t typeLength;
    std::uint32_t stringOffset;
    std::uint32_t stringLength;
};

std::uint32_t word(const char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

} // namespace

std::unique_ptr<KernelTypes> KernelTypes::load(std::string& error, const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "no kernel type information at " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::vector<char> blob{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return parse(std::move(blob), error);
}

std::unique_ptr<KernelTypes> KernelTypes::parse(std::vector<char> blob, std::string& error) {
    Header header{};
    if (blob.size() < sizeof header) {
        error = "kernel type information too short";
        return nullptr;
    }
    std::memcpy(&header, blob.data(), sizeof header);
    const std::uint64_t typesAt = std::uint64_t{header.headerLength} + header.typeOffset;
    const std::uint64_t stringsAt = std::uint64_t{header.headerLength} + header.stringOffset;
    if (header.magic != 0xEB9F || header.headerLength < sizeof header ||
        typesAt + header.typeLength > blob.size() ||
        stringsAt + header.stringLength > blob.size()) {
        error = "kernel type information unreadable";
        return nullptr;
    }
    std::unique_ptr<KernelTypes> types(new KernelTypes());
    types->blob_ = std::move(blob);
    types->strings_ = std::string_view(types->blob_.data() + stringsAt, header.stringLength);
    types->types_.push_back({});
    types->referenced_.push_back(0);
    const char* at = types->blob_.data() + typesAt;
    const char* end = at + header.typeLength;
    while (at + 12 <= end) {
        Type type;
        type.name = word(at);
        const std::uint32_t info = word(at + 4);
        const std::uint32_t sizeOrType = word(at + 8);
        type.kind = (info >> 24) & 0x1f;
        type.vlen = info & 0xffff;
        type.kindFlag = (info >> 31) != 0;
        at += 12;
        std::size_t extra = 0;
        switch (type.kind) {
        case kindInt:
        case kindVariable:
        case kindDeclarationTag:
            extra = 4;
            break;
        case kindArray:
            extra = 12;
            break;
        case kindStruct:
        case kindUnion:
            type.members = types->members_.size();
            extra = 12 * std::size_t{type.vlen};
            if (at + extra > end)
                break;
            for (std::uint32_t i = 0; i < type.vlen; ++i)
                types->members_.push_back(
                    {word(at + 12 * i), word(at + 12 * i + 4), word(at + 12 * i + 8)});
            break;
        case kindEnum:
        case kindFunctionPrototype:
            extra = 8 * std::size_t{type.vlen};
            break;
        case kindDataSection:
        case kindEnum64:
            extra = 12 * std::size_t{type.vlen};
            break;
        default:
            break;
        }
        if (at + extra > end) {
            error = "kernel type information truncated";
            return nullptr;
        }
        at += extra;
        types->types_.push_back(type);
        types->referenced_.push_back(sizeOrType);
    }
    return types;
}

std::string_view KernelTypes::name(std::uint32_t offset) const {
    if (offset >= strings_.size())
        return {};
    return std::string_view(strings_.data() + offset);
}

std::uint32_t KernelTypes::resolve(std::uint32_t type) const {
    for (int hops = 0; hops < 32 && type < types_.size(); ++hops) {
        switch (types_[type].kind) {
        case kindTypedef:
        case kindVolatile:
        case kindConst:
        case kindRestrict:
        case kindTypeTag:
            type = referenced_[type];
            continue;
        default:
            return type;
        }
    }
    return type;
}

std::optional<std::uint32_t> KernelTypes::find(std::uint32_t type, std::string_view member,
                                               int depth) const {
    if (depth > 8 || type >= types_.size())
        return std::nullopt;
    const Type& t = types_[type];
    if (t.kind != kindStruct && t.kind != kindUnion)
        return std::nullopt;
    for (std::uint32_t i = 0; i < t.vlen; ++i) {
        const Member& m = members_[t.members + i];
        // With the kind flag, the high 8 bits hold a bit field's width.
        const std::uint32_t bits = t.kindFlag ? m.bitOffset & 0xffffff : m.bitOffset;
        const bool bitField = t.kindFlag && (m.bitOffset >> 24) != 0;
        if (m.name == 0) {
            if (auto inner = find(resolve(m.type), member, depth + 1); inner && bits % 8 == 0)
                return bits / 8 + *inner;
            continue;
        }
        if (name(m.name) == member) {
            if (bitField || bits % 8 != 0)
                return std::nullopt;
            return bits / 8;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> KernelTypes::offset(std::string_view structure,
                                                 std::string_view member) const {
    for (std::uint32_t i = 1; i < types_.size(); ++i)
        if (types_[i].kind == kindStruct && name(types_[i].name) == structure)
            if (auto found = find(i, member, 0))
                return found;
    return std::nullopt;
}

} // namespace tardigon
