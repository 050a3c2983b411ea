#include "model/Numbers.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace tardigon {

std::optional<std::int64_t> checkedInt64(double value) {
    // -2^63 is exact as a double; 2^63 is the first value out of range.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<int> checkedInt(double value) {
    if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0))
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::uint64_t> checkedUInt64(double value) {
    // 2^64 is exact as a double and the first value out of range; -0.9 cuts to 0.
    if (!(value > -1.0 && value < 18446744073709551616.0))
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::string formatShortest(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string formatShortened(double value) {
    char buffer[64];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 3);
    return std::string(buffer, result.ptr);
}

std::string formatFixed(double value, int decimals) {
    char buffer[400];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc{})
        return {};
    return std::string(buffer, result.ptr);
}

std::optional<double> parseCDouble(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    std::string copy(text);
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale);
    if (end == copy.c_str() || end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulated as a negative number, whose range reaches the minimum.
    std::int64_t value = 0;
    constexpr auto minimum = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        int digit = c - '0';
        if (value < (minimum + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == minimum)
        return std::nullopt;
    return -value;
}

} // namespace tardigon
