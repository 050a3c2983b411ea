#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// A 128-bit identifier, written upper-case hyphenated and read in either case.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<UUID> fromString(std::string_view text);
    static UUID random(); // version 4
    std::string uuidString() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;
    friend bool operator==(const UUID&, const UUID&) = default;
};

} // namespace tardigon

template <> struct std::hash<tardigon::UUID> {
    std::size_t operator()(const tardigon::UUID& id) const noexcept {
        std::uint64_t a = 0, b = 0;
        for (int i = 0; i < 8; ++i) {
            a = (a << 8) | id.bytes[i];
            b = (b << 8) | id.bytes[8 + i];
        }
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};
