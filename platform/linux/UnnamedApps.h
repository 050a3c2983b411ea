#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/ProxyProvider.h"
#include "platform/linux/Bpf.h"

namespace tardigon {

// What the kernel needs to tell, as a socket is made or connected, that no rule can name the
// process behind it, so that even a new process's first connection never passes the daemon.
//
// A process is named by the application id of its `app-*` unit when its cgroup is one, else by
// its executable's file name (ProcessIdentity). The daemon keeps, in kernel maps, which cgroups
// are app units a rule names, app units none names, or no app units (learnt as they show up),
// and the keys of the names rules give. Tracing programs record each process's executable key
// at exec and hand it on at fork. A socket is left alone only when its process's answer is
// known and says "named by no rule"; anything unknown keeps the way through the daemon.
class UnnamedApps {
public:
    static constexpr std::size_t keySize = 64;
    using Key = std::array<char, keySize>;
    // The key a name stands under: the name up to its first '.', at most 63 bytes, zero filled.
    // Every name a rule covers ("a.b" covers "a.b" and "a.b.c") has the key of the rule's name.
    static Key keyOf(std::string_view name);

    // None (with `error` set) where the kernel cannot run the programs or where cgroup v1
    // hierarchies hold app units that the v2 hierarchy does not (the kernel sees only v2).
    static std::unique_ptr<UnnamedApps> install(const ClaimableApps& claimable, std::string& error);
    ~UnnamedApps();
    UnnamedApps(const UnnamedApps&) = delete;
    UnnamedApps& operator=(const UnnamedApps&) = delete;

    // Emits the decision into a socket program: with the socket's cgroup id at r10 +
    // `cgroupSlot` and 8 free bytes at r10 + `scratch`, jumps to `unnamed` when no rule can
    // name the process, to `keep` otherwise. Clobbers r0-r5.
    void emitDecision(bpf::Program& p, std::int16_t cgroupSlot, std::int16_t scratch, int unnamed,
                      int keep) const;

    // Before the rules change: what either the old or the new rules may claim is kept from the
    // kernel's shortcut. After: exactly what the new rules claim.
    void rulesChanging(const ClaimableApps& next);
    void rulesChanged(const ClaimableApps& now);

    // A number the kernel gave the process with this id (in the initial pid namespace) at its
    // last fork or exec, never the same for two programs that held the id; none where the
    // kernel has not seen either since the programs were attached.
    std::optional<std::uint64_t> generationOf(std::uint32_t tgid) const;

    // Why the shortcut cannot be trusted, when a v1 cgroup hierarchy among `mounts` (the text
    // of /proc/self/mounts) holds systemd units.
    static std::optional<std::string> unitsInLegacyHierarchy(const std::string& mounts);

    // A cgroup seen behind a flow of `pid`; classified when it is new.
    void learnCgroup(std::uint64_t cgroupId, std::int32_t pid);

private:
    UnnamedApps() = default;
    enum CgroupKind : std::uint32_t { notAnApp = 1, unnamedApp = 2, namedApp = 3 };
    void write(const ClaimableApps& apps);                          // under mutex_
    void classify(std::uint64_t cgroupId, const std::string& name); // under mutex_
    void scanCgroups(int directory, int depth);                     // under mutex_
    void disable(const std::string& why);                           // under mutex_

    int processes_ = -1; // tgid -> Key of its executable, and its generation
    int names_ = -1;     // Key -> 1 for each key a rule's name has
    int cgroups_ = -1;   // cgroup id -> CgroupKind
    int settings_ = -1;  // [0] -> 1 while every app may be claimed
    int cgroupRoot_ = -1;
    // Whether any v1 hierarchy is mounted: without one no process can sit in an app unit that
    // v2 does not show, so a known cgroup needs no look at the flow's process.
    bool legacyMounted_ = false;
    std::array<int, 3> programs_{-1, -1, -1};
    std::array<int, 3> links_{-1, -1, -1};

    std::mutex mutex_; // guards what follows and every write to the maps
    ClaimableApps claimable_;
    bool disabled_ = false;
    std::set<Key> keys_;                                                 // as in names_
    std::unordered_map<std::uint64_t, std::optional<std::string>> apps_; // cgroup -> app id
};

} // namespace tardigon
