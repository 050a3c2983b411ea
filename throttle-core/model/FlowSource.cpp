#include "model/FlowSource.h"

#include "model/Unicode.h"

namespace tardigon {

std::optional<SimulatorProcess> SimulatorProcess::fromExecutablePath(std::string_view path) {
    constexpr std::string_view devices = "/CoreSimulator/Devices/";
    constexpr std::string_view testDevices = "/XCTestDevices/";
    std::size_t deviceStart;
    if (auto at = path.find(devices); at != std::string_view::npos) {
        deviceStart = at + devices.size();
    } else if (auto at = path.find(testDevices); at != std::string_view::npos) {
        deviceStart = at + testDevices.size();
    } else if (path.find(".simruntime/") != std::string_view::npos) {
        return SimulatorProcess{};
    } else {
        return std::nullopt;
    }
    auto device = path.substr(deviceStart);
    device = device.substr(0, device.find('/'));
    if (device.empty())
        return SimulatorProcess{};
    return SimulatorProcess{uppercased(device), std::nullopt};
}

FlowSource FlowSource::fromExecutablePath(std::string signingIdentifier,
                                          std::optional<std::string> executablePath,
                                          std::optional<std::string> host) {
    std::optional<SimulatorProcess> simulator;
    if (executablePath)
        simulator = SimulatorProcess::fromExecutablePath(*executablePath);
    return FlowSource{std::move(signingIdentifier), std::move(simulator), std::move(host),
                      std::move(executablePath)};
}

} // namespace tardigon
