#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

// The desktop's view of applications, for automation targets: the running ones are the user's
// processes in an application scope (app-<id>-….scope), named by their desktop entry.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier; // the desktop application ID
    std::optional<std::string> localizedName;    // the desktop entry's Name
    bool isRegular = false;                      // it has a visible desktop entry
    bool operator==(const RunningApplication&) const = default;
};

struct InstalledApplication {
    std::string bundleIdentifier;
    std::string displayName;
    bool operator==(const InstalledApplication&) const = default;
};

struct DesktopEntryInfo {
    std::optional<std::string> name; // unlocalised Name= of [Desktop Entry]
    bool visible = false;            // an Application entry that is neither NoDisplay nor Hidden
};

DesktopEntryInfo parseDesktopEntry(std::string_view contents);

class DesktopApplications {
public:
    // The user's processes whose cgroup names a desktop application ID, one entry per ID, in
    // ascending pid order of the first process met. `procRoot` is /proc outside tests.
    static std::vector<RunningApplication> running(const std::filesystem::path& procRoot = "/proc");
    // The installed application with this desktop ID; none for an ID that cannot name a file.
    static std::optional<InstalledApplication> withIdentifier(std::string_view identifier);
    // The first desktop entry, in XDG lookup order, whose Name equals `name`.
    static std::optional<InstalledApplication> named(std::string_view name);
    // Whether `name` is a command-line program's name, as flows name such a program: an
    // executable file of that name in a folder of PATH, or the executable's file name of a
    // running process. Only names a desktop ID could be qualify.
    static bool namesProgram(std::string_view name,
                             const std::filesystem::path& procRoot = "/proc");
};

} // namespace tardigon
