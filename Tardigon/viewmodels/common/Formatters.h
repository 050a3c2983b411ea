#pragma once

// The short fixed-English texts with which every window describes rates, network conditions and
// profiles. They never depend on the process locale (the application runs under Qt, which sets
// LC_NUMERIC from the environment), and they give a defined text for every double, infinities,
// NaN and values beyond 64 bits included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/NetworkConditions.h"
#include "model/ThrottleProfile.h"

namespace tardigon {

// A whole number in plain decimal digits ("780", "-3"), anything else with one decimal ("0.5",
// "2.0"). Whole numbers beyond 64 bits are shortened ("1e+300"), never hundreds of digits;
// infinities read "∞" and "-∞", NaN reads "nan".
std::string numberText(double value);

// A number as an editable field shows it: exactly, so that text left untouched reads back as
// the same number ("0.25", "12.345", "1e+300"); non-finite values as numberText writes them.
std::string fieldNumberText(double value);

// "unlimited" when absent, "blocked" for 0, "N Mbps" (at most one decimal) from 1000 kbps, else
// "N kbps" rounded.
std::string bandwidthText(std::optional<double> kbps);

// "↓ down · ↑ up · latency ms", then "±jitter ms" and "loss% loss" when above 0.
std::string conditionsSummary(const NetworkConditions& conditions);

// One line describing a whole profile. Constant conditions read as the name of the first preset
// holding exactly them, built-in presets first, then `savedPresets` in their order; else as their
// `conditionsSummary`.
std::string profileSummary(const ThrottleProfile& profile,
                           const std::vector<NetworkPreset>& savedPresets = {});

// A byte count in binary units (1024 bytes to the kilobyte): "1 byte", "512 bytes", "3 KB",
// "1.5 MB", "2.25 GB"; 0 reads "0 KB". Negative counts read as 0.
std::string byteCountText(std::int64_t bytes);

// A rate in bytes per second: `byteCountText` followed by "/s"; "0 KB/s" for 0 or less and for
// a value that is not finite.
std::string rateText(double bytesPerSecond);

// "Not watching anything", or "Watching N app(s)" with " · T throttled" unless T is 0.
std::string statusSummary(std::int64_t watching, std::int64_t throttled);

// The rounding of every formatter: to the nearest whole number, halves away from zero.
double roundedHalfAway(double value);

} // namespace tardigon
