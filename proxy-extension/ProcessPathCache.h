#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "model/Bytes.h"

namespace tardigon {

// Executable paths of the processes behind flows, by audit token. Every flow of a process after
// its first is answered from memory. The key is the whole token, whose last word holds the
// process start time, so a reused process id never finds the path of the process before it.
class ProcessPathCache {
public:
    using Lookup = std::function<std::optional<std::string>(const Bytes& auditToken)>;

    static constexpr std::size_t capacity = 1024;

    explicit ProcessPathCache(Lookup lookup = pidPath);

    // The process-wide cache the provider uses.
    static ProcessPathCache& shared();

    // None for no token and for a process that cannot be found (such misses are not kept).
    std::optional<std::string> processPath(const std::optional<Bytes>& auditToken);
    std::size_t count() const;

    // /proc/PID/exe of the token's process: the token must have 32 bytes, and the process that
    // now has its pid must have its start time, else none.
    static std::optional<std::string> pidPath(const Bytes& auditToken);

private:
    const Lookup lookup_;
    mutable std::mutex lock_;                            // guards paths_
    std::unordered_map<std::string, std::string> paths_; // token bytes to path
};

} // namespace tardigon
