#include <gtest/gtest.h>

#include <climits>
#include <sys/wait.h>
#include <unistd.h>

#include "ProcessPathCache.h"
#include "platform/linux/ProcessIdentity.h"

using namespace tardigon;

namespace {

Bytes tokenOf(pid_t pid) {
    auto identity = ProcessIdentity::forProcess(pid);
    EXPECT_TRUE(identity);
    if (!identity)
        return {};
    return Bytes(identity->auditToken.begin(), identity->auditToken.end());
}

std::string ownExecutable() {
    char buffer[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return std::string(buffer, length > 0 ? length : 0);
}

} // namespace

TEST(ProcessPathCache, FindsTheProcessOfARealToken) {
    ProcessPathCache cache;
    const Bytes token = tokenOf(getpid());
    EXPECT_EQ(cache.processPath(token), ownExecutable());
    EXPECT_EQ(cache.processPath(std::nullopt), std::nullopt);

    Bytes shorter(token.begin(), token.end() - 1);
    Bytes longer = token;
    longer.push_back(0);
    EXPECT_EQ(ProcessPathCache::pidPath(shorter), std::nullopt);
    EXPECT_EQ(ProcessPathCache::pidPath(longer), std::nullopt);
}

TEST(ProcessPathCache, AReusedProcessIdNeverGivesAnotherProcessPath) {
    ProcessPathCache cache;
    const Bytes token = tokenOf(getpid());
    ASSERT_TRUE(cache.processPath(token));

    // The same pid with another start time is what a reused pid looks like: not the cached
    // entry, and not the path of the process that has the pid now.
    Bytes earlier = token;
    earlier[28] ^= 0x5A;
    EXPECT_EQ(cache.processPath(earlier), std::nullopt);

    // A process that has exited is found no more, and the miss is not kept.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    const Bytes childToken = tokenOf(child);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(cache.processPath(childToken), std::nullopt);
    EXPECT_EQ(cache.count(), 1u);
}

TEST(ProcessPathCache, AnswersFromMemoryAndEmptiesWholeWhenFull) {
    int lookups = 0;
    ProcessPathCache cache([&](const Bytes& token) -> std::optional<std::string> {
        ++lookups;
        if (token.at(2) == 1) // a process that is gone
            return std::nullopt;
        return "/bin/process-" + std::to_string(token.at(0) | token.at(1) << 8);
    });
    auto token = [](int n, bool gone = false) {
        Bytes bytes(32, 0);
        bytes[0] = n & 0xFF;
        bytes[1] = (n >> 8) & 0xFF;
        bytes[2] = gone ? 1 : 0;
        return bytes;
    };
    EXPECT_EQ(cache.processPath(token(7)), "/bin/process-7");
    EXPECT_EQ(cache.processPath(token(7)), "/bin/process-7");
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(cache.processPath(token(8, true)), std::nullopt);
    EXPECT_EQ(cache.count(), 1u);

    for (int n = 1; n < static_cast<int>(ProcessPathCache::capacity); ++n)
        cache.processPath(token(1000 + n));
    ASSERT_EQ(cache.count(), ProcessPathCache::capacity);
    EXPECT_EQ(cache.processPath(token(7)), "/bin/process-7"); // still held
    EXPECT_EQ(cache.processPath(token(3)), "/bin/process-3"); // a new one empties first
    EXPECT_EQ(cache.count(), 1u);
}
