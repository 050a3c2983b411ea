#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// A process inside a simulator runtime, as its executable path shows it.
struct SimulatorProcess {
    // Upper case; absent when the path names no device.
    std::optional<std::string> deviceUDID;
    // Never read from the path: the rule lookup fills it from the configuration's map of
    // signing identifiers to bundle identifiers.
    std::optional<std::string> bundleIdentifier;

    // No value when the path is not that of a simulator process.
    static std::optional<SimulatorProcess> fromExecutablePath(std::string_view path);

    bool operator==(const SimulatorProcess&) const = default;
};

// The identity of the process behind one flow.
struct FlowSource {
    std::string signingIdentifier;
    std::optional<SimulatorProcess> simulator = std::nullopt;
    std::optional<std::string> host = std::nullopt; // kept exactly as given
    std::optional<std::string> processPath = std::nullopt;

    // What the extension knows of a new flow; the simulator device comes from the path.
    static FlowSource fromExecutablePath(std::string signingIdentifier,
                                         std::optional<std::string> executablePath,
                                         std::optional<std::string> host);

    bool operator==(const FlowSource&) const = default;
};

} // namespace tardigon
