#pragma once

#include <sys/types.h>

namespace tardigon {

// Whether the TCP socket at the far end of a loopback connection, found through sock_diag by its
// two addresses, belongs to `uid`. Any doubt (no such socket, sock_diag unavailable) is a no:
// while the application is down another local user could listen on the probe port and collect
// the app's requests or hand it failures.
bool loopbackPeerBelongsTo(uid_t uid, const char* peerAddress, long peerPort,
                           const char* localAddress, long localPort);

} // namespace tardigon
