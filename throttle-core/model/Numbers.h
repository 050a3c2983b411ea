#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// Converting a non-finite or out-of-range double to an integer is undefined behaviour; these
// say "no value" instead. The fraction is cut off toward zero, as a plain conversion does.
std::optional<std::int64_t> checkedInt64(double value);
std::optional<int> checkedInt(double value);
std::optional<std::uint64_t> checkedUInt64(double value);

// Number text that does not depend on the process locale (the application runs under Qt, which
// sets it from the environment).
std::string formatShortest(double value);            // shortest text that reads back exactly
std::string formatFixed(double value, int decimals); // like printf "%.Nf" in the C locale
// At most three significant digits, with an exponent where the number needs one ("1e+300",
// "1.8e+308"): for numbers too large to show digit by digit.
std::string formatShortened(double value);
// strtod in the C locale over the whole text; nothing left over, nothing empty.
std::optional<double> parseCDouble(std::string_view text);
// An optional "+" or "-" and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text);

} // namespace tardigon
