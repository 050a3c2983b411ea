#pragma once

#include <cstdint>
#include <optional>

#include "platform/PlatformError.h"

namespace tardigon {

// The life of a TcpConnection or UdpConnection, reported to its state handler on its queue:
// setup → preparing → ready, and from any of them to failed (with the error) or cancelled.
// Failed and cancelled are final. `waiting` (no usable network, waiting for one) belongs to the
// vocabulary of connections but these socket connections never wait: a missing route fails
// them at once with ENETUNREACH.
struct ConnectionState {
    enum class Kind { setup, preparing, waiting, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<PlatformError> error; // set for failed (and waiting)

    bool operator==(const ConnectionState&) const = default;
};

// The mark that outgoing sockets of this process carry (SO_MARK), so that interception rules can
// let the process's own traffic pass. None by default; setting one needs CAP_NET_ADMIN, and a
// socket that cannot take the mark fails its connection rather than go out unmarked.
void setOutgoingSocketMark(std::optional<std::uint32_t> mark);
std::optional<std::uint32_t> outgoingSocketMark();

} // namespace tardigon
