#pragma once

namespace tardigon {

// libcurl runs an easy transfer through its own multi calls, which reach the probe's multi
// interposers too. Set on a thread while the easy interface (or the reporter) drives libcurl,
// so those inner calls pass straight through.
inline thread_local int easyInterfaceDepth = 0;

struct EasyInterfaceScope {
    EasyInterfaceScope() { ++easyInterfaceDepth; }
    ~EasyInterfaceScope() { --easyInterfaceDepth; }
    EasyInterfaceScope(const EasyInterfaceScope&) = delete;
    EasyInterfaceScope& operator=(const EasyInterfaceScope&) = delete;
};

} // namespace tardigon
