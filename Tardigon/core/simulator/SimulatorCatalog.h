#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/simulator/CatalogError.h"
#include "core/simulator/SimulatorDevice.h"
#include "platform/SerialQueue.h"

namespace tardigon {

// How long each simulator command may run before it is stopped. A hung tool would otherwise
// keep the catalog refreshing forever and every command waiting behind it on the catalog queue.
struct SimulatorTimeLimits {
    std::chrono::milliseconds list = std::chrono::seconds(30);
    std::chrono::milliseconds spawn = std::chrono::seconds(10);
    std::chrono::milliseconds launch = std::chrono::seconds(60);
    std::chrono::milliseconds other = std::chrono::seconds(60);

    std::chrono::milliseconds forCommand(const std::string& firstArgument) const;
};

// The application's picture of the iOS Simulator: devices, their installed apps, which of them
// run, relaunching them with the probe library. State lives on the main queue; commands and
// folder scans run one at a time on the catalog's own serial queue.
class SimulatorCatalog : public std::enable_shared_from_this<SimulatorCatalog> {
public:
    using Work = std::function<void()>;

    // What the catalog needs from the application around it. Everything but `mainQueue` and
    // `postDidChange` is also called on the catalog queue, so it must be safe to call from there.
    struct Services {
        // Runs work on the main queue, later (never inside the call). Required.
        std::function<void(Work)> mainQueue;
        // Posts "SimulatorCatalogDidChange" with the catalog as object.
        std::function<void(const SimulatorCatalog&)> postDidChange;
        // The probe library in the application's resources, looked up on every use.
        std::function<std::optional<std::string>()> probeLibraryPath;
        // The simulator tool: xcrun looked up on PATH when not given.
        std::function<std::optional<std::string>()> locateTool;
        // Code-signing identifier of an app bundle. Signatures of simulator apps cannot be read
        // on Linux, so by default there is none.
        std::function<std::optional<std::string>(const std::string& bundlePath)>
            readSigningIdentifier;
        // Start time of a process (seconds since 1970); none when it is gone. /proc by default.
        std::function<std::optional<double>(std::int32_t pid)> processStartTime;
        // Wall-clock now, seconds since 1970.
        std::function<double()> now;
        SimulatorTimeLimits timeLimits;
    };

    // Decoding types of the device list JSON.
    struct DeviceList {
        struct Device {
            std::string udid;
            std::string name;
            std::string state;
            std::optional<std::string> dataPath;
            std::optional<bool> isAvailable;
        };
        // Runtime identifier with its devices, in the order met.
        std::vector<std::pair<std::string, std::vector<Device>>> devices;

        // Throws DecodingError when the text is not the expected JSON.
        static DeviceList decode(const std::string& json);
    };

    struct RecentBuild {
        SimulatorApp app;
        SimulatorDevice device;
    };

    // Relaunch failures, in the order the apps were given (so the first failure of a selection
    // is the first entry); apps that were relaunched are not in it. The same process named twice
    // keeps one entry, holding the later failure.
    using RelaunchOutcome = std::vector<std::pair<RunningSimulatorApp, CatalogError>>;

    static std::shared_ptr<SimulatorCatalog> create(Services services);

    // ---- main queue ----------------------------------------------------------------------------
    void refresh(Work completion = nullptr);
    std::optional<SimulatorDevice> device(const std::string& udid) const;
    std::vector<SimulatorDevice> bootedDevices() const;
    std::map<std::string, std::string> bundleIdentifiersBySigningIdentifier() const;
    std::vector<RecentBuild> recentBuilds(std::size_t limit) const;

    const std::vector<SimulatorDevice>& devices() const { return devices_; }
    bool hasLoaded() const { return hasLoaded_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setOnChange(Work onChange) { onChange_ = std::move(onChange); }

    void runningApps(std::function<void(std::vector<RunningSimulatorApp>)> completion);
    void relaunch(std::vector<RunningSimulatorApp> apps,
                  std::function<void(RelaunchOutcome)> completion);
    void launch(std::vector<SimulatorLaunchTarget> targets,
                std::function<void(std::optional<CatalogError>)> completion);
    std::optional<std::string> probeLibraryPath() const;

    // ---- commands and scanners: any thread; they block until the command has ended ------------
    // Runs `xcrun simctl <arguments>` with extra environment variables; returns what it printed.
    // Throws CatalogError.
    std::string simctl(const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment = {}) const;
    // The sorted device list. Throws CatalogError, or DecodingError for unreadable JSON.
    std::vector<SimulatorDevice> loadDevices() const;
    static std::string runtimeName(const std::string& identifier);
    std::vector<SimulatorApp> installedApps(const std::string& dataPath) const;
    std::optional<std::string> signingIdentifier(const std::string& bundlePath) const;
    std::unordered_map<std::string, std::int32_t>
    runningBundleIdentifiers(const std::string& udid) const;

    // The job list of `launchctl list`: bundle identifier to process id of running app jobs.
    static std::unordered_map<std::string, std::int32_t>
    parseLaunchctlList(const std::string& output);
    // Catalog order of devices; app order.
    static void sortDevices(std::vector<SimulatorDevice>& devices);
    static void sortApps(std::vector<SimulatorApp>& apps);
    // Digit runs by value, everything else by code point, case-sensitive: < 0, 0, > 0.
    static int compareNumerically(const std::string& a, const std::string& b);

    static constexpr const char* queueLabel = "com.orvendal.Tardigon.SimulatorCatalog";
    static constexpr const char* simctlUnavailableText =
        "simctl isn't available. Install Xcode and select it with xcode-select.";
    static constexpr const char* toolMissingText =
        "The iOS Simulator tools are missing: xcrun isn't available on this computer.";
    static constexpr const char* probeMissingText =
        "The request monitoring probe is missing from the app.";

    explicit SimulatorCatalog(Services services); // use create()

private:
    struct LoadOutcome {
        std::vector<SimulatorDevice> devices;
        std::optional<std::string> error;
    };
    void applyRefresh(LoadOutcome outcome);
    // Relaunches or launches one app with the probe library; throws CatalogError.
    void launchWithProbe(const std::string& deviceUDID, const std::string& bundleIdentifier) const;

    Services services_;
    SerialQueue queue_;
    // Main queue only, like everything below.
    std::vector<SimulatorDevice> devices_;
    bool hasLoaded_ = false;
    std::optional<std::string> errorMessage_;
    Work onChange_;
    bool isRefreshing_ = false;
    std::vector<Work> refreshCompletions_;
};

} // namespace tardigon
