#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tardigon {

// An app installed on a simulator device.
struct SimulatorApp {
    std::string bundleIdentifier;
    std::string name;
    std::string bundleURL;         // absolute path of the installed ".app" folder
    std::optional<double> builtAt; // modification time of the executable, seconds since 1970
    std::optional<std::string> signingIdentifier;

    bool operator==(const SimulatorApp&) const = default;
};

struct SimulatorDevice {
    std::string udid; // upper case
    std::string name;
    std::string runtime; // display name, "iOS 17.2"
    bool isBooted = false;
    std::vector<SimulatorApp> apps; // by name, in the localized standard order

    bool operator==(const SimulatorDevice&) const = default;
};

// One running app process; its identity is the device and the process id alone.
struct RunningSimulatorApp {
    SimulatorApp app;
    std::string deviceUDID;
    std::string deviceName;
    std::int32_t pid = 0;
    double launchDate = 0; // seconds since 1970

    bool operator==(const RunningSimulatorApp& other) const {
        return deviceUDID == other.deviceUDID && pid == other.pid;
    }
};

// What to launch: an installed app on a device.
struct SimulatorLaunchTarget {
    std::string bundleIdentifier;
    std::string deviceUDID;
};

} // namespace tardigon

template <> struct std::hash<tardigon::RunningSimulatorApp> {
    std::size_t operator()(const tardigon::RunningSimulatorApp& app) const noexcept {
        std::size_t h = std::hash<std::string>{}(app.deviceUDID);
        return h ^
               (std::hash<std::int32_t>{}(app.pid) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
