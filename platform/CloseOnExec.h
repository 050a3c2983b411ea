#pragma once

#include <fcntl.h>

namespace tardigon {

// Asio opens and accepts sockets without close-on-exec; every descriptor of this system gets it,
// so that no program started from here holds a port, a pipe or a file of ours.
// Close-on-exec is the only descriptor flag there is, so one call sets it without reading first.
inline void setCloseOnExec(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

} // namespace tardigon
