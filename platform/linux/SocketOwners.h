#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "platform/ProxyProvider.h"
#include "platform/linux/UnnamedApps.h"

namespace tardigon {

// Who opened each inet socket of the daemon's network namespace, recorded by the kernel at the
// moment the process connects it or first sends from it, so that finding the process behind a
// caught flow costs one map lookup instead of a scan of every process's descriptors.
//
// A small BPF program on the cgroup v2 root's connect and UDP sendmsg hooks stores, under the
// socket's cookie, the process id (in the daemon's pid namespace), its cgroup and the name of
// the connecting thread. A second one, on socket creation, keeps the traffic of processes that
// no rule can name away from the daemon: when the daemon has declined a flow of such a process
// (`decline`), the later sockets of the same process, cgroup and thread name are made with
// Interception's declined mark, which the kernel rules skip. A process that execs another
// program gets another thread name, and so another key. Every change of the rules (`rulesChanged`)
// voids those declinations at once (an epoch in a kernel map), so a process a new rule names is
// caught again from its next socket on. Beyond those, UnnamedApps lets the kernel tell at once
// that no rule can name a process, also one that never passed the daemon; connect (and UDP
// sendmsg) decide again, so a socket made before a rule change follows the rules in force when
// it connects. A third one, on TCP's connect, files the owner under the connection's addresses
// as well, so that the owner of a caught connection is one lookup away, without asking the
// kernel's connection tracking and socket tables. Nothing here outlives the daemon: the programs
// are attached through links that the kernel drops with the daemon's descriptors.
class SocketOwners {
public:
    // The owner of a socket as the kernel recorded it; also the key of a declination.
    struct Owner {
        std::uint32_t pid = 0;
        std::uint32_t reserved = 0;
        std::uint64_t cgroup = 0;
        std::array<char, 16> threadName{};
        bool operator==(const Owner&) const = default;
    };
    static_assert(sizeof(Owner) == 32);

    // Loads and attaches the program; none (with `error` set) where the kernel does not allow it
    // (no cgroup v2, no BPF, an old kernel). Callers then fall back to scanning /proc.
    // `claimable`: what the rules in force may claim (UnnamedApps); by default every app.
    static std::shared_ptr<SocketOwners> install(std::string& error,
                                                 const ClaimableApps& claimable = {});
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    std::optional<Owner> ownerOf(std::uint64_t socketCookie) const;
    // The owner of the TCP connection made in the last few seconds from `app` to `destination`,
    // as a caught connection shows them (its peer and its original destination); none when the
    // kernel filed no such connection, and for an older one. The redirect can move an app's
    // source port onto one that a connection still tracked does not hold: the connection filed
    // under that port then is another one, but it would have to be recent, caught, remapped
    // itself and to the same destination, which the age bound makes implausible.
    std::optional<Owner> ownerOfConnection(const sockaddr_storage& app,
                                           const sockaddr_storage& destination) const;

    // The rules' epoch now; read it before asking whether a process may be named.
    std::uint64_t epoch() const;
    // The owner's later sockets bypass the daemon until the rules change after `epoch`.
    void decline(const Owner& owner, std::uint64_t epoch);
    // Around every change of the rules: before it, with what the new rules may claim, and after
    // it, with what the rules in force claim.
    void rulesChanging(const ClaimableApps& next);
    void rulesChanged(const ClaimableApps& now);
    // A flow's owner, whose cgroup the kernel's shortcut may not know yet.
    void learnCgroup(const Owner& owner);
    // What the kernel numbered the process with this id at its last fork or exec, where it did
    // (UnnamedApps::generationOf): while the number stays, the id holds the same program.
    std::optional<std::uint64_t> generationOf(std::uint32_t pid) const;

    // Whether new sockets of declined processes really bypass (the kernel may allow recording
    // owners but not marking sockets as they are made); why not, when not.
    bool marksDeclined() const { return marks_; }
    const std::string& marksError() const { return marksError_; }
    // The kernel's own verdict on processes that never passed the daemon; none, and why, where
    // the kernel cannot give it (every new process then passes the daemon once).
    const UnnamedApps* unnamedApps() const { return unnamed_.get(); }
    const std::string& unnamedError() const { return unnamedError_; }
    // Why connect and sendmsg cannot decide again, where they cannot.
    const std::string& connectError() const { return connectError_; }

private:
    SocketOwners() = default;
    void bumpEpoch();

    int owners_ = -1;       // socket cookie -> Owner
    int declined_ = -1;     // Owner -> epoch
    int epochMap_ = -1;     // [0] -> current epoch
    int connections_ = -1;  // TCP addresses -> Owner, connect time
    std::mutex epochMutex_; // serialises the bumps of the epoch
    // The kernel's epoch as last written: the daemon alone writes it, so every flow need not
    // ask the kernel.
    std::atomic<std::uint64_t> epoch_{0};
    bool marks_ = false;
    bool initialPidNamespace_ = false; // owners' pids are the kernel's own
    std::string marksError_;
    std::unique_ptr<UnnamedApps> unnamed_;
    std::string unnamedError_;
    std::string connectError_;
    std::array<int, 6> programs_{-1, -1, -1, -1, -1, -1};
    std::array<int, 6> links_{-1, -1, -1, -1, -1, -1};
};

} // namespace tardigon
