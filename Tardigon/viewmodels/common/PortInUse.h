#pragma once

#include <cstdint>
#include <string>

namespace tardigon {

// A local server's port that another program holds, and who that is as far as the kernel and
// the processes this user may look at tell: plain values, so that the models need none of the
// core.
struct PortInUse {
    std::uint16_t port = 0;
    std::uint32_t uid = 0; // the listener's owner
    std::string user;      // the uid's name; empty when it has none
    std::string program;   // the listener's program; empty where its process is not visible
    bool operator==(const PortInUse&) const = default;
};

// "port 47300 is in use by another user's Tardigon (alice)": who holds the port, said for a user
// whose uid is `ownUid`, as a clause without a capital or a full stop.
std::string portInUseClause(const PortInUse& taken, std::uint32_t ownUid);

} // namespace tardigon
