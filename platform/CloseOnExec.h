#pragma once

#include <fcntl.h>

namespace tardigon {

// Asio opens and accepts sockets without close-on-exec; every descriptor of this system gets it,
// so that no program started from here holds a port, a pipe or a file of ours.
inline void setCloseOnExec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace tardigon
