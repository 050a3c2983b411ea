#pragma once

#include <optional>
#include <string>

namespace tardigon {

// Who the monitored app is, as the probe server knows it.
struct ProbeIdentity {
    std::string bundleID;              // CFBundleIdentifier of Info.plist beside the executable,
                                       // else the executable's file name
    std::optional<std::string> device; // SIMULATOR_UDID when set

    static ProbeIdentity current();
};

// A random UUID in its usual upper-case text form.
std::string randomUUIDText();

// One plain line on standard error, written at once (the app's stdio buffers stay untouched).
void logLine(const std::string& text);

} // namespace tardigon
