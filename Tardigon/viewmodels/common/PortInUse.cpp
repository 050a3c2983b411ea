#include "viewmodels/common/PortInUse.h"

namespace tardigon {

std::string portInUseClause(const PortInUse& taken, std::uint32_t ownUid) {
    const std::string port = "port " + std::to_string(taken.port) + " is in use by ";
    if (taken.uid == ownUid)
        return port + (taken.program.empty() ? "another program" : taken.program);
    const std::string who = taken.user.empty() ? "uid " + std::to_string(taken.uid) : taken.user;
    if (taken.program == "Tardigon")
        return port + "another user's Tardigon (" + who + ")";
    if (!taken.program.empty())
        return port + taken.program + ", a program of another user (" + who + ")";
    return port + "a program of another user (" + who + ")";
}

} // namespace tardigon
