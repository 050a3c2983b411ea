#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace tardigon::qttest {

// A private virtual X server for the few tests that need a real X11 display. It picks a free
// display number itself (-displayfd) and listens on no TCP port; the destructor stops it.
class XvfbServer {
public:
    // Absent when Xvfb is not installed or does not come up within a few seconds; `why` then
    // says what went wrong.
    static std::unique_ptr<XvfbServer> start(std::string* why = nullptr);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& display() const { return display_; }

private:
    XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

// The full path of `program` found on PATH, or empty.
std::string findOnPath(const std::string& program);

} // namespace tardigon::qttest
