#include "core/http/PortHolder.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace tardigon {

namespace {

namespace fs = std::filesystem;

// A listening socket's uid and inode from one of the kernel's tables; none when no listener on
// `port` at a loopback-reachable address is in it. Columns: sl local_address rem_address st
// tx:rx tr:when retrnsmt uid timeout inode.
std::optional<std::pair<std::uint32_t, std::string>> listener(const fs::path& table,
                                                              std::uint16_t port) {
    static const std::string anyV4 = "00000000", loopbackV4 = "0100007F",
                             anyV6 = std::string(32, '0'),
                             mappedLoopbackV6 = "0000000000000000FFFF00000100007F";
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos || state != "0A")
            continue;
        const std::string address = local.substr(0, colon);
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
            continue;
        if (address != anyV4 && address != loopbackV4 && address != anyV6 &&
            address != mappedLoopbackV6)
            continue;
        return std::pair{static_cast<std::uint32_t>(std::strtoul(uid.c_str(), nullptr, 10)), inode};
    }
    return std::nullopt;
}

// The program of the uid's process that holds socket `inode`, where this process may look at
// its open files.
std::string programHolding(const fs::path& proc, std::uint32_t uid, const std::string& inode) {
    const std::string link = "socket:[" + inode + "]";
    std::error_code error;
    for (const auto& process : fs::directory_iterator(proc, error)) {
        const std::string pid = process.path().filename().string();
        struct stat info {};
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            ::stat(process.path().c_str(), &info) != 0 || info.st_uid != uid)
            continue;
        std::error_code unreadable;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code ignored;
            if (fs::read_symlink(fd.path(), ignored).string() != link)
                continue;
            std::ifstream comm(process.path() / "comm");
            std::string name;
            std::getline(comm, name);
            return name;
        }
    }
    return {};
}

} // namespace

std::optional<PortHolder> portHolder(std::uint16_t port, const fs::path& proc) {
    auto found = listener(proc / "net/tcp", port);
    if (!found)
        found = listener(proc / "net/tcp6", port);
    if (!found)
        return std::nullopt;
    PortHolder holder;
    holder.port = port;
    holder.uid = found->first;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(holder.uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result)
        holder.user = result->pw_name;
    holder.program = programHolding(proc, holder.uid, found->second);
    return holder;
}

} // namespace tardigon
