#pragma once

// A simulator for tests: the fake `xcrun` of test-support/fakes over a device tree built in a
// temporary folder, and a main queue that the test drains.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "core/simulator/SimulatorCatalog.h"
#include "model/Coding.h"

namespace tardigon::testing {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "simulator-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Work posted to the main queue waits here until the test runs it, on the test's thread.
class TestMainQueue {
public:
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        ready_.notify_all();
    }
    // Runs posted work until `done` holds; false when it does not within the limit.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                if (!ready_.wait_until(lock, deadline, [&] { return !pending_.empty(); }))
                    return false;
                work = std::move(pending_.front());
                pending_.pop_front();
            }
            work();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> pending_;
};

// A property list written with libplist, from JSON: objects, arrays, strings, integers, Booleans.
inline plist_t toPlist(const Json& value) {
    if (value.is_object()) {
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : value.items())
            plist_dict_set_item(dict, key.c_str(), toPlist(item));
        return dict;
    }
    if (value.is_array()) {
        plist_t array = plist_new_array();
        for (const auto& item : value)
            plist_array_append_item(array, toPlist(item));
        return array;
    }
    if (value.is_boolean())
        return plist_new_bool(value.get<bool>());
    if (value.is_number_integer())
        return plist_new_uint(value.get<std::uint64_t>());
    return plist_new_string(value.get<std::string>().c_str());
}

inline void writePlist(const fs::path& path, const Json& value, bool binary) {
    plist_t root = toPlist(value);
    char* bytes = nullptr;
    uint32_t length = 0;
    if (binary)
        plist_to_bin(root, &bytes, &length);
    else
        plist_to_xml(root, &bytes, &length);
    std::ofstream(path, std::ios::binary).write(bytes, length);
    free(bytes);
    plist_free(root);
}

inline void setModificationTime(const fs::path& path, double secondsSince1970) {
    auto seconds = static_cast<time_t>(secondsSince1970);
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline double nowSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class FakeSimulator {
public:
    FakeSimulator() {
        fs::create_directories(bin());
        fs::create_symlink(fs::path(TARDIGON_SOURCE_DIR) / "test-support/fakes/xcrun",
                           bin() / "xcrun");
        state["devices"] = Json::object();
        save();
    }

    fs::path root() const { return dir_.path; }
    fs::path bin() const { return dir_.path / "bin"; }
    fs::path xcrun() const { return bin() / "xcrun"; }

    // A device in the fake's list; its data folder is made under the tree. Returns its path.
    fs::path addDevice(const std::string& runtime, Json device) {
        fs::path data = root() / "devices" / device["udid"].get<std::string>() / "data";
        fs::create_directories(data);
        if (!device.contains("dataPath"))
            device["dataPath"] = data.string();
        state["devices"][runtime].push_back(device);
        save();
        return data;
    }

    // An installed app: <data>/Containers/Bundle/Application/<container>/<folder>.
    fs::path addApp(const fs::path& data, const std::string& container, const std::string& folder,
                    const Json& info, bool binaryPlist = false) {
        fs::path bundle = data / "Containers/Bundle/Application" / container / folder;
        fs::create_directories(bundle);
        writePlist(bundle / "Info.plist", info, binaryPlist);
        return bundle;
    }

    void setRunning(const std::string& udid, const std::vector<Json>& jobs) {
        state["running"][udid] = jobs;
        save();
    }
    void setBehaviour(const std::string& command, Json behaviour) {
        state["behaviour"][command] = std::move(behaviour);
        save();
    }

    void save() { std::ofstream(bin() / "xcrun-state.json") << state.dump(2); }

    std::vector<Json> calls() const {
        std::vector<Json> calls;
        std::ifstream log(bin() / "xcrun-calls.jsonl");
        for (std::string line; std::getline(log, line);)
            calls.push_back(Json::parse(line));
        return calls;
    }
    std::size_t callsOf(const std::string& subcommand) const {
        std::size_t count = 0;
        for (const auto& call : calls())
            if (call["args"].size() > 1 && call["args"][1] == subcommand)
                ++count;
        return count;
    }

    // Services for a catalog over this fake, posting to `mainQueue`.
    SimulatorCatalog::Services services(TestMainQueue& mainQueue) const {
        SimulatorCatalog::Services services;
        services.mainQueue = [&mainQueue](std::function<void()> work) {
            mainQueue.post(std::move(work));
        };
        auto tool = xcrun().string();
        services.locateTool = [tool]() -> std::optional<std::string> { return tool; };
        // The fake is a Python script: on busy cores one call can outlast the real tool's limits
        // (a job list gets ten seconds). Tests of the limits set their own.
        services.timeLimits = {.list = std::chrono::seconds(100),
                               .spawn = std::chrono::seconds(100),
                               .launch = std::chrono::seconds(100),
                               .other = std::chrono::seconds(100)};
        return services;
    }

    Json state = Json::object();

private:
    TempDir dir_;
};

} // namespace tardigon::testing
