#include "core/simulator/SimulatorCatalog.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

#include "core/simulator/InfoPlist.h"
#include "core/simulator/LocalizedStandardCompare.h"
#include "core/simulator/ProcessStartTime.h"
#include "model/Coding.h"
#include "model/Unicode.h"
#include "platform/PlatformError.h"
#include "platform/ProcessRunner.h"

namespace fs = std::filesystem;

namespace tardigon {

namespace {
// The device list of a few dozen devices is some tens of kilobytes; anything near this is not it.
constexpr std::size_t outputLimit = std::size_t{32} << 20;

std::string secondsText(std::chrono::milliseconds limit) {
    std::ostringstream text;
    text << static_cast<double>(limit.count()) / 1000.0;
    return text.str();
}

std::optional<std::string> stringMember(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<double> modificationTime(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<double>(info.st_mtim.tv_sec) +
           static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Outside text is passed to the tool as arguments; one that starts with "-" would be read as
// an option.
void refuseOptionLike(const std::string& value, const char* what) {
    if (!value.empty() && value.front() == '-')
        throw CatalogError("\u201C" + value + "\u201D is not a valid " + what + ".",
                           CatalogError::Kind::refused);
}

std::optional<std::int32_t> parseProcessID(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Any number of digits, leading zeros included; the value alone decides the range.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t(INT32_MAX) + 2);
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        auto at = text.find(separator);
        auto piece = text.substr(0, at);
        if (!piece.empty())
            pieces.push_back(piece);
        if (at == std::string_view::npos)
            break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}
} // namespace

std::chrono::milliseconds SimulatorTimeLimits::forCommand(const std::string& firstArgument) const {
    if (firstArgument == "list")
        return list;
    if (firstArgument == "spawn")
        return spawn;
    if (firstArgument == "launch")
        return launch;
    return other;
}

// ---- construction
// --------------------------------------------------------------------------------

namespace {
// The catalog's commands block their thread for as long as the tool runs (up to a minute). On
// the shared pool that thread also carries other queues (the automation and probe servers among
// them), which would stop answering, and even stop the application from starting or quitting,
// while a simulator tool hangs. Leaked like the shared pool: work may run while statics go.
ThreadPool& catalogThread() {
    static ThreadPool* pool = new ThreadPool(1);
    return *pool;
}
} // namespace

SimulatorCatalog::SimulatorCatalog(Services services)
    : services_(std::move(services)), queue_(queueLabel, catalogThread()) {
    if (!services_.mainQueue)
        throw std::invalid_argument("SimulatorCatalog needs a main queue");
    if (!services_.locateTool)
        services_.locateTool = [] { return ProcessRunner::findExecutable("xcrun"); };
    if (!services_.readSigningIdentifier)
        services_.readSigningIdentifier = [](const std::string&) -> std::optional<std::string> {
            return std::nullopt;
        };
    if (!services_.processStartTime)
        services_.processStartTime = processStartTime;
    if (!services_.now)
        services_.now = [] {
            return std::chrono::duration<double>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
}

std::shared_ptr<SimulatorCatalog> SimulatorCatalog::create(Services services) {
    return std::make_shared<SimulatorCatalog>(std::move(services));
}

// ---- runner and scanners
// -------------------------------------------------------------------------

std::string SimulatorCatalog::simctl(const std::vector<std::string>& arguments,
                                     const std::map<std::string, std::string>& environment) const {
    auto tool = services_.locateTool();
    if (!tool)
        throw CatalogError(toolMissingText, CatalogError::Kind::toolMissing);
    std::vector<std::string> command{*tool, "simctl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string first = arguments.empty() ? std::string() : arguments.front();

    ProcessOptions options;
    options.environment = environment;
    options.timeLimit = services_.timeLimits.forCommand(first);
    options.outputLimit = outputLimit;
    auto result = ProcessRunner::run(command, options);

    if (!result.started())
        throw CatalogError(PlatformError::posix(result.startError).text,
                           CatalogError::Kind::notStarted);
    if (result.timedOut)
        throw CatalogError("simctl " + first + " didn't finish within " +
                               secondsText(options.timeLimit) + " seconds and was stopped.",
                           CatalogError::Kind::timedOut);
    if (result.exitStatus != 0) {
        std::string text(trimming(replacingInvalidUTF8(result.standardError), isWhiteSpace));
        throw CatalogError(text.empty() ? "simctl " + first + " failed." : text);
    }
    if (result.standardOutput.size() >= outputLimit)
        throw CatalogError("simctl " + first + " printed more than can be read.");
    return std::move(result.standardOutput);
}

SimulatorCatalog::DeviceList SimulatorCatalog::DeviceList::decode(const std::string& json) {
    Json root = parseJSON(json);
    ObjectReader top(root);
    const Json* runtimes = top.find("devices");
    if (!runtimes || runtimes->is_null())
        throw DecodingError(DecodingError::Kind::keyNotFound,
                            "No value associated with key \"devices\".");
    if (!runtimes->is_object())
        throwTypeMismatch("dictionary", *runtimes);
    DeviceList list;
    for (const auto& [runtime, devices] : runtimes->items()) {
        if (!devices.is_array())
            throwTypeMismatch("array", devices);
        std::vector<Device> decoded;
        for (const auto& device : devices) {
            ObjectReader reader(device);
            decoded.push_back(
                {reader.required<std::string>("udid"), reader.required<std::string>("name"),
                 reader.required<std::string>("state"), reader.optional<std::string>("dataPath"),
                 reader.optional<bool>("isAvailable")});
        }
        list.devices.emplace_back(runtime, std::move(decoded));
    }
    return list;
}

std::vector<SimulatorDevice> SimulatorCatalog::loadDevices() const {
    std::string output;
    try {
        output = simctl({"list", "devices", "available", "--json"});
    } catch (const CatalogError& error) {
        // A missing tool and a hung one say so; any other failure means the tool is not usable.
        if (error.kind() == CatalogError::Kind::toolMissing ||
            error.kind() == CatalogError::Kind::timedOut)
            throw;
        throw CatalogError(simctlUnavailableText);
    }
    auto list = DeviceList::decode(output);
    std::vector<SimulatorDevice> devices;
    for (const auto& [runtime, entries] : list.devices) {
        std::string display = runtimeName(runtime);
        for (const auto& entry : entries) {
            if (entry.isAvailable == false)
                continue;
            SimulatorDevice device;
            device.udid = uppercased(entry.udid);
            device.name = entry.name;
            device.runtime = display;
            device.isBooted = entry.state == "Booted";
            if (entry.dataPath)
                device.apps = installedApps(*entry.dataPath);
            devices.push_back(std::move(device));
        }
    }
    sortDevices(devices);
    return devices;
}

std::string SimulatorCatalog::runtimeName(const std::string& identifier) {
    auto dot = identifier.rfind('.');
    std::string last = dot == std::string::npos ? identifier : identifier.substr(dot + 1);
    auto dash = last.find('-');
    if (dash == std::string::npos)
        return last;
    std::string rest = last.substr(dash + 1);
    std::replace(rest.begin(), rest.end(), '-', '.');
    return last.substr(0, dash) + " " + rest;
}

std::vector<SimulatorApp> SimulatorCatalog::installedApps(const std::string& dataPath) const {
    std::vector<SimulatorApp> apps;
    std::error_code error;
    fs::directory_iterator containers(fs::path(dataPath) / "Containers/Bundle/Application", error);
    if (error)
        return apps;
    for (; containers != fs::directory_iterator(); containers.increment(error)) {
        if (error)
            break;
        std::error_code innerError;
        fs::directory_iterator entries(containers->path(), innerError);
        if (innerError)
            continue;
        for (; entries != fs::directory_iterator(); entries.increment(innerError)) {
            if (innerError)
                break;
            const fs::path& bundle = entries->path();
            if (bundle.extension() != ".app")
                continue;
            auto info = readInfoPlist(bundle.string());
            if (!info)
                continue;
            auto identifier = stringMember(*info, "CFBundleIdentifier");
            if (!identifier)
                continue;
            SimulatorApp app;
            app.bundleIdentifier = *identifier;
            if (auto name = stringMember(*info, "CFBundleDisplayName"))
                app.name = *name;
            else if (auto bundleName = stringMember(*info, "CFBundleName"))
                app.name = *bundleName;
            else
                app.name = bundle.stem().string();
            // The executable's name is read from the bundle: it names a file inside it, never a
            // path that leads elsewhere.
            if (auto executable = stringMember(*info, "CFBundleExecutable");
                executable && executable->find('/') == std::string::npos && *executable != "..")
                app.builtAt = modificationTime(bundle / *executable);
            app.signingIdentifier = signingIdentifier(bundle.string());
            app.bundleURL = bundle.string();
            apps.push_back(std::move(app));
        }
    }
    sortApps(apps);
    return apps;
}

std::optional<std::string>
SimulatorCatalog::signingIdentifier(const std::string& bundlePath) const {
    return services_.readSigningIdentifier(bundlePath);
}

std::unordered_map<std::string, std::int32_t>
SimulatorCatalog::runningBundleIdentifiers(const std::string& udid) const {
    refuseOptionLike(udid, "simulator UDID");
    return parseLaunchctlList(simctl({"spawn", udid, "launchctl", "list"}));
}

std::unordered_map<std::string, std::int32_t>
SimulatorCatalog::parseLaunchctlList(const std::string& output) {
    static constexpr std::string_view marker = "UIKitApplication:";
    std::unordered_map<std::string, std::int32_t> running;
    std::string text = replacingInvalidUTF8(output);
    for (auto line : splitDroppingEmpty(text, '\n')) {
        auto pieces = splitDroppingEmpty(line, '\t');
        if (pieces.size() != 3)
            continue;
        auto pid = parseProcessID(pieces[0]);
        if (!pid)
            continue;
        auto at = pieces[2].find(marker);
        if (at == std::string_view::npos)
            continue;
        auto identifier = pieces[2].substr(at + marker.size());
        identifier = identifier.substr(0, identifier.find('['));
        running[std::string(identifier)] = *pid;
    }
    return running;
}

int SimulatorCatalog::compareNumerically(const std::string& a, const std::string& b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && isDigit(a[endA]))
                ++endA;
            while (endB < b.size() && isDigit(b[endB]))
                ++endB;
            std::size_t startA = i, startB = j;
            while (startA + 1 < endA && a[startA] == '0')
                ++startA;
            while (startB + 1 < endB && b[startB] == '0')
                ++startB;
            std::size_t lengthA = endA - startA, lengthB = endB - startB;
            if (lengthA != lengthB)
                return lengthA < lengthB ? -1 : 1;
            if (int c = a.compare(startA, lengthA, b, startB, lengthB); c != 0)
                return c < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        // UTF-8 bytes compare in code-point order.
        auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

void SimulatorCatalog::sortDevices(std::vector<SimulatorDevice>& devices) {
    LocalizedStandardCompare names;
    std::stable_sort(devices.begin(), devices.end(),
                     [&](const SimulatorDevice& a, const SimulatorDevice& b) {
                         if (a.isBooted != b.isBooted)
                             return a.isBooted;
                         if (int c = compareNumerically(a.runtime, b.runtime); c != 0)
                             return c > 0;
                         return names.compare(a.name, b.name) < 0;
                     });
}

void SimulatorCatalog::sortApps(std::vector<SimulatorApp>& apps) {
    LocalizedStandardCompare names;
    std::stable_sort(apps.begin(), apps.end(), [&](const SimulatorApp& a, const SimulatorApp& b) {
        return names.compare(a.name, b.name) < 0;
    });
}

// ---- the catalog on the main queue
// ---------------------------------------------------------------

void SimulatorCatalog::refresh(Work completion) {
    if (completion)
        refreshCompletions_.push_back(std::move(completion));
    if (isRefreshing_)
        return;
    isRefreshing_ = true;
    auto self = shared_from_this();
    queue_.async([self] {
        LoadOutcome outcome;
        try {
            outcome.devices = self->loadDevices();
        } catch (const std::exception& error) {
            outcome.error = error.what();
        }
        self->services_.mainQueue([self, outcome = std::move(outcome)]() mutable {
            self->applyRefresh(std::move(outcome));
        });
    });
}

void SimulatorCatalog::applyRefresh(LoadOutcome outcome) {
    isRefreshing_ = false;
    bool hadLoaded = hasLoaded_;
    auto previousDevices = std::move(devices_);
    auto previousError = std::move(errorMessage_);
    hasLoaded_ = true;
    if (outcome.error) {
        devices_.clear();
        errorMessage_ = std::move(outcome.error);
    } else {
        devices_ = std::move(outcome.devices);
        errorMessage_.reset();
    }
    bool changed = !hadLoaded || devices_ != previousDevices || errorMessage_ != previousError;
    if (changed) {
        if (onChange_)
            onChange_();
        if (services_.postDidChange)
            services_.postDidChange(*this);
    }
    auto completions = std::exchange(refreshCompletions_, {});
    for (auto& completion : completions)
        completion();
}

std::optional<SimulatorDevice> SimulatorCatalog::device(const std::string& udid) const {
    for (const auto& device : devices_)
        if (equalsIgnoringCase(device.udid, udid))
            return device;
    return std::nullopt;
}

std::vector<SimulatorDevice> SimulatorCatalog::bootedDevices() const {
    std::vector<SimulatorDevice> booted;
    std::copy_if(devices_.begin(), devices_.end(), std::back_inserter(booted),
                 [](const SimulatorDevice& device) { return device.isBooted; });
    return booted;
}

std::map<std::string, std::string> SimulatorCatalog::bundleIdentifiersBySigningIdentifier() const {
    std::map<std::string, std::string> map;
    for (const auto& device : devices_)
        for (const auto& app : device.apps)
            if (app.signingIdentifier && *app.signingIdentifier != app.bundleIdentifier)
                map[*app.signingIdentifier] = app.bundleIdentifier;
    return map;
}

std::vector<SimulatorCatalog::RecentBuild> SimulatorCatalog::recentBuilds(std::size_t limit) const {
    double cutoff = services_.now() - 604800;
    std::vector<RecentBuild> recent;
    for (const auto& device : devices_) {
        if (!device.isBooted)
            continue;
        for (const auto& app : device.apps)
            if (app.builtAt && *app.builtAt > cutoff)
                recent.push_back({app, device});
    }
    std::stable_sort(recent.begin(), recent.end(), [](const RecentBuild& a, const RecentBuild& b) {
        return *a.app.builtAt > *b.app.builtAt;
    });
    if (recent.size() > limit)
        recent.resize(limit);
    return recent;
}

// ---- running apps, relaunch and launch
// -----------------------------------------------------------

std::optional<std::string> SimulatorCatalog::probeLibraryPath() const {
    return services_.probeLibraryPath ? services_.probeLibraryPath() : std::nullopt;
}

void SimulatorCatalog::launchWithProbe(const std::string& deviceUDID,
                                       const std::string& bundleIdentifier) const {
    auto probe = probeLibraryPath();
    if (!probe)
        throw CatalogError(probeMissingText, CatalogError::Kind::refused);
    refuseOptionLike(deviceUDID, "simulator UDID");
    refuseOptionLike(bundleIdentifier, "bundle identifier");
    simctl({"launch", "--terminate-running-process", deviceUDID, bundleIdentifier},
           {{"SIMCTL_CHILD_DYLD_INSERT_LIBRARIES", *probe}});
}

void SimulatorCatalog::runningApps(
    std::function<void(std::vector<RunningSimulatorApp>)> completion) {
    auto self = shared_from_this();
    queue_.async([self, booted = bootedDevices(), completion = std::move(completion)]() mutable {
        std::vector<RunningSimulatorApp> running;
        for (const auto& device : booted) {
            std::unordered_map<std::string, std::int32_t> jobs;
            try {
                jobs = self->runningBundleIdentifiers(device.udid);
            } catch (const CatalogError&) {
                continue;
            }
            for (const auto& app : device.apps) {
                auto job = jobs.find(app.bundleIdentifier);
                if (job == jobs.end())
                    continue;
                auto started = self->services_.processStartTime(job->second);
                if (!started)
                    continue;
                running.push_back({app, device.udid, device.name, job->second, *started});
            }
        }
        self->services_.mainQueue(
            [completion = std::move(completion), running = std::move(running)]() mutable {
                completion(std::move(running));
            });
    });
}

void SimulatorCatalog::relaunch(std::vector<RunningSimulatorApp> apps,
                                std::function<void(RelaunchOutcome)> completion) {
    auto self = shared_from_this();
    queue_.async([self, apps = std::move(apps), completion = std::move(completion)]() mutable {
        RelaunchOutcome outcome;
        for (const auto& app : apps) {
            try {
                self->launchWithProbe(app.deviceUDID, app.app.bundleIdentifier);
            } catch (const CatalogError& error) {
                auto same = std::find_if(outcome.begin(), outcome.end(),
                                         [&](const auto& entry) { return entry.first == app; });
                if (same != outcome.end())
                    same->second = error;
                else
                    outcome.emplace_back(app, error);
            }
        }
        self->services_.mainQueue(
            [completion = std::move(completion), outcome = std::move(outcome)]() mutable {
                completion(std::move(outcome));
            });
    });
}

void SimulatorCatalog::launch(std::vector<SimulatorLaunchTarget> targets,
                              std::function<void(std::optional<CatalogError>)> completion) {
    auto self = shared_from_this();
    queue_.async(
        [self, targets = std::move(targets), completion = std::move(completion)]() mutable {
            std::optional<CatalogError> lastError;
            for (const auto& target : targets) {
                try {
                    self->launchWithProbe(target.deviceUDID, target.bundleIdentifier);
                } catch (const CatalogError& error) {
                    lastError = error;
                }
            }
            self->services_.mainQueue(
                [completion = std::move(completion), lastError = std::move(lastError)]() mutable {
                    completion(std::move(lastError));
                });
        });
}

} // namespace tardigon
