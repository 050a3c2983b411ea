#pragma once

// Small socket helpers shared by the interception tests.

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <unistd.h>

namespace tardigon::test_support {

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    operator int() const { return fd; }
};

inline sockaddr_in ipv4(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

} // namespace tardigon::test_support
