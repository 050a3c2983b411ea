#include "ProcessPathCache.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "model/Unicode.h"
#include "platform/linux/ProcessIdentity.h"

namespace tardigon {

ProcessPathCache::ProcessPathCache(Lookup lookup) : lookup_(std::move(lookup)) {}

ProcessPathCache& ProcessPathCache::shared() {
    static ProcessPathCache cache;
    return cache;
}

std::optional<std::string> ProcessPathCache::processPath(const std::optional<Bytes>& auditToken) {
    if (!auditToken)
        return std::nullopt;
    std::string key(auditToken->begin(), auditToken->end());
    {
        std::lock_guard guard(lock_);
        if (auto hit = paths_.find(key); hit != paths_.end())
            return hit->second;
    }
    // Looked up outside the lock: two flows of a new process may both look; the later wins.
    auto path = lookup_(*auditToken);
    if (!path)
        return std::nullopt;
    std::lock_guard guard(lock_);
    // Emptied wholesale rather than evicted entry by entry: cheap, and rarely reached.
    if (paths_.size() >= capacity)
        paths_.clear();
    paths_[std::move(key)] = *path;
    return path;
}

std::size_t ProcessPathCache::count() const {
    std::lock_guard guard(lock_);
    return paths_.size();
}

namespace {

std::optional<std::uint32_t> startTimeWord(std::int32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto start = ProcessIdentity::startTimeFromStat(text);
    if (!start)
        return std::nullopt;
    return static_cast<std::uint32_t>(*start);
}

} // namespace

std::optional<std::string> ProcessPathCache::pidPath(const Bytes& auditToken) {
    auto pid = ProcessIdentity::pidFromAuditToken(auditToken.data(), auditToken.size());
    if (!pid || *pid <= 0)
        return std::nullopt;
    std::uint32_t tokenStart = 0;
    for (int i = 0; i < 4; ++i)
        tokenStart |= static_cast<std::uint32_t>(auditToken[28 + i]) << (8 * i);

    char buffer[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(*pid) + "/exe";
    ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::nullopt;
    // Checked after reading the link: a process that still has the token's start time now was
    // alive, with that pid, while the link was read.
    if (startTimeWord(*pid) != tokenStart)
        return std::nullopt;
    std::string_view path(buffer, static_cast<std::size_t>(length));
    path = path.substr(0, path.find('\0'));
    return replacingInvalidUTF8(path);
}

} // namespace tardigon
