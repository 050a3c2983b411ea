#include "core/automation/DesktopApplications.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/store/DesktopIdentifier.h"
#include "platform/linux/ProcessIdentity.h"

namespace tardigon {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string text;
    text.resize(256 * 1024);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

std::optional<DesktopEntryInfo> entryFor(std::string_view identifier) {
    auto path = desktopFilePath(identifier);
    if (!path)
        return std::nullopt;
    auto text = readSmallFile(*path);
    if (!text)
        return std::nullopt;
    return parseDesktopEntry(*text);
}

} // namespace

DesktopEntryInfo parseDesktopEntry(std::string_view contents) {
    DesktopEntryInfo info;
    bool inEntry = false;
    bool application = false;
    bool hidden = false;
    std::istringstream lines{std::string(contents)};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(' '));
        if (key == "Name" && !info.name)
            info.name = value;
        else if (key == "Type")
            application = value == "Application";
        else if ((key == "NoDisplay" || key == "Hidden") && value == "true")
            hidden = true;
    }
    info.visible = application && !hidden;
    return info;
}

std::vector<RunningApplication> DesktopApplications::running(const fs::path& procRoot) {
    std::vector<std::pair<long, std::string>> processes; // pid, application ID
    uid_t me = getuid();
    std::error_code error;
    for (const auto& item : fs::directory_iterator(procRoot, error)) {
        const std::string name = item.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        struct stat info {};
        if (stat(item.path().c_str(), &info) != 0 || info.st_uid != me)
            continue;
        auto cgroup = readSmallFile(item.path() / "cgroup");
        if (!cgroup)
            continue;
        // cgroup v2: "0::/user.slice/…/app-<id>-….scope"; the unified line is the last.
        std::string path = cgroup->substr(0, cgroup->find_last_not_of('\n') + 1);
        path = path.substr(path.rfind('\n') == std::string::npos ? 0 : path.rfind('\n') + 1);
        if (auto colon = path.rfind(':'); colon != std::string::npos)
            path = path.substr(colon + 1);
        auto id = ProcessIdentity::applicationIdFromCgroup(path);
        if (id)
            processes.emplace_back(std::strtol(name.c_str(), nullptr, 10), *id);
    }
    std::sort(processes.begin(), processes.end());
    std::vector<RunningApplication> apps;
    std::set<std::string> seen;
    for (const auto& [pid, id] : processes) {
        if (!seen.insert(id).second)
            continue;
        RunningApplication app;
        app.bundleIdentifier = id;
        if (auto entry = entryFor(id)) {
            app.localizedName = entry->name;
            app.isRegular = entry->visible;
        }
        apps.push_back(std::move(app));
    }
    return apps;
}

std::optional<InstalledApplication>
DesktopApplications::withIdentifier(std::string_view identifier) {
    auto entry = entryFor(identifier);
    if (!entry)
        return std::nullopt;
    return InstalledApplication{std::string(identifier),
                                entry->name.value_or(std::string(identifier))};
}

std::optional<InstalledApplication> DesktopApplications::named(std::string_view name) {
    std::set<std::string> seen; // an earlier folder's entry hides a later one with the same ID
    for (const auto& folder : desktopDataFolders()) {
        std::error_code error;
        std::vector<fs::path> files;
        for (const auto& item : fs::directory_iterator(folder / "applications", error))
            if (item.path().extension() == ".desktop")
                files.push_back(item.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::string id = file.stem().string();
            if (!seen.insert(id).second || !isSafeDesktopIdentifier(id))
                continue;
            auto text = readSmallFile(file);
            if (!text)
                continue;
            auto entry = parseDesktopEntry(*text);
            if (entry.name && *entry.name == name)
                return InstalledApplication{id, *entry.name};
        }
    }
    return std::nullopt;
}

bool DesktopApplications::namesProgram(std::string_view name, const fs::path& procRoot) {
    if (!isSafeDesktopIdentifier(name))
        return false;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream folders{std::string(path)};
        for (std::string folder; std::getline(folders, folder, ':');) {
            // A relative entry would depend on the application's working folder.
            if (folder.empty() || folder.front() != '/')
                continue;
            fs::path candidate = fs::path(folder) / name;
            std::error_code error;
            if (fs::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0)
                return true;
        }
    }
    std::error_code error;
    for (const auto& item : fs::directory_iterator(procRoot, error)) {
        const std::string pid = item.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        std::error_code unreadable; // another user's process, or one that just ended
        std::string executable = fs::read_symlink(item.path() / "exe", unreadable).string();
        if (unreadable)
            continue;
        constexpr std::string_view deleted = " (deleted)";
        if (executable.ends_with(deleted))
            executable.resize(executable.size() - deleted.size());
        if (fs::path(executable).filename() == name)
            return true;
    }
    return false;
}

} // namespace tardigon
