#include "model/TimelineScript.h"

#include <cmath>
#include <optional>

#include "model/Numbers.h"
#include "model/Unicode.h"

namespace tardigon {

namespace {

std::string inQuotes(std::string_view text) {
    return "\u201C" + std::string(text) + "\u201D";
}

// Length of the line break that starts at `i`, or 0: LF, VT, FF, CR, NEL, LS and PS each cut
// once, so CR LF leaves an empty line between them.
std::size_t lineBreakLength(std::string_view text, std::size_t i) {
    switch (static_cast<unsigned char>(text[i])) {
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return 1;
    case 0xC2:
        return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return 3;
        return 0;
    default:
        return 0;
    }
}

std::vector<std::string_view> tokens(std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < line.size()) {
        start = line.find_first_not_of(" \t", start);
        if (start == std::string_view::npos)
            break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos)
            end = line.size();
        out.push_back(line.substr(start, end - start));
        start = end;
    }
    return out;
}

// A finite number read as strtod reads it in the C locale. Infinity is refused: no value of a
// step may be one that the saved configuration cannot carry.
std::optional<double> finiteNumber(std::string_view text) {
    auto value = parseCDouble(text);
    if (!value || !std::isfinite(*value))
        return std::nullopt;
    return value;
}

std::optional<double> duration(std::string_view token) {
    std::string lower = lowercased(token);
    struct Suffix {
        std::string_view text;
        double factor;
    };
    for (auto [suffix, factor] : {Suffix{"ms", 0.001}, Suffix{"s", 1}, Suffix{"m", 60}}) {
        if (lower.size() >= suffix.size() &&
            std::string_view(lower).substr(lower.size() - suffix.size()) == suffix) {
            auto value =
                finiteNumber(std::string_view(lower).substr(0, lower.size() - suffix.size()));
            if (!value || !(*value > 0))
                return std::nullopt;
            return *value * factor;
        }
    }
    auto value = finiteNumber(lower);
    if (!value || !(*value > 0))
        return std::nullopt;
    return value;
}

std::optional<std::optional<double>> bandwidthValue(std::string_view value) {
    std::string lower = lowercased(value);
    if (lower == "unlimited" || lower == "inf" || lower == "-")
        return std::optional<double>();
    auto number = finiteNumber(value);
    if (!number || !(*number >= 0))
        return std::nullopt;
    return number;
}

std::optional<double> nonNegativeValue(std::string_view value) {
    auto number = finiteNumber(value);
    if (!number || !(*number >= 0))
        return std::nullopt;
    return number;
}

// Reads one key=value token into the conditions; the fault's message when it cannot.
std::optional<std::string> apply(std::string_view token, NetworkConditions& conditions) {
    std::string_view rest = token;
    while (!rest.empty() && rest.front() == '=')
        rest.remove_prefix(1);
    std::size_t equals = rest.find('=');
    if (equals == std::string_view::npos || equals + 1 == rest.size())
        return "Expected key=value, got " + inQuotes(token) + ".";
    std::string key = lowercased(rest.substr(0, equals));
    std::string_view value = rest.substr(equals + 1);
    std::string invalid = inQuotes(value) + " isn't a valid value for " + key + ".";

    if (key == "down" || key == "download" || key == "up" || key == "upload") {
        auto bandwidth = bandwidthValue(value);
        if (!bandwidth)
            return invalid;
        (key == "down" || key == "download" ? conditions.downloadKbps : conditions.uploadKbps) =
            *bandwidth;
    } else if (key == "latency" || key == "delay" || key == "jitter" || key == "loss") {
        auto number = nonNegativeValue(value);
        if (!number)
            return invalid;
        if (key == "jitter")
            conditions.jitterMs = *number;
        else if (key == "loss")
            conditions.lossPercent = std::min(*number, 100.0);
        else
            conditions.latencyMs = *number;
    } else {
        return "Unknown key " + inQuotes(key) + ". Use down, up, latency, jitter or loss.";
    }
    return std::nullopt;
}

// Whole values without a fraction, others in the shortest form that reads back the same.
std::string number(double value) {
    if (value == std::trunc(value)) {
        if (auto whole = checkedInt64(value))
            return std::to_string(*whole);
    }
    return formatShortest(value);
}

} // namespace

TimelineScript::ParseError::ParseError(int line, std::string message)
    : Error("Line " + std::to_string(line) + ": " + message), line(line),
      message(std::move(message)) {}

std::vector<TimelineStep> TimelineScript::parse(std::string_view text) {
    std::vector<TimelineStep> steps;
    NetworkConditions current = NetworkConditions::unrestricted();
    int lineNumber = 0;
    std::size_t lineStart = 0;
    for (std::size_t i = 0;; ++i) {
        std::size_t breakLength = i < text.size() ? lineBreakLength(text, i) : 0;
        if (i < text.size() && breakLength == 0)
            continue;
        ++lineNumber;
        auto words = tokens(text.substr(lineStart, i - lineStart));
        if (!words.empty()) {
            auto seconds = duration(words.front());
            if (!seconds)
                throw ParseError(lineNumber,
                                 inQuotes(words.front()) + " isn't a duration. Try 10s or 500ms.");
            bool ramps = false;
            for (std::size_t w = 1; w < words.size(); ++w) {
                if (lowercased(words[w]) == "ramp") {
                    ramps = true;
                } else if (auto fault = apply(words[w], current)) {
                    throw ParseError(lineNumber, *fault);
                }
            }
            steps.push_back(TimelineStep{*seconds, current, ramps});
        }
        if (i >= text.size())
            break;
        i += breakLength - 1;
        lineStart = i + 1;
    }
    return steps;
}

std::string TimelineScript::format(const std::vector<TimelineStep>& steps) {
    std::string text;
    for (const auto& step : steps) {
        if (&step != &steps.front())
            text += '\n';
        const auto& c = step.conditions;
        text += number(step.durationSeconds) + "s";
        if (step.ramps)
            text += " ramp";
        text += " down=" + (c.downloadKbps ? number(*c.downloadKbps) : "unlimited");
        text += " up=" + (c.uploadKbps ? number(*c.uploadKbps) : "unlimited");
        text += " latency=" + number(c.latencyMs);
        if (c.jitterMs > 0)
            text += " jitter=" + number(c.jitterMs);
        if (c.lossPercent > 0)
            text += " loss=" + number(c.lossPercent);
    }
    return text;
}

} // namespace tardigon
