#include "core/simulator/ProcessStartTime.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace tardigon {

namespace {
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return std::nullopt;
    return text;
}

template <class T> std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}
} // namespace

std::optional<std::uint64_t> startTicksFromProcStat(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // After the name come field 3 (state) onwards; the start time is field 22.
    int field = 2;
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \n");
        std::string_view piece = rest.substr(0, end);
        if (++field == 22)
            return parseNumber<std::uint64_t>(piece);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<std::int64_t> bootTimeFromProcStat(std::string_view stat) {
    std::size_t at = 0;
    while (at < stat.size()) {
        auto end = stat.find('\n', at);
        std::string_view line = stat.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.substr(0, 6) == "btime ")
            return parseNumber<std::int64_t>(line.substr(6));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<double> processStartTime(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto system = readFile("/proc/stat");
    if (!stat || !system)
        return std::nullopt;
    auto ticks = startTicksFromProcStat(*stat);
    auto boot = bootTimeFromProcStat(*system);
    long perSecond = sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || perSecond <= 0)
        return std::nullopt;
    return static_cast<double>(*boot) +
           static_cast<double>(*ticks) / static_cast<double>(perSecond);
}

} // namespace tardigon
