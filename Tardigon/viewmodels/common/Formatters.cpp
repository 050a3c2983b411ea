#include "viewmodels/common/Formatters.h"

#include <cmath>
#include <variant>

#include "model/Numbers.h"

namespace tardigon {

namespace {

constexpr std::string_view separator = " \xC2\xB7 "; // " · "

// Up to `decimals` decimals, without trailing zeros ("1.50" reads "1.5", "2.00" reads "2").
std::string trimmedFixed(double value, int decimals) {
    std::string text = formatFixed(value, decimals);
    if (text.find('.') == std::string::npos)
        return text;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

} // namespace

double roundedHalfAway(double value) {
    return std::round(value);
}

std::string numberText(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "\xE2\x88\x9E" : "-\xE2\x88\x9E";
    if (value == roundedHalfAway(value)) {
        if (auto whole = checkedInt64(value))
            return std::to_string(*whole);
        // Beyond 64 bits: shortened, as hundreds of digits help nobody.
        return formatShortened(value);
    }
    return formatFixed(value, 1);
}

std::string fieldNumberText(double value) {
    if (!std::isfinite(value))
        return numberText(value);
    return formatShortest(value);
}

std::string bandwidthText(std::optional<double> kbps) {
    if (!kbps)
        return "unlimited";
    if (*kbps == 0)
        return "blocked";
    if (*kbps >= 1000)
        return numberText(roundedHalfAway(*kbps / 100) / 10) + " Mbps";
    return numberText(roundedHalfAway(*kbps)) + " kbps";
}

std::string conditionsSummary(const NetworkConditions& c) {
    std::string text = "\xE2\x86\x93 " + bandwidthText(c.downloadKbps); // "↓ "
    text += separator;
    text += "\xE2\x86\x91 " + bandwidthText(c.uploadKbps); // "↑ "
    text += separator;
    text += numberText(roundedHalfAway(c.latencyMs)) + " ms";
    if (c.jitterMs > 0) {
        text += separator;
        text += "\xC2\xB1" + numberText(roundedHalfAway(c.jitterMs)) + " ms"; // "±"
    }
    if (c.lossPercent > 0) {
        text += separator;
        text += numberText(c.lossPercent) + "% loss";
    }
    return text;
}

std::string profileSummary(const ThrottleProfile& profile,
                           const std::vector<NetworkPreset>& savedPresets) {
    struct Summary {
        const ThrottleProfile& profile;
        const std::vector<NetworkPreset>& saved;

        std::string operator()(const ConstantShape& shape) const {
            for (const auto& preset : NetworkConditions::presets())
                if (preset.conditions == shape.conditions)
                    return preset.name;
            for (const auto& preset : saved)
                if (preset.conditions == shape.conditions)
                    return preset.name;
            return conditionsSummary(shape.conditions);
        }
        std::string operator()(const TimelineShape& shape) const {
            std::string text = "Timeline";
            text += separator;
            text += std::to_string(shape.steps.size()) + " steps";
            text += separator;
            text += numberText(profile.cycleDuration().value_or(0)) + " s";
            if (shape.loops)
                text += " loop";
            return text;
        }
        std::string operator()(const RandomWalkShape& shape) const {
            return "Random walk" + std::string(separator) + "new target every " +
                   numberText(shape.stepSeconds) + " s";
        }
        std::string operator()(const WaveShape& shape) const {
            std::string form(rawValue(shape.form));
            if (!form.empty())
                form[0] = static_cast<char>(form[0] - 'a' + 'A');
            return form + " wave" + std::string(separator) + numberText(shape.periodSeconds) +
                   " s period";
        }
    };
    return std::visit(Summary{profile, savedPresets}, profile.shape);
}

std::string byteCountText(std::int64_t bytes) {
    if (bytes <= 0)
        return "0 KB";
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // Decimals shown per unit: none for KB, one for MB, two from GB on.
    static constexpr int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    for (;;) {
        // A value that rounds up to 1024 of a unit is shown as 1 of the next one.
        double shown = parseCDouble(formatFixed(value, decimals[unit])).value_or(value);
        if (shown < 1024 || unit + 1 == std::size(units))
            break;
        value /= 1024;
        ++unit;
    }
    return trimmedFixed(value, decimals[unit]) + " " + units[unit];
}

std::string rateText(double bytesPerSecond) {
    if (!std::isfinite(bytesPerSecond) || bytesPerSecond <= 0)
        return "0 KB/s";
    constexpr double cap = 4611686018427387904.0; // 2^62
    double capped = bytesPerSecond < cap ? bytesPerSecond : cap;
    return byteCountText(checkedInt64(capped).value_or(0)) + "/s";
}

std::string statusSummary(std::int64_t watching, std::int64_t throttled) {
    if (watching < 1)
        return "Not watching anything";
    std::string text = "Watching " + std::to_string(watching) + " app";
    if (watching != 1)
        text += "s";
    if (throttled != 0) {
        text += separator;
        text += std::to_string(throttled) + " throttled";
    }
    return text;
}

} // namespace tardigon
