#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/KernelTypes.h"

using namespace tardigon;

namespace {

// A BTF blob written by hand: the header, the types, then the strings.
class Blob {
public:
    std::uint32_t name(const std::string& text) {
        auto at = static_cast<std::uint32_t>(strings_.size());
        strings_ += text;
        strings_.push_back('\0');
        return at;
    }
    void type(std::uint32_t nameOffset, std::uint32_t kind, std::uint32_t vlen, bool kindFlag,
              std::uint32_t sizeOrType) {
        words({nameOffset, kind << 24 | vlen | (kindFlag ? 1u << 31 : 0), sizeOrType});
    }
    void words(std::initializer_list<std::uint32_t> values) {
        for (auto value : values) {
            char bytes[4];
            std::memcpy(bytes, &value, 4);
            types_.append(bytes, 4);
        }
    }
    std::vector<char> bytes() const {
        const std::uint32_t header[] = {0x0001eB9F,
                                        24,
                                        0,
                                        static_cast<std::uint32_t>(types_.size()),
                                        static_cast<std::uint32_t>(types_.size()),
                                        static_cast<std::uint32_t>(strings_.size())};
        std::vector<char> out(sizeof header);
        std::memcpy(out.data(), header, sizeof header);
        out.insert(out.end(), types_.begin(), types_.end());
        out.insert(out.end(), strings_.begin(), strings_.end());
        return out;
    }

private:
    std::string types_;
    std::string strings_{'\0'};
};

} // namespace

TEST(KernelTypes, FindsMembersThroughUnnamedUnionsButNotBitFields) {
    Blob blob;
    const auto intName = blob.name("int"), outer = blob.name("outer"), first = blob.name("first"),
               viaUnion = blob.name("viaUnion"), bits = blob.name("bits");
    blob.type(intName, 1, 0, false, 4); // [1] int
    blob.words({32});
    blob.type(0, 8, 0, false, 1); // [2] typedef of int (unnamed: only a hop)
    blob.type(0, 5, 1, false, 4); // [3] union { int viaUnion; }
    blob.words({viaUnion, 2, 0});
    blob.type(outer, 4, 3, true, 16); // [4] struct outer, members with bit-field widths
    blob.words({first, 1, 0});
    blob.words({0, 3, 64});               // the unnamed union at byte 8
    blob.words({bits, 1, 3u << 24 | 96}); // a 3-bit field at byte 12
    std::string error;
    auto types = KernelTypes::parse(blob.bytes(), error);
    ASSERT_TRUE(types) << error;
    EXPECT_EQ(types->offset("outer", "first"), 0u);
    EXPECT_EQ(types->offset("outer", "viaUnion"), 8u);
    EXPECT_EQ(types->offset("outer", "bits"), std::nullopt);
    EXPECT_EQ(types->offset("outer", "missing"), std::nullopt);
    EXPECT_EQ(types->offset("other", "first"), std::nullopt);

    // Sections that reach past the end are refused, not read.
    auto cut = blob.bytes();
    cut.resize(cut.size() - 20);
    EXPECT_FALSE(KernelTypes::parse(cut, error));
    EXPECT_FALSE(KernelTypes::parse({}, error));

    // So is a struct whose member list runs past the type section.
    Blob shortMembers;
    const auto shortName = shortMembers.name("short"), only = shortMembers.name("only");
    shortMembers.type(shortName, 4, 3, false, 12); // claims three members
    shortMembers.words({only, 0, 0});              // holds one
    EXPECT_FALSE(KernelTypes::parse(shortMembers.bytes(), error));
}
