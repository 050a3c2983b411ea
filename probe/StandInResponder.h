#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tardigon {

// The process's stand-in server on 127.0.0.1: transfers whose outcome the probe makes up are
// pointed at it, so the app's own libcurl reads a real reply. Each such transfer registers a
// script first; a connection takes the oldest script for its request target (or the oldest of
// all). A script without a reply is a server that never answers.
class StandInResponder {
public:
    // The responder of this process, started on first use; null when it cannot listen.
    static StandInResponder* shared();
    // Forget the parent's responder in a forked child: its thread is not there.
    static void forgetAfterFork();

    int port() const { return port_; }
    // A port on 127.0.0.1 that refuses every connection, for a made-up "no network".
    int refusingPort() const { return refusingPort_; }

    // Registers the reply for a request to `target` (path and query); returns the script's id.
    std::uint64_t expect(std::string target, std::optional<std::string> reply);
    // The transfer ended: drops its script and closes a connection that still waits on it.
    void forget(std::uint64_t id);

private:
    StandInResponder(int listener, int port, int refusing, int refusingPort, int wake);
    void run();
    void wake();

    int listener_, port_, refusing_, refusingPort_, wake_;
};

} // namespace tardigon
