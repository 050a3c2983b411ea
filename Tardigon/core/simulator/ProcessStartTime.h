#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tardigon {

// When a process started, in seconds since 1970, from /proc/PID/stat and the boot time; none
// when the process is gone or its record cannot be read.
std::optional<double> processStartTime(std::int32_t pid);

// The start time in clock ticks since boot: field 22 of a /proc/PID/stat line. The command name
// in parentheses may hold spaces and parentheses itself, so fields are counted after the last ")".
std::optional<std::uint64_t> startTicksFromProcStat(std::string_view stat);
// "btime" of /proc/stat: the boot time in seconds since 1970.
std::optional<std::int64_t> bootTimeFromProcStat(std::string_view stat);

} // namespace tardigon
