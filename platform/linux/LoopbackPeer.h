#pragma once

#include <optional>

#include <sys/types.h>

namespace tardigon {

// The user owning the other end of a connected loopback TCP socket: the one socket with the
// mirrored addresses is asked of sock_diag directly, without dumping the table. Nothing when
// the peer is gone or the kernel does not say.
std::optional<uid_t> loopbackPeerUid(int connectedSocket);

} // namespace tardigon
